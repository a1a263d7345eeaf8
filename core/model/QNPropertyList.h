// Property lists (XML or binary) read as JSON-shaped data: dictionaries become
// objects, arrays arrays, strings strings, integers and reals numbers, booleans
// booleans; dates and data are left out. Bundle descriptions (Info.plist) and
// the system's version file are read through here.
//
// The reader is the platform's: each system the build supports has its own
// implementation (on Linux, libplist).
//
// Thread-safe: no state.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

class QNPropertyList {
 public:
  // Property lists this system reads are a few kilobytes; a larger file is none.
  static constexpr std::size_t kMaxFileSize = 4 * 1024 * 1024;
  // Nesting deeper than this is no description either; such parts are left out.
  static constexpr int kMaxDepth = 64;

  QNPropertyList() = delete;

  // The property list in the file at `path` (read with QNFiles::readSmallFile
  // and kMaxFileSize), or nothing when it cannot be read or parsed.
  [[nodiscard]] static std::optional<nlohmann::json> readFile(const std::string& path);
  // The property list in `data`, or nothing when it is empty or cannot be parsed.
  [[nodiscard]] static std::optional<nlohmann::json> fromData(std::string_view data);
};
