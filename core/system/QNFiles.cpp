#include "QNFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "QNSysCalls.h"
#include "QNUniqueFd.h"

namespace {

std::string withoutTrailingSeparators(const std::string& path) {
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  return path.substr(0, end);
}

}  // namespace

QNFiles::ReadOutcome QNFiles::readToEnd(int fd, std::size_t maxSize) {
  std::string content;
  char chunk[16384];
  for (;;) {
    const ssize_t got = QNSysCalls::read(fd, chunk, sizeof chunk);
    if (got < 0) return {std::nullopt, errno};
    if (got == 0) break;
    if (content.size() + static_cast<std::size_t>(got) > maxSize) return {std::nullopt, EFBIG};
    content.append(chunk, static_cast<std::size_t>(got));
  }
  return {std::move(content), 0};
}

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
  return readToEnd(fd.get(), maxSize).content;
}

bool QNFiles::replaceAtomically(const std::string& path, std::string_view text) {
  const std::string parent = deletingLastPathComponent(path);
  const std::string folder = parent.empty() ? std::string(1, '.') : parent;
  const std::string name = lastPathComponent(path);
  std::string pattern = folder;
  if (pattern != "/") pattern += '/';
  pattern += '.';
  pattern += name;
  pattern += ".XXXXXX";

  QNUniqueFd fd(::mkostemp(pattern.data(), O_CLOEXEC));
  if (!fd.valid()) return false;
  const std::string temporary = pattern;
  auto fail = [&temporary]() {
    ::unlink(temporary.c_str());
    return false;
  };

  // mkostemp makes the file 0600, which suits a new file that may hold
  // credentials; an existing file keeps the permissions it had.
  struct stat existing {};
  if (::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
    if (::fchmod(fd.get(), existing.st_mode & 07777) != 0) return fail();
  }
  if (!QNSysCalls::writeAll(fd.get(), text)) return fail();
  if (::fsync(fd.get()) != 0) return fail();
  if (::close(fd.release()) != 0) return fail();
  if (::rename(temporary.c_str(), path.c_str()) != 0) return fail();

  // Make the rename itself durable; the new text is already in place, so a
  // failure here does not undo the replacement.
  QNUniqueFd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.valid()) (void)::fsync(directory.get());
  return true;
}

std::string QNFiles::deletingLastPathComponent(const std::string& path) {
  std::string trimmed = withoutTrailingSeparators(path);
  if (trimmed == "/") return trimmed;
  const std::size_t slash = trimmed.rfind('/');
  if (slash == std::string::npos) return std::string();
  if (slash == 0) return "/";
  return withoutTrailingSeparators(trimmed.substr(0, slash));
}

std::string QNFiles::lastPathComponent(const std::string& path) {
  std::string trimmed = withoutTrailingSeparators(path);
  if (trimmed == "/") return trimmed;
  const std::size_t slash = trimmed.rfind('/');
  if (slash == std::string::npos) return trimmed;
  return trimmed.substr(slash + 1);
}
