// The narrow XML-RPC of the bridge: locating elements by name, decoding a
// method call and writing a method response.
//
// Nothing here is an XML parser. An element is found by its exact opening tag
// and the first closing tag after it, and the text between the tags passes
// unchanged in both directions: nothing is escaped or unescaped, so the page's
// own XML is never interpreted, and a result is sent exactly as the GUI
// application gave it.
//
// Thread-safe: no state.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// A value of an XML-RPC parameter or method result: a string or a signed
// 32-bit integer (a boolean result is the number 0 or 1).
using QNXMLRPCValue = std::variant<std::string, int32_t>;

// A decoded method call.
struct QNXMLRPCCall {
  std::string methodName;
  std::vector<QNXMLRPCValue> params;
};

class QNXMLRPCCodec {
 public:
  QNXMLRPCCodec() = delete;

  // The content of the first element `name` in `data`: the opening tag exactly
  // "<name>", the content non-empty and running to the first closing tag
  // after it, across lines, case-sensitive, unchanged.
  [[nodiscard]] static std::optional<std::string> getXMLTag(std::string_view name,
                                                            std::string_view data);
  // The contents of all such elements, in order, not overlapping.
  [[nodiscard]] static std::vector<std::string> getAllXMLTags(std::string_view name,
                                                              std::string_view data);
  // An int element's content as a signed 32-bit integer, clamped; 0 without
  // digits.
  [[nodiscard]] static int32_t readXMLInteger(std::string_view text);
  // Method name and parameters of a body; nothing without "methodCall" or
  // "methodName". Parameters that are not string, int or i4 are skipped.
  [[nodiscard]] static std::optional<QNXMLRPCCall> decodeMethodCall(std::string_view body);

  // The exact text of a method response holding `values`.
  [[nodiscard]] static std::string methodResponseText(const std::vector<QNXMLRPCValue>& values);
  // Appends what methodResponseText() gives, so that a connection can reuse
  // its own storage for every reply.
  static void appendMethodResponse(std::span<const QNXMLRPCValue> values, std::string& out);
};
