// The server's side of a call: handing a request's body to the codec and the
// bridge methods and its response to the exchange, and telling the methods
// which connection the call on this thread came on.

#include <span>
#include <string>

#include "QNBridgeHTTPExchange.h"
#include "QNMervaxXMLRPCServer.h"
#include "QNTCPSocket.h"
#include "QNXMLRPCCodec.h"

bool QNMervaxXMLRPCServer::processXMLRPCRequest(const std::string& body, QNTCPSocket& socket) {
  std::string reply;
  if (!answerCall(body, reply)) return false;
  sendReply(reply, socket);
  return true;
}

bool QNMervaxXMLRPCServer::answerCall(std::string_view body, std::string& reply) {
  const auto call = QNXMLRPCCodec::decodeMethodCall(body);
  if (!call) {
    logDroppedRequest("body is not an XML-RPC method call", "call");
    return false;
  }
  // The name is not logged: it is the page's text unless it names a method.
  const auto result = _methods.performXMLMethod(call->methodName, call->params);
  if (!result) {
    logDroppedRequest("unknown method", "method-name");
    return false;
  }
  // Storage of this thread's, so that a request allocates nothing for its reply.
  thread_local std::string content;
  content.clear();
  QNXMLRPCCodec::appendMethodResponse(std::span(&*result, 1), content);
  reply.clear();
  QNBridgeHTTPExchange::appendReply(200, content, reply);
  return true;
}

void QNMervaxXMLRPCServer::sendXMLRPCMethodResponse(const std::vector<QNXMLRPCValue>& values,
                                                    QNTCPSocket& socket) {
  sendHTTPReplyWithStatus(200, {}, QNXMLRPCCodec::methodResponseText(values), socket);
}

QNBridgeConnectionSlots::Slot* QNMervaxXMLRPCServer::slotOfCallOnThisThread() const {
  const CallInProgress* const call = callOnThisThread();
  return call != nullptr && call->server == this ? call->slot : nullptr;
}
