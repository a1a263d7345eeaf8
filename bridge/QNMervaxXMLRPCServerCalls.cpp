// The server's side of a call: handing a request's body to the codec and the
// bridge methods and its response to the exchange, and telling the methods
// which connection the call on this thread came on.

#include <span>
#include <string>

#include "QNBridgeConnection.h"
#include "QNBridgeHTTPExchange.h"
#include "QNLumetraIPC.h"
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
  return answerCall(body, reply, nullptr) == Answer::Now;
}

QNBridgeRequestHandler::Answer QNMervaxXMLRPCServer::answerCall(std::string_view body,
                                                                std::string& reply,
                                                                QNBridgeConnection* connection) {
  const auto call = QNXMLRPCCodec::decodeMethodCall(body);
  if (!call) {
    logDroppedRequest("body is not an XML-RPC method call", "call");
    return Answer::End;
  }
  // Made only for a call relayed without waiting. It runs on the thread that
  // has the GUI application's answer, which sends the reply itself; nothing
  // once the connection has gone or given up.
  std::function<QNBridgeMethods::Finish()> finisher;
  if (connection != nullptr) {
    finisher = [connection] {
      return [weak = connection->weak_from_this(),
              number = connection->callNumber()](const QNXMLRPCValue& value) {
        const auto waiting = weak.lock();
        if (!waiting) return;
        std::string text;
        replyText(value, text);
        // A thread with more answers to read hands the sending on.
        waiting->finishCall(number, std::move(text),
                            QNLumetraIPC::moreFramesHaveArrived()
                                ? QNBridgeConnection::SendFrom::Pool
                                : QNBridgeConnection::SendFrom::Here);
      };
    };
  }
  // The name is not logged: it is the page's text unless it names a method.
  auto started = _methods.startXMLMethod(call->methodName, call->params, finisher);
  if (!started) {
    logDroppedRequest("unknown method", "method-name");
    return Answer::End;
  }
  if (started->value) {
    replyText(*started->value, reply);
    return Answer::Now;
  }
  const std::shared_ptr<QNBridgeMethods::Relayed> relayed = std::move(started->relayed);
  connection->awaitCall(
      relayed->deadline(), [relayed] { relayed->send(); },
      [relayed] {
        std::string text;
        replyText(relayed->expire(), text);
        return std::optional<std::string>(std::move(text));
      });
  return Answer::Later;
}

void QNMervaxXMLRPCServer::replyText(const QNXMLRPCValue& value, std::string& reply) {
  // Storage of this thread's, so that a request allocates nothing for its reply.
  thread_local std::string content;
  content.clear();
  QNXMLRPCCodec::appendMethodResponse(std::span(&value, 1), content);
  reply.clear();
  QNBridgeHTTPExchange::appendReply(200, content, reply);
}

void QNMervaxXMLRPCServer::sendXMLRPCMethodResponse(const std::vector<QNXMLRPCValue>& values,
                                                    QNTCPSocket& socket) {
  sendHTTPReplyWithStatus(200, {}, QNXMLRPCCodec::methodResponseText(values), socket);
}

QNBridgeConnectionSlots::Slot* QNMervaxXMLRPCServer::slotOfCallOnThisThread() const {
  const CallInProgress* const call = callOnThisThread();
  return call != nullptr && call->server == this ? call->slot : nullptr;
}
