// Files as the system reads and writes them: the small files it takes its
// facts from (property lists, the system's version file, the origin
// allow-list), read whole and only when they are what they claim to be, and
// files replaced so that a reader sees either the old content or all of the
// new.
//
// Thread-safe: no state.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

class QNFiles {
 public:
  QNFiles() = delete;

  // What reading a descriptor to its end gave: the content, or the errno of
  // the read that failed (EFBIG when the content passed the limit).
  struct ReadOutcome {
    std::optional<std::string> content;
    int error = 0;
  };

  // The rest of the open descriptor `fd`, read until end of file; EINTR is
  // retried. Fails with EFBIG as soon as more than `maxSize` bytes have come,
  // so a file that grows while it is read costs no more than the limit. On a
  // non-blocking descriptor with nothing to read it fails with EAGAIN rather
  // than waiting.
  [[nodiscard]] static ReadOutcome readToEnd(int fd, std::size_t maxSize);

  // The whole content of the regular file at `path`, or nothing when it cannot
  // be opened or read, is not a regular file, is a symbolic link (the last
  // component is not followed), or holds more than `maxSize` bytes (also when
  // it grows past that while it is read). Never waits for a writer: a FIFO or
  // a device gives nothing at once.
  [[nodiscard]] static std::optional<std::string> readSmallFile(const std::string& path,
                                                                std::size_t maxSize);

  // Replaces the file at `path` with `text` so that a reader sees either the
  // old content or all of the new: a temporary file beside it (".<name>.XXXXXX")
  // is written, flushed to disk and renamed over it, and the folder is then
  // flushed too. A new file is made readable and writable by its owner only;
  // an existing regular file keeps its permission bits. On failure the target
  // is as it was and the temporary file is gone. True when the new text is in
  // place.
  [[nodiscard]] static bool replaceAtomically(const std::string& path, std::string_view text);

  // Path rules: "/" separates components and trailing separators do not count.
  // The path without its last component ("" when there is only one, "/" for
  // the root and what lies directly in it).
  [[nodiscard]] static std::string deletingLastPathComponent(const std::string& path);
  // The last component ("/" for the root).
  [[nodiscard]] static std::string lastPathComponent(const std::string& path);
};
