#include "FaultySysCalls.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>

namespace {

using Call = FaultySysCalls::Call;
using Fault = FaultySysCalls::Fault;

std::atomic<FaultySysCalls*> gFake{nullptr};

const QNSysCalls::Table& real() { return QNSysCalls::systemTable(); }

std::optional<FaultySysCalls::Decision> decide(Call call, int fd) {
  FaultySysCalls* fake = gFake.load(std::memory_order_acquire);
  return fake != nullptr ? fake->decide(call, fd) : std::nullopt;
}

// Delivers a refusal as the kernel would: -1 and errno. A short transfer is
// left to the caller, which knows how to shorten its own call.
bool refuses(const std::optional<FaultySysCalls::Decision>& decision) {
  if (!decision || decision->fault == Fault::Short) return false;
  errno = decision->fault == Fault::Interrupted ? EINTR : EAGAIN;
  return true;
}

size_t shortened(const std::optional<FaultySysCalls::Decision>& decision, size_t size) {
  return decision ? std::min(size, decision->limit) : size;
}

int fakePoll(pollfd* entries, nfds_t count, int timeoutMilliseconds) {
  for (nfds_t i = 0; i < count; ++i) {
    const auto decision = decide(Call::Poll, entries[i].fd);
    if (decision) {
      // A poll cannot be short, and one that would block is simply a wait.
      if (decision->fault != Fault::Interrupted) break;
      errno = EINTR;
      return -1;
    }
  }
  return real().poll(entries, count, timeoutMilliseconds);
}

ssize_t fakeSend(int fd, const void* data, size_t size, int flags) {
  const auto decision = decide(Call::Send, fd);
  if (refuses(decision)) return -1;
  return real().send(fd, data, shortened(decision, size), flags);
}

ssize_t fakeRecv(int fd, void* into, size_t size, int flags) {
  const auto decision = decide((flags & MSG_PEEK) != 0 ? Call::Peek : Call::Receive, fd);
  if (refuses(decision)) return -1;
  return real().recv(fd, into, shortened(decision, size), flags);
}

ssize_t fakeRead(int fd, void* into, size_t size) {
  const auto decision = decide(Call::Read, fd);
  if (refuses(decision)) return -1;
  return real().read(fd, into, shortened(decision, size));
}

ssize_t fakeWrite(int fd, const void* data, size_t size) {
  const auto decision = decide(Call::Write, fd);
  if (refuses(decision)) return -1;
  return real().write(fd, data, shortened(decision, size));
}

int fakeGetStatusFlags(int fd) { return real().getStatusFlags(fd); }
int fakeSetStatusFlags(int fd, int flags) { return real().setStatusFlags(fd, flags); }
int fakeConnect(int fd, const sockaddr* address, socklen_t length) {
  return real().connect(fd, address, length);
}

constexpr QNSysCalls::Table kFaultyTable{
    fakePoll,  fakeSend,           fakeRecv,           fakeRead,
    fakeWrite, fakeGetStatusFlags, fakeSetStatusFlags, fakeConnect,
};

}  // namespace

FaultySysCalls::FaultySysCalls() : _installed(kFaultyTable) {
  FaultySysCalls* none = nullptr;
  // Two at once would each deliver the other's faults.
  if (!gFake.compare_exchange_strong(none, this)) std::abort();
}

FaultySysCalls::~FaultySysCalls() { gFake.store(nullptr, std::memory_order_release); }

void FaultySysCalls::inject(const Plan& plan) {
  if (plan.times <= 0) return;
  QNMutexLock lock(_mutex);
  _plans.push_back(plan);
}

int FaultySysCalls::delivered(Call call) const {
  QNMutexLock lock(_mutex);
  const auto found = _delivered.find(call);
  return found == _delivered.end() ? 0 : found->second;
}

bool FaultySysCalls::exhausted() const {
  QNMutexLock lock(_mutex);
  return _plans.empty();
}

std::optional<FaultySysCalls::Decision> FaultySysCalls::decide(Call call, int fd) {
  QNMutexLock lock(_mutex);
  const auto plan = std::find_if(_plans.begin(), _plans.end(), [&](const Plan& p) {
    return p.call == call && (p.fd == kAnyDescriptor || p.fd == fd);
  });
  if (plan == _plans.end()) return std::nullopt;
  const Decision decision{plan->fault, plan->limit};
  ++_delivered[call];
  if (--plan->times == 0) _plans.erase(plan);
  return decision;
}
