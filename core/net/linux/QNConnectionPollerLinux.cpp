// The pool on epoll: every parked connection is registered one-shot, so that
// the kernel hands each readiness to exactly one waiting thread and then
// disarms it until its owner parks it again. Deadlines are one timerfd in the
// same set, armed for the earliest; the stop is an eventfd that stays
// readable, so that every thread sees it.

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>

#include <cerrno>
#include <map>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "QNConnectionPoller.h"
#include "QNHeap.h"
#include "QNLog.h"
#include "QNSysCalls.h"
#include "QNThreadAnnotations.h"
#include "QNUniqueFd.h"

namespace {

using Clock = std::chrono::steady_clock;

// Event keys of the set's own descriptors; parked connections count up from
// kFirstClient, so a key is never reused within a pool's life.
constexpr uint64_t kTimerKey = 1;
constexpr uint64_t kStopKey = 2;
constexpr uint64_t kFirstClient = 16;

QNLogLimit gPoolLines("Connection pool");

// The pool a thread of this process serves, if any: stop() must not wait for
// the thread that calls it.
thread_local const void* gPoolOfThread = nullptr;

itimerspec timerSpec(Clock::time_point at) {
  itimerspec spec{};
  if (at == QNSysCalls::kNoDeadline) return spec;  // all zero: disarmed
  // steady_clock is CLOCK_MONOTONIC, the timer's clock. An instant at or
  // before the clock's zero would disarm the timer; one nanosecond fires it.
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch());
  const int64_t count = std::max<int64_t>(since.count(), 1);
  spec.it_value.tv_sec = static_cast<time_t>(count / 1'000'000'000);
  spec.it_value.tv_nsec = static_cast<long>(count % 1'000'000'000);
  return spec;
}

}  // namespace

struct QNConnectionPoller::State : std::enable_shared_from_this<State> {
  explicit State(Options chosen) : options(std::move(chosen)) {
    if (options.maxThreads == 0) options.maxThreads = 1;
    if (!options.drained) options.drained = QNHeap::releaseFreedMemory;
  }
  ~State() {
    // Threads hold the state while they run, so only a pool thread can let
    // go of the last reference, after every other thread has left; that one
    // thread cannot join itself.
    for (std::thread& thread : left) {
      if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
      } else if (thread.joinable()) {
        thread.join();
      }
    }
  }

  [[nodiscard]] bool open();
  [[nodiscard]] bool startThread() EXCLUDES(mutex);
  void run(uint64_t key) EXCLUDES(mutex);
  // The thread `key` leaves the pool: its object goes where the next thread
  // start or stop() joins it.
  void leave(uint64_t key) REQUIRES(mutex);
  void joinLeft() EXCLUDES(mutex);
  // Takes every parked connection whose deadline has passed and arms the
  // timer for the next deadline.
  void takeExpired(std::vector<std::shared_ptr<Client>>& into) REQUIRES(mutex);
  void armTimer(Clock::time_point at) REQUIRES(mutex);

  Options options;
  QNUniqueFd epoll;
  QNUniqueFd timer;
  QNUniqueFd stopEvent;

  mutable QNMutex mutex;
  QNCondVar threadLeft{mutex};
  bool stopping GUARDED_BY(mutex) = false;
  struct Parked {
    std::shared_ptr<Client> client;
    Clock::time_point deadline;
  };
  uint64_t nextKey GUARDED_BY(mutex) = kFirstClient;
  std::unordered_map<uint64_t, Parked> parked GUARDED_BY(mutex);
  std::set<std::pair<Clock::time_point, uint64_t>> deadlines GUARDED_BY(mutex);
  Clock::time_point armedFor GUARDED_BY(mutex) = QNSysCalls::kNoDeadline;
  // Threads of the pool, and how many of them wait for work (or are about to).
  size_t threads GUARDED_BY(mutex) = 0;
  size_t waiting GUARDED_BY(mutex) = 0;
  // Whether the pool has grown since it was last back to one thread.
  bool grown GUARDED_BY(mutex) = false;
  uint64_t nextThread GUARDED_BY(mutex) = 0;
  std::map<uint64_t, std::thread> running GUARDED_BY(mutex);
  std::vector<std::thread> left GUARDED_BY(mutex);
};

bool QNConnectionPoller::State::open() {
  epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
  timer.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
  stopEvent.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!epoll || !timer || !stopEvent) return false;
  epoll_event timerEvent{.events = EPOLLIN | EPOLLONESHOT, .data = {.u64 = kTimerKey}};
  // Level-triggered and never read: every thread's wait sees the stop.
  epoll_event stopWatch{.events = EPOLLIN, .data = {.u64 = kStopKey}};
  return ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, timer.get(), &timerEvent) == 0 &&
         ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, stopEvent.get(), &stopWatch) == 0;
}

bool QNConnectionPoller::State::startThread() {
  joinLeft();
  QNMutexLock lock(mutex);
  if (stopping) return false;
  const uint64_t key = nextThread++;
  try {
    // The thread's place comes first, so that a thread that has started is
    // always one that stop() joins.
    std::thread& thread = running[key];
    thread = std::thread([state = shared_from_this(), key] { state->run(key); });
  } catch (const std::exception& failure) {
    running.erase(key);
    QNLog::write(gPoolLines, QNLogPriority::Warning,
                 std::string("Cannot start a connection thread: ") + failure.what());
    return false;
  }
  ++threads;
  ++waiting;
  return true;
}

void QNConnectionPoller::State::leave(uint64_t key) {
  const auto found = running.find(key);
  if (found != running.end()) {
    left.push_back(std::move(found->second));
    running.erase(found);
  }
  --threads;
  --waiting;
  threadLeft.signalAll();
}

void QNConnectionPoller::State::joinLeft() {
  std::vector<std::thread> gone;
  {
    QNMutexLock lock(mutex);
    gone.swap(left);
  }
  for (std::thread& thread : gone) {
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

void QNConnectionPoller::State::armTimer(Clock::time_point at) {
  if (at == armedFor) return;
  const itimerspec spec = timerSpec(at);
  if (::timerfd_settime(timer.get(), TFD_TIMER_ABSTIME, &spec, nullptr) == 0) armedFor = at;
}

void QNConnectionPoller::State::takeExpired(std::vector<std::shared_ptr<Client>>& into) {
  uint64_t expirations = 0;
  (void)QNSysCalls::read(timer.get(), &expirations, sizeof expirations);
  const auto now = Clock::now();
  while (!deadlines.empty() && deadlines.begin()->first <= now) {
    const auto found = parked.find(deadlines.begin()->second);
    deadlines.erase(deadlines.begin());
    if (found == parked.end()) continue;
    into.push_back(std::move(found->second.client));
    parked.erase(found);
  }
  // The timer was disarmed by its firing; what it is armed for now decides.
  armedFor = Clock::time_point::min();
  armTimer(deadlines.empty() ? QNSysCalls::kNoDeadline : deadlines.begin()->first);
  epoll_event timerEvent{.events = EPOLLIN | EPOLLONESHOT, .data = {.u64 = kTimerKey}};
  (void)::epoll_ctl(epoll.get(), EPOLL_CTL_MOD, timer.get(), &timerEvent);
}

void QNConnectionPoller::State::run(uint64_t key) {
  gPoolOfThread = this;
  const int lingerMilliseconds = static_cast<int>(options.idleThreadLinger.count());
  for (;;) {
    int timeout = -1;
    {
      QNMutexLock lock(mutex);
      if (threads > 1) timeout = lingerMilliseconds;
    }
    epoll_event event{};
    const int ready = ::epoll_wait(epoll.get(), &event, 1, timeout);
    const int error = errno;
    // epoll_event is packed on some systems: its key is read out once.
    const uint64_t eventKey = event.data.u64;

    std::shared_ptr<Client> client;
    std::vector<std::shared_ptr<Client>> expired;
    bool grow = false;
    bool drained = false;
    {
      QNMutexLock lock(mutex);
      // A thread without work leaves while another one waits for work: the
      // pool never stops listening for ready connections.
      if (stopping || (ready == 0 && waiting > 1)) {
        drained = !stopping && threads == 2 && grown;
        if (drained) grown = false;
        leave(key);
        if (!drained) return;
      } else if (ready < 0) {
        if (error != EINTR) {
          QNLog::write(gPoolLines, QNLogPriority::Error,
                       "Connection pool wait failed: " + QNSysCalls::errorText(error));
        }
        continue;
      } else if (ready == 0) {
        continue;
      } else if (eventKey == kTimerKey) {
        takeExpired(expired);
      } else if (eventKey != kStopKey) {
        const auto found = parked.find(eventKey);
        if (found == parked.end()) continue;  // resumed by its deadline already
        if (found->second.deadline != QNSysCalls::kNoDeadline) {
          deadlines.erase({found->second.deadline, found->first});
        }
        client = std::move(found->second.client);
        parked.erase(found);
      }
      if (!drained) {
        --waiting;
        grow = waiting == 0 && threads < options.maxThreads;
        if (grow) grown = true;
      }
    }
    if (drained) {
      // The last thread that grew the pool hands back what the load left.
      options.drained();
      return;
    }
    if (grow) (void)startThread();
    for (const auto& late : expired) late->resume(Resumed::DeadlinePassed);
    expired.clear();
    if (client) client->resume(Resumed::Ready);
    client.reset();
    QNMutexLock lock(mutex);
    ++waiting;
  }
}

QNConnectionPoller::QNConnectionPoller(std::shared_ptr<State> state) : _state(std::move(state)) {}

QNConnectionPoller::~QNConnectionPoller() { stop(); }

std::shared_ptr<QNConnectionPoller> QNConnectionPoller::create(Options options) {
  auto state = std::make_shared<State>(std::move(options));
  if (!state->open() || !state->startThread()) return nullptr;
  return std::shared_ptr<QNConnectionPoller>(new QNConnectionPoller(std::move(state)));
}

bool QNConnectionPoller::park(int fd, const std::shared_ptr<Client>& client, Wait wait,
                              std::chrono::steady_clock::time_point deadline) {
  if (!client || fd < 0) return false;
  State& state = *_state;
  QNMutexLock lock(state.mutex);
  if (state.stopping) return false;
  const uint64_t key = state.nextKey++;
  // Registered under the lock: from the moment it is armed, another thread
  // may take it, and its deadline must not hand it to a second one first.
  epoll_event event{};
  event.events = EPOLLONESHOT | EPOLLRDHUP | (wait == Wait::Readable ? EPOLLIN : EPOLLOUT);
  event.data.u64 = key;
  int done =
      ::epoll_ctl(state.epoll.get(), client->_inSet ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &event);
  if (done != 0 && (errno == ENOENT || errno == EEXIST)) {
    // A descriptor number the set knew from an earlier connection, or one
    // it dropped with its last close.
    done =
        ::epoll_ctl(state.epoll.get(), errno == ENOENT ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &event);
  }
  if (done != 0) return false;
  client->_inSet = true;
  state.parked.emplace(key, State::Parked{client, deadline});
  if (deadline != QNSysCalls::kNoDeadline) {
    state.deadlines.emplace(deadline, key);
    if (deadline < state.armedFor) state.armTimer(deadline);
  }
  return true;
}

void QNConnectionPoller::stop() {
  State& state = *_state;
  std::unordered_map<uint64_t, State::Parked> parked;
  {
    QNMutexLock lock(state.mutex);
    if (state.stopping) return;
    state.stopping = true;
    parked.swap(state.parked);
    state.deadlines.clear();
  }
  const uint64_t one = 1;
  (void)QNSysCalls::write(state.stopEvent.get(), &one, sizeof one);
  // Let go of the parked connections outside the lock: their owners close them.
  parked.clear();
  if (gPoolOfThread == &state) return;
  {
    QNMutexLock lock(state.mutex);
    while (state.waiting > 0) state.threadLeft.wait(state.mutex);
    // The threads still here are at work (a call may wait for the GUI
    // application for many seconds); each leaves when its work returns,
    // holding the pool's state until then.
    for (auto& [key, thread] : state.running) thread.detach();
    state.running.clear();
  }
  state.joinLeft();
}

size_t QNConnectionPoller::threadCount() const {
  QNMutexLock lock(_state->mutex);
  return _state->threads;
}

size_t QNConnectionPoller::parkedCount() const {
  QNMutexLock lock(_state->mutex);
  return _state->parked.size();
}
