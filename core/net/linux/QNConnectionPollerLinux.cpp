// The pool on epoll: a connection's descriptor is registered once, edge-
// triggered, at its first parking, so that parking again for the same
// direction costs no system call; every arrival (or room to send) is an
// event, which goes to one waiting thread. Which thread may resume the client is decided on its
// place by compare-and-swap: an event for a parked client takes it; one that comes while its owner
// still has it is noted there, and the owner's next parking raises it again. The event names the
// client's place and the generation of that place, so an event that outlives its client is
// recognised and dropped. Deadlines are one timerfd in the same set, armed for the earliest; the
// stop is an eventfd that stays readable, so that every thread sees it.

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>

#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <tuple>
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
using Rep = Clock::rep;

constexpr Rep kNever = QNSysCalls::kNoDeadline.time_since_epoch().count();
// Event keys of the set's own descriptors; a client's key is its place and
// generation, and places stay far below these.
constexpr uint64_t kTimerKey = ~uint64_t{0};
constexpr uint64_t kStopKey = ~uint64_t{0} - 1;
constexpr uint64_t kKickKey = ~uint64_t{0} - 2;
// A client's place is in one of these phases: its owner has it, its owner has
// it and an event came meanwhile, it is parked, or it is parked for something
// other than its descriptor (without or with an event come meanwhile).
constexpr uint64_t kOwned = 0;
constexpr uint64_t kOwnedWithEvent = 1;
constexpr uint64_t kParked = 2;
constexpr uint64_t kParkedElsewhere = 3;
constexpr uint64_t kParkedElsewhereWithEvent = 4;
constexpr uint64_t kPhases = 8;

constexpr bool isParked(uint64_t phase) {
  return phase == kParked || phase == kParkedElsewhere || phase == kParkedElsewhereWithEvent;
}
// The phase of a parked client once it is taken: an event that came while it
// was parked elsewhere waits for its next parking.
constexpr uint64_t takenFrom(uint64_t phase) {
  return phase == kParkedElsewhereWithEvent ? kOwnedWithEvent : kOwned;
}
// Places come in chunks that never move or go away while the pool lives.
// Each chunk is twice the one before, so that a shard with a few clients
// holds a few KiB of places and one with many still finds room.
constexpr uint32_t kFirstChunkSize = 64;
constexpr uint32_t kChunks = 13;
constexpr uint32_t kPlaces = kFirstChunkSize * ((uint32_t{1} << kChunks) - 1);

// The chunk of a place, and the place's index within it.
constexpr std::pair<uint32_t, uint32_t> chunkOf(uint32_t place) {
  const auto chunk = static_cast<uint32_t>(std::bit_width(place / kFirstChunkSize + 1) - 1);
  return {chunk, place - kFirstChunkSize * ((uint32_t{1} << chunk) - 1)};
}
static_assert(chunkOf(0) == std::pair<uint32_t, uint32_t>{0, 0});
static_assert(chunkOf(63) == std::pair<uint32_t, uint32_t>{0, 63});
static_assert(chunkOf(64) == std::pair<uint32_t, uint32_t>{1, 0});
static_assert(chunkOf(191) == std::pair<uint32_t, uint32_t>{1, 127});
static_assert(chunkOf(192) == std::pair<uint32_t, uint32_t>{2, 0});
static_assert(chunkOf(kPlaces - 1) ==
              std::pair<uint32_t, uint32_t>{kChunks - 1, (kFirstChunkSize << (kChunks - 1)) - 1});
QNLogLimit gPoolLines("Connection pool");
// Events taken by one wait: enough that a busy shard serves many requests
// per wake-up.
constexpr int kEventsPerWait = 64;

// The pool a thread of this process serves, if any: stop() must not wait for
// the thread that calls it.
thread_local const void* gPoolOfThread = nullptr;

itimerspec timerSpec(Rep at) {
  itimerspec spec{};
  if (at == kNever) return spec;  // all zero: disarmed
  // steady_clock is CLOCK_MONOTONIC, the timer's clock. An instant at or
  // before the clock's zero would disarm the timer; one nanosecond fires it.
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::duration(at));
  const int64_t count = std::max<int64_t>(since.count(), 1);
  spec.it_value.tv_sec = static_cast<time_t>(count / 1'000'000'000);
  spec.it_value.tv_nsec = static_cast<long>(count % 1'000'000'000);
  return spec;
}

// Joins `thread`, or lets it go when it is the calling thread, which cannot
// join itself.
void joinOrDetach(std::thread& thread) {
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
  } else if (thread.joinable()) {
    thread.join();
  }
}

// What the shards of one pool share: the bound on their threads together, the
// threads that have left, and the pool's identity for a thread that serves it.
struct Budget {
  explicit Budget(size_t bound) : maxThreads(std::max<size_t>(bound, 1)) {}
  ~Budget() {
    // Threads hold the pool while they run, so only a pool thread can let
    // go of the last reference, after every other thread has left.
    for (std::thread& thread : left) joinOrDetach(thread);
  }
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  // Takes one thread from the budget; false when it is spent.
  bool take() {
    size_t seen = threads.load();
    while (seen < maxThreads && !threads.compare_exchange_weak(seen, seen + 1)) {
    }
    return seen < maxThreads;
  }
  void addLeft(std::thread thread) EXCLUDES(leftMutex) {
    QNMutexLock lock(leftMutex);
    left.push_back(std::move(thread));
  }
  // Joins the threads that have left, so that their stacks and allocator
  // caches are gone.
  void joinLeft() EXCLUDES(leftMutex) {
    std::vector<std::thread> gone;
    {
      QNMutexLock lock(leftMutex);
      gone.swap(left);
    }
    for (std::thread& thread : gone) joinOrDetach(thread);
  }

  const size_t maxThreads;
  std::atomic<size_t> threads{0};
  QNMutex leftMutex;
  std::vector<std::thread> left GUARDED_BY(leftMutex);
};

}  // namespace

struct QNConnectionPoller::State : std::enable_shared_from_this<State> {
  // One client's place: who has it, the client while it is parked, and its
  // deadlines.
  struct Place {
    // generation * kPhases + phase
    std::atomic<uint64_t> word{0};
    // Written by the owner before it publishes kParked, taken by whoever
    // moves the phase from kParked to kOwned.
    std::shared_ptr<Client> client;
    // The deadline of the current parking.
    std::atomic<Rep> deadline{kNever};
    // The earliest deadline the list below holds for this place (kNever:
    // none), so that a later one need not be added.
    std::atomic<Rep> listed{kNever};
  };

  State(Options chosen, std::shared_ptr<Budget> shared)
      : options(std::move(chosen)), budget(std::move(shared)) {
    if (!options.drained) options.drained = QNHeap::releaseFreedMemory;
  }
  ~State() {
    for (auto& chunk : chunks) delete[] chunk.load();
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  [[nodiscard]] bool open();
  // One more thread; `first`: the shard's first, made only if it has none
  // and whatever the budget says, so that a shard with clients always has a
  // thread (a client takes its place before it asks, and the last thread
  // leaves only a shard without clients, both under threadMutex).
  [[nodiscard]] bool startThread(bool first) EXCLUDES(threadMutex);
  // Whether the thread `key`, whose wait has timed out, leaves; it has then
  // been taken from the counts.
  [[nodiscard]] bool leaveIdle(uint64_t key) EXCLUDES(threadMutex);
  void run(uint64_t key) EXCLUDES(threadMutex, listMutex);
  void leave(uint64_t key) REQUIRES(threadMutex);
  // The stop: refuses new parkings and lets go of the parked clients.
  void letGo() EXCLUDES(placeMutex, listMutex, readyMutex);
  // Waits until every thread without work has left.
  void waitForIdleThreads() EXCLUDES(threadMutex);

  [[nodiscard]] Place& at(uint32_t place) const {
    const auto [chunk, index] = chunkOf(place);
    return chunks[chunk].load(std::memory_order_acquire)[index];
  }
  // A place for a client that has none; nothing when every place is taken.
  [[nodiscard]] std::optional<uint32_t> takePlace() EXCLUDES(placeMutex);
  void givePlaceBack(uint32_t place) EXCLUDES(placeMutex, listMutex);
  // The client an event names, if it is still parked there.
  [[nodiscard]] std::shared_ptr<Client> takeForEvent(uint64_t key) const;
  // Notes that `place` (of `generation`) must be looked at by `deadline`.
  void list(uint32_t place, uint64_t generation, Rep deadline) EXCLUDES(listMutex);
  void listLocked(uint32_t place, uint64_t generation, Rep deadline) REQUIRES(listMutex);
  // Takes every parked client whose deadline has passed and arms the timer
  // for the next deadline.
  void takeExpired(std::vector<std::shared_ptr<Client>>& into) EXCLUDES(listMutex);
  void armTimer(Rep at) REQUIRES(listMutex);
  // Drops the entries of clients that are gone from the front of the list and
  // arms the timer for the first one left (disarms it when none is).
  void armForEarliest() REQUIRES(listMutex);
  // Has a pool thread resume `client` as ready, soon; false after the stop.
  bool resumeSoon(const std::shared_ptr<Client>& client) EXCLUDES(readyMutex);

  // The clients one thread took from one wait, resumed in turn; what is
  // left of them when one announces a long wait goes to the shard's other
  // threads.
  using Work = std::pair<std::shared_ptr<Client>, Resumed>;
  struct Batch {
    State* shard = nullptr;
    std::vector<Work> work;
    size_t next = 0;
  };
  // The batch of the calling pool thread, if it is one.
  static thread_local Batch* gCurrentBatch;
  // Takes the clients queued to be resumed soon.
  void takeQueued(std::vector<Work>& into) EXCLUDES(readyMutex);
  // Hands what is left of `batch` to the shard's other threads, and makes
  // sure one of them waits for the shard's connections.
  void handOver(Batch& batch) EXCLUDES(readyMutex, threadMutex);

  Options options;
  const std::shared_ptr<Budget> budget;
  QNUniqueFd epoll;
  QNUniqueFd timer;
  QNUniqueFd stopEvent;
  // Raised while clients wait below to be resumed.
  QNUniqueFd kick;
  std::atomic<bool> stopping{false};
  QNMutex readyMutex;
  std::vector<Work> readyQueue GUARDED_BY(readyMutex);

  // The places. A chunk is made (under placeMutex) before any of its places
  // is handed out, and lives as long as the pool.
  mutable std::array<std::atomic<Place*>, kChunks> chunks{};
  QNMutex placeMutex;
  uint32_t madePlaces GUARDED_BY(placeMutex) = 0;
  std::vector<uint32_t> freePlaces GUARDED_BY(placeMutex);
  // Places held by clients: while there are any, the shard keeps a thread.
  std::atomic<uint32_t> placesInUse{0};

  // The deadlines to look at, earliest first; an entry may be stale (its
  // place has moved on), which looking at it tells.
  QNMutex listMutex;
  std::set<std::tuple<Rep, uint32_t, uint64_t>> deadlines GUARDED_BY(listMutex);
  Rep armedFor GUARDED_BY(listMutex) = kNever;

  // Threads of the pool, and how many of them wait for work (or are about to).
  std::atomic<size_t> waiting{0};
  // `threads`, for a look without the lock.
  std::atomic<size_t> liveThreads{0};
  QNMutex threadMutex;
  QNCondVar threadLeft{threadMutex};
  size_t threads GUARDED_BY(threadMutex) = 0;
  // Whether the pool has grown since it was last back to one thread.
  bool grown GUARDED_BY(threadMutex) = false;
  uint64_t nextThread GUARDED_BY(threadMutex) = 0;
  std::map<uint64_t, std::thread> running GUARDED_BY(threadMutex);
};

QNConnectionPoller::Client::~Client() {
  if (_pool) static_cast<State*>(_pool.get())->givePlaceBack(_place);
}

bool QNConnectionPoller::State::open() {
  epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
  timer.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
  stopEvent.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  kick.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!epoll || !timer || !stopEvent || !kick) return false;
  epoll_event kickEvent{.events = EPOLLIN | EPOLLET, .data = {.u64 = kKickKey}};
  if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, kick.get(), &kickEvent) != 0) return false;
  epoll_event timerEvent{.events = EPOLLIN | EPOLLONESHOT, .data = {.u64 = kTimerKey}};
  // Level-triggered and never read: every thread's wait sees the stop.
  epoll_event stopWatch{.events = EPOLLIN, .data = {.u64 = kStopKey}};
  return ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, timer.get(), &timerEvent) == 0 &&
         ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, stopEvent.get(), &stopWatch) == 0;
}

// ---- places ------------------------------------------------------------------

std::optional<uint32_t> QNConnectionPoller::State::takePlace() {
  QNMutexLock lock(placeMutex);
  if (!freePlaces.empty()) {
    const uint32_t place = freePlaces.back();
    freePlaces.pop_back();
    ++placesInUse;
    return place;
  }
  if (madePlaces == kPlaces) return std::nullopt;
  ++placesInUse;
  const uint32_t place = madePlaces++;
  if (const auto [chunk, index] = chunkOf(place); index == 0) {
    chunks[chunk].store(new Place[kFirstChunkSize << chunk], std::memory_order_release);
  }
  return place;
}

void QNConnectionPoller::State::givePlaceBack(uint32_t place) {
  Place& held = at(place);
  // A new generation: events of the client that had it no longer match.
  const uint64_t word = held.word.load();
  held.word.store((word / kPhases + 1) * kPhases + kOwned);
  {
    // Its listed deadline goes with it, so that an idle pool is not woken
    // for clients long gone.
    QNMutexLock lock(listMutex);
    const Rep listed = held.listed.exchange(kNever);
    if (listed != kNever) deadlines.erase({listed, place, word / kPhases});
    // The timer goes with the client's deadlines, or an idle shard wakes at
    // one of them for nothing.
    armForEarliest();
  }
  bool last = false;
  {
    QNMutexLock lock(placeMutex);
    freePlaces.push_back(place);
    last = --placesInUse == 0;
  }
  // The shard's last thread, which waited without a time limit, may leave
  // once it has lingered.
  if (last) {
    const uint64_t one = 1;
    (void)QNSysCalls::write(kick.get(), &one, sizeof one);
  }
}

std::shared_ptr<QNConnectionPoller::Client> QNConnectionPoller::State::takeForEvent(
    uint64_t key) const {
  const auto place = static_cast<uint32_t>(key >> 32);
  const auto generation = static_cast<uint32_t>(key);
  if (place >= kPlaces || chunks[chunkOf(place).first].load() == nullptr) return {};
  Place& held = at(place);
  uint64_t word = held.word.load();
  for (;;) {
    // Another client's event.
    if (static_cast<uint32_t>(word / kPhases) != generation) return {};
    const uint64_t phase = word % kPhases;
    if (phase == kOwnedWithEvent || phase == kParkedElsewhereWithEvent) return {};
    uint64_t nextPhase = kOwnedWithEvent;
    if (phase == kParked) nextPhase = kOwned;
    if (phase == kParkedElsewhere) nextPhase = kParkedElsewhereWithEvent;
    const uint64_t next = word / kPhases * kPhases + nextPhase;
    if (held.word.compare_exchange_weak(word, next)) {
      // Its owner has it, or it waits elsewhere: the event waits for its
      // next parking.
      if (phase != kParked) return {};
      break;
    }
  }
  return std::move(held.client);
}

// ---- deadlines ---------------------------------------------------------------

void QNConnectionPoller::State::armTimer(Rep at) {
  if (at == armedFor) return;
  const itimerspec spec = timerSpec(at);
  if (::timerfd_settime(timer.get(), TFD_TIMER_ABSTIME, &spec, nullptr) == 0) armedFor = at;
}

void QNConnectionPoller::State::armForEarliest() {
  // A client may have listed more than one deadline (an earlier one than the
  // one listed, or its current one again after an earlier came): once it has
  // gone, its place's new generation marks every one of them as stale.
  while (!deadlines.empty()) {
    const auto& [when, place, generation] = *deadlines.begin();
    if (at(place).word.load() / kPhases == generation) break;
    deadlines.erase(deadlines.begin());
  }
  armTimer(deadlines.empty() ? kNever : std::get<0>(*deadlines.begin()));
}

void QNConnectionPoller::State::listLocked(uint32_t place, uint64_t generation, Rep deadline) {
  Place& held = at(place);
  // Listed after its parking, a client may be gone by now, and its place
  // another's: that one's earliest listed deadline must not change.
  if (held.word.load() / kPhases != generation) return;
  deadlines.emplace(deadline, place, generation);
  if (deadline < held.listed.load()) held.listed.store(deadline);
  if (deadline < armedFor) armTimer(deadline);
}

void QNConnectionPoller::State::list(uint32_t place, uint64_t generation, Rep deadline) {
  QNMutexLock lock(listMutex);
  listLocked(place, generation, deadline);
}

void QNConnectionPoller::State::takeExpired(std::vector<std::shared_ptr<Client>>& into) {
  uint64_t expirations = 0;
  (void)QNSysCalls::read(timer.get(), &expirations, sizeof expirations);
  QNMutexLock lock(listMutex);
  const Rep now = Clock::now().time_since_epoch().count();
  std::vector<std::tuple<Rep, uint32_t, uint64_t>> due;
  while (!deadlines.empty() && std::get<0>(*deadlines.begin()) <= now) {
    due.push_back(*deadlines.begin());
    deadlines.erase(deadlines.begin());
  }
  for (const auto& [when, place, generation] : due) {
    Place& held = at(place);
    if (held.word.load() / kPhases != generation) continue;  // the place is another's now
    // The entry leaves the list first, so that an owner parking from now on
    // lists its deadline again; one that parked before shows in its phase.
    held.listed.store(kNever);
    uint64_t word = held.word.load();
    if (word / kPhases != generation || !isParked(word % kPhases)) continue;
    const Rep current = held.deadline.load();
    if (current == kNever) continue;  // parked again without one: nothing to list
    if (current > now) {
      listLocked(place, generation, current);
    } else if (held.word.compare_exchange_strong(
                   word, generation * kPhases + takenFrom(word % kPhases))) {
      into.push_back(std::move(held.client));
    }
  }
  // The timer was disarmed by its firing; what it is armed for now decides.
  armedFor = Clock::time_point::min().time_since_epoch().count();
  armForEarliest();
  epoll_event timerEvent{.events = EPOLLIN | EPOLLONESHOT, .data = {.u64 = kTimerKey}};
  (void)::epoll_ctl(epoll.get(), EPOLL_CTL_MOD, timer.get(), &timerEvent);
}

bool QNConnectionPoller::State::resumeSoon(const std::shared_ptr<Client>& client) {
  bool first = false;
  {
    QNMutexLock lock(readyMutex);
    // After the stop has emptied the queue, nobody would take the client:
    // it is let go like every other parked one.
    if (stopping.load()) return false;
    readyQueue.emplace_back(client, Resumed::Ready);
    first = readyQueue.size() == 1;
  }
  // The thread that takes the queue takes all of it, after the kick it
  // read: one kick for the clients that join a queue not yet taken.
  if (first) {
    const uint64_t one = 1;
    (void)QNSysCalls::write(kick.get(), &one, sizeof one);
  }
  return true;
}

thread_local QNConnectionPoller::State::Batch* QNConnectionPoller::State::gCurrentBatch = nullptr;

void QNConnectionPoller::State::takeQueued(std::vector<Work>& into) {
  uint64_t count = 0;
  (void)QNSysCalls::read(kick.get(), &count, sizeof count);
  QNMutexLock lock(readyMutex);
  for (Work& work : readyQueue) into.push_back(std::move(work));
  readyQueue.clear();
}

void QNConnectionPoller::State::handOver(Batch& batch) {
  if (batch.next < batch.work.size()) {
    {
      QNMutexLock lock(readyMutex);
      // After the stop nobody would take them: they are let go below.
      if (!stopping.load()) {
        for (size_t i = batch.next; i < batch.work.size(); ++i) {
          readyQueue.push_back(std::move(batch.work[i]));
        }
      }
    }
    batch.work.resize(batch.next);
    const uint64_t one = 1;
    (void)QNSysCalls::write(kick.get(), &one, sizeof one);
  }
  // While this thread waits elsewhere, another waits for the shard.
  if (waiting.load() == 0) (void)startThread(false);
}

void QNConnectionPoller::aboutToBlock() {
  State::Batch* const batch = State::gCurrentBatch;
  if (batch != nullptr && batch->shard != nullptr) batch->shard->handOver(*batch);
}

// ---- threads -----------------------------------------------------------------

bool QNConnectionPoller::State::startThread(bool first) {
  budget->joinLeft();
  QNMutexLock lock(threadMutex);
  if (stopping.load()) return false;
  if (first) {
    if (threads > 0) return true;
    ++budget->threads;
  } else if (budget->take()) {
    grown = true;
  } else {
    return false;
  }
  const uint64_t key = nextThread++;
  // Counted before it runs: the new thread may take work at once, and must
  // see whether it was the last one waiting.
  ++threads;
  ++liveThreads;
  ++waiting;
  try {
    // The thread's place comes first, so that a thread that has started is
    // always one that stop() joins.
    std::thread& thread = running[key];
    thread = std::thread([state = shared_from_this(), key] { state->run(key); });
  } catch (const std::exception& failure) {
    running.erase(key);
    --threads;
    --liveThreads;
    --waiting;
    --budget->threads;
    QNLog::write(gPoolLines, QNLogPriority::Warning,
                 std::string("Cannot start a connection thread: ") + failure.what());
    return false;
  }
  return true;
}

void QNConnectionPoller::State::leave(uint64_t key) {
  const auto found = running.find(key);
  if (found != running.end()) {
    budget->addLeft(std::move(found->second));
    running.erase(found);
  }
  --threads;
  --liveThreads;
  --budget->threads;
  threadLeft.signalAll();
}

bool QNConnectionPoller::State::leaveIdle(uint64_t key) {
  // A thread without work leaves while another one waits for work, so that
  // the shard never stops listening for ready connections; the last one
  // leaves only a shard without clients. Taken from the count in one step,
  // so that a thread taking work at the same moment sees whether it was the
  // last one waiting.
  size_t seen = waiting.load();
  while (seen > 1 && !waiting.compare_exchange_weak(seen, seen - 1)) {
  }
  bool drained = false;
  bool poolEnded = false;
  {
    QNMutexLock lock(threadMutex);
    if (seen <= 1) {
      // A client taking its place now finds no thread under this lock and
      // makes one.
      if (placesInUse.load() > 0 || threads != 1 || !waiting.compare_exchange_strong(seen, 0)) {
        return false;
      }
    }
    // Back to one thread after growing: the load is over for this shard.
    drained = threads == 2 && grown;
    if (drained) grown = false;
    leave(key);
    poolEnded = threads == 0 && budget->threads.load() == 0;
  }
  if (poolEnded) {
    // The last thread of the whole pool: the others have gone, and once
    // they are joined their stacks and allocator caches are back in the
    // heap, which can then give the pages back.
    budget->joinLeft();
    options.drained();
  } else if (drained) {
    options.drained();
  }
  return true;
}

void QNConnectionPoller::State::run(uint64_t key) {
  gPoolOfThread = budget.get();
  const int lingerMilliseconds = static_cast<int>(options.idleThreadLinger.count());
  Batch batch;
  batch.shard = this;
  gCurrentBatch = &batch;
  std::array<epoll_event, kEventsPerWait> events{};
  for (;;) {
    // The last thread of a shard with clients waits without a time limit.
    const int timeout = liveThreads.load() > 1 || placesInUse.load() == 0 ? lingerMilliseconds : -1;
    const int ready = ::epoll_wait(epoll.get(), events.data(), kEventsPerWait, timeout);
    const int error = errno;

    if (stopping.load()) {
      --waiting;
      QNMutexLock lock(threadMutex);
      leave(key);
      return;
    }
    if (ready == 0) {
      if (leaveIdle(key)) return;
      continue;
    }
    if (ready < 0) {
      if (error != EINTR) {
        QNLog::write(gPoolLines, QNLogPriority::Error,
                     "Connection pool wait failed: " + QNSysCalls::errorText(error));
      }
      continue;
    }

    std::vector<std::shared_ptr<Client>> expired;
    for (int i = 0; i < ready; ++i) {
      // epoll_event is packed on some systems: its key is read out once.
      const uint64_t eventKey = events[static_cast<size_t>(i)].data.u64;
      if (eventKey == kTimerKey) {
        takeExpired(expired);
        for (auto& late : expired)
          batch.work.emplace_back(std::move(late), Resumed::DeadlinePassed);
        expired.clear();
      } else if (eventKey == kKickKey) {
        takeQueued(batch.work);
      } else if (eventKey != kStopKey) {
        // None: resumed by its deadline already, or gone.
        if (auto client = takeForEvent(eventKey))
          batch.work.emplace_back(std::move(client), Resumed::Ready);
      }
    }
    if (batch.work.empty()) continue;
    // Resumed here, one after the other, with no hand-over: a resume does
    // not block unless it announces it (aboutToBlock), and then the rest go
    // to other threads.
    --waiting;
    for (batch.next = 0; batch.next < batch.work.size();) {
      Work work = std::move(batch.work[batch.next++]);
      work.first->resume(work.second);
    }
    batch.work.clear();
    ++waiting;
  }
}

// ---- the pool ----------------------------------------------------------------

void QNConnectionPoller::State::letGo() {
  if (stopping.exchange(true)) return;
  const uint64_t one = 1;
  (void)QNSysCalls::write(stopEvent.get(), &one, sizeof one);
  // Let go of the parked clients: their owners close them.
  std::vector<std::shared_ptr<Client>> parked;
  uint32_t made = 0;
  {
    QNMutexLock lock(placeMutex);
    made = madePlaces;
  }
  for (uint32_t place = 0; place < made; ++place) {
    Place& held = at(place);
    uint64_t word = held.word.load();
    if (isParked(word % kPhases) &&
        held.word.compare_exchange_strong(word, word / kPhases * kPhases + kOwned)) {
      parked.push_back(std::move(held.client));
    }
  }
  {
    QNMutexLock lock(listMutex);
    deadlines.clear();
  }
  {
    QNMutexLock lock(readyMutex);
    for (auto& work : readyQueue) parked.push_back(std::move(work.first));
    readyQueue.clear();
  }
}

void QNConnectionPoller::State::waitForIdleThreads() {
  {
    QNMutexLock lock(threadMutex);
    while (waiting.load() > 0) threadLeft.wait(threadMutex);
    // The threads still here are at work (a call may wait for the GUI
    // application for many seconds); each leaves when its work returns,
    // holding the pool's state until then.
    for (auto& [key, thread] : running) thread.detach();
    running.clear();
  }
  budget->joinLeft();
}

QNConnectionPoller::QNConnectionPoller(std::vector<std::shared_ptr<State>> shards,
                                       std::shared_ptr<void> budget)
    : _shards(std::move(shards)), _budget(std::move(budget)) {}

QNConnectionPoller::~QNConnectionPoller() { stop(); }

std::shared_ptr<QNConnectionPoller> QNConnectionPoller::create(const Options& options) {
  size_t count = options.shards;
  if (count == 0) {
    // One set for every two cores, each with a few threads of the bound at
    // least. Fewer sets serve more ready connections per wake-up; more
    // spread the work wider. Measured side by side, half the cores served
    // more requests than all of them at 8 and 64 keep-alive clients, and a
    // quarter no more than half.
    count = std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 1, 16);
    count = std::min(count, std::max<size_t>(options.maxThreads / 8, 1));
  }
  auto budget = std::make_shared<Budget>(options.maxThreads);
  std::vector<std::shared_ptr<State>> shards;
  for (size_t i = 0; i < count; ++i) {
    shards.push_back(std::make_shared<State>(options, budget));
    if (!shards.back()->open()) return nullptr;
  }
  return std::shared_ptr<QNConnectionPoller>(new QNConnectionPoller(std::move(shards), budget));
}

bool QNConnectionPoller::park(int fd, const std::shared_ptr<Client>& client, Wait wait,
                              std::chrono::steady_clock::time_point deadline) {
  if (!client || fd < 0) return false;
  if (!client->_pool) {
    // Its shard for life, in turn, so that connections spread over the sets.
    const size_t turn = _nextShard.fetch_add(1, std::memory_order_relaxed) % _shards.size();
    const std::shared_ptr<State>& shard = _shards[turn];
    if (shard->stopping.load()) return false;
    const auto place = shard->takePlace();
    if (!place) return false;
    client->_pool = shard;
    client->_place = *place;
    if (!shard->startThread(true)) return false;
  } else if (static_cast<State*>(client->_pool.get())->budget != _budget) {
    return false;  // a client belongs to one pool
  }
  State& state = *static_cast<State*>(client->_pool.get());
  if (state.stopping.load()) return false;
  State::Place& held = state.at(client->_place);
  uint64_t word = held.word.load();
  const uint64_t generation = word / kPhases;
  // Registered at the first parking, and changed only when the client waits
  // for the other direction (a reply the peer does not take in). One parked
  // elsewhere keeps what it watched, so that what comes meanwhile is noted.
  const bool elsewhere = wait == Wait::Elsewhere;
  uint32_t interest = wait == Wait::Writable ? EPOLLOUT : EPOLLIN;
  if (elsewhere && client->_inSet) interest = client->_watching;
  epoll_event event{};
  event.events = EPOLLET | EPOLLRDHUP | interest;
  event.data.u64 = (uint64_t{client->_place} << 32) | static_cast<uint32_t>(generation);
  if (!client->_inSet || client->_watching != interest) {
    int done =
        ::epoll_ctl(state.epoll.get(), client->_inSet ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &event);
    // A descriptor number the set still knows from an earlier connection
    // (a child process kept it open for a moment), or one it dropped.
    if (done != 0 && (errno == EEXIST || errno == ENOENT)) {
      done = ::epoll_ctl(state.epoll.get(), errno == EEXIST ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd,
                         &event);
    }
    if (done != 0) return false;
    client->_inSet = true;
    client->_watching = interest;
  }
  const Rep when = deadline.time_since_epoch().count();
  const uint32_t place = client->_place;
  held.client = client;
  held.deadline.store(when);
  for (;;) {
    if (elsewhere) {
      const uint64_t phase =
          word % kPhases == kOwnedWithEvent ? kParkedElsewhereWithEvent : kParkedElsewhere;
      if (held.word.compare_exchange_weak(word, generation * kPhases + phase)) break;
      continue;
    }
    if (word % kPhases == kOwnedWithEvent) {
      // An event came while its owner had it, and edge-triggered, it comes
      // no more: the client is ready again now. A thread of its shard takes
      // it into the batch it is serving; any other thread has one of the
      // shard's threads resume it.
      if (!held.word.compare_exchange_weak(word, generation * kPhases + kOwned)) continue;
      held.client.reset();
      State::Batch* const batch = State::gCurrentBatch;
      if (batch != nullptr && batch->shard == &state) {
        batch->work.emplace_back(client, Resumed::Ready);
      } else if (!state.resumeSoon(client)) {
        return false;
      }
      return true;
    }
    // From here the client may be another thread's: nothing of it is touched.
    if (held.word.compare_exchange_weak(word, generation * kPhases + kParked)) break;
  }
  // Listed only now that it is parked: an entry taken from the list while
  // the client was still its owner's would be dropped, and a deadline that
  // had passed already would never come. A later deadline than the one
  // listed waits for that one to come.
  if (when != kNever && when < held.listed.load()) state.list(place, generation, when);
  if (state.stopping.load()) {
    // The stop may have looked before this parking was complete.
    uint64_t parked = held.word.load();
    if (parked / kPhases == generation && isParked(parked % kPhases) &&
        held.word.compare_exchange_strong(parked, generation * kPhases + kOwned)) {
      held.client.reset();
      return false;
    }
  }
  return true;
}

bool QNConnectionPoller::takeBack(const std::shared_ptr<Client>& client) {
  if (!client || !client->_pool) return false;
  State::Place& held = static_cast<State*>(client->_pool.get())->at(client->_place);
  uint64_t word = held.word.load();
  for (;;) {
    const uint64_t phase = word % kPhases;
    if (phase != kParkedElsewhere && phase != kParkedElsewhereWithEvent) return false;
    if (held.word.compare_exchange_weak(word, word / kPhases * kPhases + takenFrom(phase))) break;
  }
  // Its listed deadline, if any, finds it no longer parked and is dropped.
  held.client.reset();
  return true;
}

bool QNConnectionPoller::resumeSoon(const std::shared_ptr<Client>& client) {
  if (!client || !client->_pool) return false;
  State& state = *static_cast<State*>(client->_pool.get());
  return state.resumeSoon(client);
}

void QNConnectionPoller::stop() {
  for (const auto& shard : _shards) shard->letGo();
  // A pool thread that stops its own pool does not wait for its fellows.
  if (gPoolOfThread == _budget.get()) return;
  for (const auto& shard : _shards) shard->waitForIdleThreads();
}

size_t QNConnectionPoller::threadCount() const {
  size_t threads = 0;
  for (const auto& shard : _shards) {
    QNMutexLock lock(shard->threadMutex);
    threads += shard->threads;
  }
  return threads;
}

size_t QNConnectionPoller::parkedCount() const {
  size_t parked = 0;
  for (const auto& shard : _shards) {
    uint32_t made = 0;
    {
      QNMutexLock lock(shard->placeMutex);
      made = shard->madePlaces;
    }
    for (uint32_t place = 0; place < made; ++place) {
      parked += isParked(shard->at(place).word.load() % kPhases) ? 1 : 0;
    }
  }
  return parked;
}
