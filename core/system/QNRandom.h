// Uniform random integers, random list elements and secure random bytes.
//
// Everything is drawn from the system's cryptographically secure generator;
// integers are bias-free (rejection sampling, never a plain modulo).
//
// Thread-safe: the class has no state, and the system generators may be called
// from several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// Raised by secureRandomBytes() when the system's secure source fails: that is
// no condition a caller can work around by using weaker bytes.
class QNRandomException : public std::runtime_error {
 public:
  QNRandomException(std::string name, const std::string& reason)
      : std::runtime_error(reason), _name(std::move(name)) {}
  [[nodiscard]] const std::string& name() const { return _name; }
  [[nodiscard]] std::string reason() const { return what(); }

 private:
  std::string _name;
};

class QNRandom {
 public:
  QNRandom() = delete;

  // -1 for a negative bound; otherwise a uniform value from 0 up to but
  // excluding `bound`, and 0 for the bounds 0 and 1. The whole signed 64-bit
  // range of bounds is covered.
  [[nodiscard]] static std::int64_t randomInRange(std::int64_t bound);
  // -1 when start is negative or stop < start; otherwise start plus
  // randomInRange(stop - start), so exactly start when stop == start.
  [[nodiscard]] static std::int64_t randomInRange(std::int64_t start, std::int64_t stop);

  // A uniformly chosen element; none for an absent or an empty list.
  template <typename T>
  [[nodiscard]] static std::optional<T> randomObjectInArray(const std::vector<T>& array) {
    if (array.empty()) return std::nullopt;
    return array[static_cast<std::size_t>(randomInRange(static_cast<std::int64_t>(array.size())))];
  }
  template <typename T>
  [[nodiscard]] static std::optional<T> randomObjectInArray(
      const std::optional<std::vector<T>>& array) {
    if (!array) return std::nullopt;
    return randomObjectInArray(*array);
  }

  // Exactly `count` bytes from the secure source; empty for 0 or a negative
  // count. Throws QNRandomException named "secureRandomBytes failed" when the
  // source fails; no bytes are returned then.
  [[nodiscard]] static std::vector<std::uint8_t> secureRandomBytes(std::int64_t count);

  // The secure source: fills `size` bytes at `bytes`, true on success. Tests
  // swap in a failing one; the previous source is returned so it can be put
  // back. nullptr restores the system source.
  using SecureSource = bool (*)(void* bytes, std::size_t size);
  static SecureSource exchangeSecureSource(SecureSource source);
  // The system source (getrandom, or /dev/urandom where that call is missing).
  static bool systemSecureSource(void* bytes, std::size_t size);
};
