#include "QNRandom.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include "QNConfig.h"
#include "QNSysCalls.h"
#include "QNUniqueFd.h"

#if QN_HAVE_GETRANDOM
#include <sys/random.h>
#endif

namespace {

std::atomic<QNRandom::SecureSource> gSecureSource{nullptr};

bool fillSecurely(void* bytes, std::size_t size) {
  QNRandom::SecureSource source = gSecureSource.load(std::memory_order_acquire);
  return (source ? source : QNRandom::systemSecureSource)(bytes, size);
}

// Uniform value below `bound` (bound >= 2) by rejection: draws that fall into
// the incomplete last block of `bound` values are thrown away, so every result
// is equally likely.
std::uint64_t uniformBelow(std::uint64_t bound) {
  const std::uint64_t rejectBelow = (0 - bound) % bound;  // 2^64 mod bound
  for (;;) {
    std::uint64_t draw = 0;
#if QN_HAVE_ARC4RANDOM_UNIFORM
    ::arc4random_buf(&draw, sizeof draw);
#else
    // Like the system generator, end the process rather than hand out a value
    // that is not random: callers of randomInRange have no failure to check.
    if (!QNRandom::systemSecureSource(&draw, sizeof draw)) std::abort();
#endif
    if (draw >= rejectBelow) return draw % bound;
  }
}

}  // namespace

bool QNRandom::systemSecureSource(void* bytes, std::size_t size) {
  auto* out = static_cast<unsigned char*>(bytes);
#if QN_HAVE_GETRANDOM
  while (size > 0) {
    const ssize_t got = QNSysCalls::retryInterrupted([&] { return ::getrandom(out, size, 0); });
    if (got < 0) return false;
    out += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
#else
  const QNUniqueFd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  while (size > 0) {
    const ssize_t got = QNSysCalls::read(fd.get(), out, size);
    if (got <= 0) return false;
    out += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
#endif
}

QNRandom::SecureSource QNRandom::exchangeSecureSource(SecureSource source) {
  SecureSource previous = gSecureSource.exchange(source, std::memory_order_acq_rel);
  return previous ? previous : systemSecureSource;
}

std::int64_t QNRandom::randomInRange(std::int64_t bound) {
  if (bound < 0) return -1;
  if (bound <= 1) return 0;
  const auto unsignedBound = static_cast<std::uint64_t>(bound);
#if QN_HAVE_ARC4RANDOM_UNIFORM
  // The system's bias-free generator takes 32-bit bounds; larger ones are drawn
  // here instead of being cut to their low 32 bits.
  if (unsignedBound <= std::numeric_limits<std::uint32_t>::max()) {
    return static_cast<std::int64_t>(
        ::arc4random_uniform(static_cast<std::uint32_t>(unsignedBound)));
  }
#endif
  return static_cast<std::int64_t>(uniformBelow(unsignedBound));
}

std::int64_t QNRandom::randomInRange(std::int64_t start, std::int64_t stop) {
  if (start < 0 || stop < start) return -1;
  return start + randomInRange(stop - start);
}

std::vector<std::uint8_t> QNRandom::secureRandomBytes(std::int64_t count) {
  if (count <= 0) return {};
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(count), 0);
  if (!fillSecurely(bytes.data(), bytes.size())) {
    throw QNRandomException("secureRandomBytes failed",
                            "secureRandomBytes failed due to SecRandomCopyBytes error");
  }
  return bytes;
}
