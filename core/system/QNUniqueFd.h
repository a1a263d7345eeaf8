// A move-only owner of one file descriptor: closed exactly once, in the destructor
// or by reset(). release() hands the descriptor to another owner.
#pragma once

#include <unistd.h>

#include <utility>

class QNUniqueFd {
 public:
  QNUniqueFd() = default;
  explicit QNUniqueFd(int fd) : _fd(fd) {}
  ~QNUniqueFd() { reset(); }

  QNUniqueFd(QNUniqueFd&& other) noexcept : _fd(other.release()) {}
  QNUniqueFd& operator=(QNUniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  QNUniqueFd(const QNUniqueFd&) = delete;
  QNUniqueFd& operator=(const QNUniqueFd&) = delete;

  [[nodiscard]] int get() const { return _fd; }
  [[nodiscard]] bool valid() const { return _fd >= 0; }
  explicit operator bool() const { return valid(); }

  [[nodiscard]] int release() { return std::exchange(_fd, -1); }
  // close(2) is not retried on EINTR: on Linux the descriptor is gone either way.
  void reset(int fd = -1) {
    if (_fd >= 0) ::close(_fd);
    _fd = fd;
  }

 private:
  int _fd = -1;
};
