// Reading the small files the service takes its facts from (property lists,
// the system's version file): whole, in one piece, and only when they are what
// they claim to be.
//
// Thread-safe: no state.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

class QNFiles {
 public:
  QNFiles() = delete;

  // The whole content of the regular file at `path`, or nothing when it cannot
  // be opened or read, is not a regular file, is a symbolic link (the last
  // component is not followed), or holds more than `maxSize` bytes (also when
  // it grows past that while it is read). Never waits for a writer: a FIFO or
  // a device gives nothing at once.
  [[nodiscard]] static std::optional<std::string> readSmallFile(const std::string& path,
                                                                std::size_t maxSize);
};
