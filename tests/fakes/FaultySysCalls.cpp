#include "FaultySysCalls.h"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <map>
#include <optional>

#include "QNThreadAnnotations.h"

namespace {

using Call = FaultySysCalls::Call;
using Fault = FaultySysCalls::Fault;
using Plan = FaultySysCalls::Plan;

struct Decision {
  Fault fault;
  size_t limit;
};

struct State {
  QNMutex mutex;
  bool active GUARDED_BY(mutex) = false;
  std::deque<Plan> plans GUARDED_BY(mutex);
  std::map<Call, int> delivered GUARDED_BY(mutex);
};

// Never destroyed: a detached thread of the code under test may call through
// the table after the fake, and even the test, has ended.
State& state() {
  static State* const kState = new State;
  return *kState;
}

const QNSysCalls::Table& real() { return QNSysCalls::systemTable(); }

// The first planned fault for `call` on `fd`, taken out of the plan.
std::optional<Decision> decide(Call call, int fd) {
  State& s = state();
  QNMutexLock lock(s.mutex);
  if (!s.active) return std::nullopt;
  const auto plan = std::find_if(s.plans.begin(), s.plans.end(), [&](const Plan& p) {
    return p.call == call && (p.fd == FaultySysCalls::kAnyDescriptor || p.fd == fd);
  });
  if (plan == s.plans.end()) return std::nullopt;
  const Decision decision{plan->fault, plan->limit};
  ++s.delivered[call];
  if (--plan->times == 0) s.plans.erase(plan);
  return decision;
}

// Delivers a refusal as the kernel would: -1 and errno. A short transfer is
// left to the caller, which knows how to shorten its own call.
bool refuses(const std::optional<Decision>& decision) {
  if (!decision || decision->fault == Fault::Short) return false;
  errno = decision->fault == Fault::Interrupted ? EINTR : EAGAIN;
  return true;
}

size_t shortened(const std::optional<Decision>& decision, size_t size) {
  return decision ? std::min(size, decision->limit) : size;
}

int fakePoll(pollfd* entries, nfds_t count, int timeoutMilliseconds) {
  for (nfds_t i = 0; i < count; ++i) {
    // Only an interruption means anything to a poll; other faults planned
    // for one are never taken.
    const auto decision = decide(Call::Poll, entries[i].fd);
    if (decision) {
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
  State& s = state();
  QNMutexLock lock(s.mutex);
  // Two at once would each deliver the other's faults.
  if (s.active) std::abort();
  s.active = true;
  s.plans.clear();
  s.delivered.clear();
}

FaultySysCalls::~FaultySysCalls() {
  State& s = state();
  QNMutexLock lock(s.mutex);
  s.active = false;
  s.plans.clear();
}

void FaultySysCalls::inject(const Plan& plan) {
  if (plan.times <= 0) return;
  State& s = state();
  QNMutexLock lock(s.mutex);
  s.plans.push_back(plan);
}

int FaultySysCalls::delivered(Call call) const {
  State& s = state();
  QNMutexLock lock(s.mutex);
  const auto found = s.delivered.find(call);
  return found == s.delivered.end() ? 0 : found->second;
}

bool FaultySysCalls::exhausted() const {
  State& s = state();
  QNMutexLock lock(s.mutex);
  return s.plans.empty();
}
