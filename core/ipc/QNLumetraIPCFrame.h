// QNLumetraIPCFrame: the bytes of one IPC message, and the reading of a
// received payload.
//
// A frame is a marker byte (0), the payload length as 4 bytes in host order,
// then the payload: a compact JSON envelope {"command", "content",
// "messageid"[, "replyid"]}, its keys in sorted order. A frame is made before
// its message number is known, because the number is taken only as the frame
// joins its connection's send queue (so the numbers on a connection rise in
// the order its frames leave): the frame keeps the text before and after the
// number and writes itself out with the number it is given.
//
// Received payloads are first looked at without building anything
// (inspect()): whether they are JSON objects at all, what their envelope keys
// say, how deep they nest and how many values they hold. A tree is built only
// where a message needs one (a reply somebody waits for, a command for the
// delegate), and only for payloads whose tree stays a small multiple of their
// size; a refused command is answered from the received text itself.
//
// Value type; thread-compatible. The functions are pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

class QNLumetraIPCFrame {
 public:
  static constexpr std::size_t kHeaderSize = 5;
  // Frames are sent and payloads received in pieces of at most this many bytes.
  static constexpr std::size_t kPieceSize = 1024;
  // A frame announcing a longer payload ends its connection unread.
  static constexpr std::uint32_t kMaxPayloadSize = 16u * 1024u * 1024u;
  // Nesting deeper than this makes a payload undecodable: writing such a value
  // back would recurse without bound.
  static constexpr int kMaxDepth = 128;
  // A payload with more values than this gets no tree: a tree costs some tens
  // of bytes per value, so a 16 MiB array of zeros would cost hundreds of MiB.
  // No message of this system comes near it.
  static constexpr std::size_t kMaxTreeValues = 256 * 1024;

  // The frame of a message with `content` (an object), or none when a text is
  // not UTF-8 or the frame would be longer than the peer accepts.
  [[nodiscard]] static std::optional<QNLumetraIPCFrame> message(
      const std::string& command, const nlohmann::json& content,
      const std::optional<std::string>& replyId);
  // The "INVALID" answer to a refused command whose payload was `received`
  // (which inspect() found to be a JSON object) and whose number was
  // `messageId`: {"status": "INVALID", "message": the received envelope},
  // written from the received text (white space outside strings dropped)
  // rather than from a tree of it. None when it would be too long.
  [[nodiscard]] static std::optional<QNLumetraIPCFrame> invalidAnswer(std::string_view received,
                                                                      const std::string& messageId);

  // Appends the whole frame with message number `number` to `out`.
  void appendTo(std::string& out, std::int32_t number) const;
  // Appends it as appendTo does, taking this frame's text where it can
  // instead of copying it (the frame is used up).
  void moveTo(std::string& out, std::int32_t number) &&;
  // The whole frame with message number `number`.
  [[nodiscard]] std::string withNumber(std::int32_t number) const;

  // What a payload's envelope says, found without building a tree.
  struct Envelope {
    // "command" and "messageid" are strings and "content" an object.
    bool counts = false;
    std::string command;
    std::string messageId;
    std::optional<std::string> replyId;  // when "replyid" is a string
    std::size_t values = 0;              // values of every kind, the envelope included
  };
  // None for a payload that is not JSON, nests deeper than kMaxDepth or whose
  // top level is not an object.
  [[nodiscard]] static std::optional<Envelope> inspect(std::string_view payload);
  // The same, building in the same pass the tree of the envelope's
  // "content", as decode()'s tree holds it, into `content`: for a reader
  // that needs the content of nearly every frame, one pass over the text
  // instead of two, and no tree of the rest of the envelope. Left empty
  // where decode() gives none or there is no "content"; bounded as
  // decode()'s tree is (past kMaxTreeValues it is dropped).
  [[nodiscard]] static std::optional<Envelope> inspect(std::string_view payload,
                                                       std::optional<nlohmann::json>& content);
  // The payload's envelope as a tree; none where inspect() gives none or the
  // payload has more than kMaxTreeValues values.
  [[nodiscard]] static std::optional<nlohmann::json> decode(std::string_view payload);
  // The same for a payload inspect() has already looked at, giving `envelope`.
  [[nodiscard]] static std::optional<nlohmann::json> decode(std::string_view payload,
                                                            const Envelope& envelope);

 private:
  QNLumetraIPCFrame(std::string before, std::string after)
      : _before(std::move(before)), _after(std::move(after)) {}
  // The frame is _before, the number's digits, _after; _before starts with
  // the header, whose length is filled in as the number is written.
  std::string _before;
  std::string _after;
};
