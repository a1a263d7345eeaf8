#include "QNFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "QNUniqueFd.h"

std::optional<std::string> QNFiles::readSmallFile(const std::string& path, std::size_t maxSize) {
  // Not through a symbolic link (which could lend the file a root-only
  // target), and without waiting: a FIFO or a device would block the open or
  // the reads for as long as its other end likes. fstat then keeps only
  // regular files.
  QNUniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0 ||
      static_cast<std::size_t>(info.st_size) > maxSize) {
    return std::nullopt;
  }
  std::string content;
  char chunk[16384];
  for (;;) {
    const ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    if (content.size() + static_cast<std::size_t>(got) > maxSize) return std::nullopt;
    content.append(chunk, static_cast<std::size_t>(got));
  }
  return content;
}
