// Property lists through libplist, which reads both the XML and the binary form.
#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include <nlohmann/json.hpp>

#include "QNFiles.h"
#include "QNPropertyList.h"

namespace {

// The strings and iterators that libplist hands out come from malloc, so they must be released
// with free, not delete.
struct FreeDeleter {
  void operator()(void* pointer) const { std::free(pointer); }
};
using CString = std::unique_ptr<char, FreeDeleter>;

struct PlistDeleter {
  // Frees the node with everything below it, so only the root may be held this way; child nodes
  // are borrowed from the tree.
  void operator()(plist_t node) const { plist_free(node); }
};
using PlistHolder = std::unique_ptr<void, PlistDeleter>;

std::optional<nlohmann::json> plistToJson(plist_t node, int depth) {
  // The root has depth 0, so values down to depth 64 are converted, and the limit bounds the
  // recursion. A deeper value is left out by its parent, which is itself kept.
  if (depth > QNPropertyList::kMaxDepth) return std::nullopt;
  switch (plist_get_node_type(node)) {
    case PLIST_DICT: {
      nlohmann::json object = nlohmann::json::object();
      plist_dict_iter iterator = nullptr;
      plist_dict_new_iter(node, &iterator);
      if (!iterator) return object;
      for (;;) {
        char* rawKey = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(node, iterator, &rawKey, &value);
        // The key belongs to the caller and is released on each pass; the value stays part of the
        // tree. Both come back null after the last entry, which ends the loop.
        CString key(rawKey);
        if (!key || !value) break;
        auto converted = plistToJson(value, depth + 1);
        if (converted) object[key.get()] = std::move(*converted);
      }
      std::free(iterator);
      return object;
    }
    case PLIST_ARRAY: {
      nlohmann::json array = nlohmann::json::array();
      const uint32_t count = plist_array_get_size(node);
      for (uint32_t i = 0; i < count; ++i) {
        auto converted = plistToJson(plist_array_get_item(node, i), depth + 1);
        // Elements that cannot be converted leave no gap, so later ones move up: a date followed
        // by "a" becomes ["a"].
        if (converted) array.push_back(std::move(*converted));
      }
      return array;
    }
    case PLIST_STRING:
    case PLIST_KEY: {
      uint64_t length = 0;
      const char* text = plist_get_string_ptr(node, &length);
      if (!text) return std::nullopt;
      // The text pointer belongs to the node, so the characters are copied before the tree is
      // freed.
      return std::string(text, static_cast<size_t>(length));
    }
    case PLIST_BOOLEAN: {
      uint8_t value = 0;
      plist_get_bool_val(node, &value);
      return value != 0;
    }
    case PLIST_UINT: {
      // This libplist keeps every integer here; negative ones in two's complement.
      uint64_t value = 0;
      plist_get_uint_val(node, &value);
      // Values with the top bit set are read as negative: 0xFFFFFFFFFFFFFFFF becomes -1.
      if (value > static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(value);
      return value;
    }
    case PLIST_REAL: {
      double value = 0;
      plist_get_real_val(node, &value);
      return value;
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<nlohmann::json> QNPropertyList::fromData(std::string_view data) {
  // The parser takes a 32-bit length. Without this limit the cast below would wrap, and 4 GiB plus
  // 5 bytes would be parsed as 5 bytes.
  if (data.empty() || data.size() > UINT32_MAX) return std::nullopt;
  plist_t root = nullptr;
  plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &root);
  if (!root) return std::nullopt;
  // Frees the tree on return; the JSON value holds copies and does not depend on it.
  const PlistHolder holder(root);
  return plistToJson(root, 0);
}

std::optional<nlohmann::json> QNPropertyList::readFile(const std::string& path) {
  const std::optional<std::string> content = QNFiles::readSmallFile(path, kMaxFileSize);
  if (!content) return std::nullopt;
  return fromData(*content);
}
