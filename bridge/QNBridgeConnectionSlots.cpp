#include "QNBridgeConnectionSlots.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <map>

#include "QNTCPSocket.h"

namespace {

std::chrono::steady_clock::rep nowCount() {
  return std::chrono::steady_clock::now().time_since_epoch().count();
}

// Whether bytes wait in the kernel for the connection to read them: a request
// on its way, which giving the connection up would lose.
bool hasUnreadBytes(const QNTCPSocket& socket) {
  int count = 0;
  return ::ioctl(socket.fileDescriptor(), FIONREAD, &count) == 0 && count > 0;
}

}  // namespace

// ---- the slot ----------------------------------------------------------------

void QNBridgeConnectionSlots::Slot::reading() { state.fetch_or(kReading); }

bool QNBridgeConnectionSlots::Slot::replying() {
  uint64_t seen = state.load();
  do {
    if ((seen & kEvicted) != 0) return false;
  } while (!state.compare_exchange_weak(seen, seen | kReplying));
  return true;
}

void QNBridgeConnectionSlots::Slot::sendStalled(bool stalled) {
  if (stalled) {
    state.fetch_or(kStalled);
  } else {
    state.fetch_and(~kStalled);
  }
}

void QNBridgeConnectionSlots::Slot::answered() {
  since = nowCount();
  uint64_t seen = state.load();
  uint64_t next = 0;
  do {
    // The count of answers in the upper bits makes every answer a new state,
    // so a keeper that judged the connection before it cannot end it after.
    next = (seen & ~(kOneAnswered - 1)) + kOneAnswered;
    next |= (seen & kEvicted) | kKeptAlive;
  } while (!state.compare_exchange_weak(seen, next));
}

bool QNBridgeConnectionSlots::Slot::evicted() const { return (state.load() & kEvicted) != 0; }

QNBridgeConnectionSlots::View QNBridgeConnectionSlots::Slot::view(uint64_t seen) const {
  return {.replying = (seen & kReplying) != 0,
          .sendStalled = (seen & kStalled) != 0,
          .idle = (seen & kReading) == 0,
          .keptAlive = (seen & kKeptAlive) != 0,
          .unread = false,
          .account = account,
          .since = std::chrono::steady_clock::time_point(
              std::chrono::steady_clock::duration(since.load()))};
}

// ---- the policy --------------------------------------------------------------

std::optional<size_t> QNBridgeConnectionSlots::connectionToEvict(const std::vector<View>& views) {
  // A reply that waits for a peer that does not read can give way; one going
  // out, or bytes not yet read, are a request on its way.
  const auto mayGo = [](const View& view) {
    return view.sendStalled || (!view.replying && !view.unread);
  };
  const auto rank = [](const View& view) {
    if (view.sendStalled) return 0;
    return view.keptAlive && view.idle ? 1 : 2;
  };
  // Room comes from the account holding the most connections that has one to
  // give; connections whose owner is unknown count as one account.
  std::map<std::optional<uint32_t>, size_t> held;
  for (const View& view : views) ++held[view.account];
  std::optional<size_t> chosen;
  for (size_t i = 0; i < views.size(); ++i) {
    const View& view = views[i];
    if (!mayGo(view)) continue;
    if (!chosen) {
      chosen = i;
      continue;
    }
    const View& best = views[*chosen];
    const size_t mine = held[view.account];
    const size_t theirs = held[best.account];
    if (mine != theirs) {
      if (mine > theirs) chosen = i;
      continue;
    }
    if (view.account != best.account) continue;  // a tie between accounts: the first found
    if (rank(view) < rank(best) || (rank(view) == rank(best) && view.since < best.since)) {
      chosen = i;
    }
  }
  return chosen;
}

QNBridgeConnectionSlots::GUIWaitBound QNBridgeConnectionSlots::guiWaitBound(size_t capacity) {
  // A quarter of the slots never waits, so that calls needing no GUI always
  // find connections that have been answered and may give way; half of them
  // for one account, so that another account's relayed calls still wait for
  // their answers. An endpoint too small to keep any still lets one call wait.
  return {.inAll = std::max<size_t>(1, capacity - capacity / 4),
          .perAccount = std::max<size_t>(1, capacity / 2)};
}

bool QNBridgeConnectionSlots::mayWaitForGUI(GUIWaitBound bound, size_t inAll, size_t ofAccount) {
  return inAll < bound.inAll && ofAccount < bound.perAccount;
}

// ---- the keeper --------------------------------------------------------------

QNBridgeConnectionSlots::QNBridgeConnectionSlots(int capacity, int requests)
    : _capacity(capacity > 0 ? static_cast<size_t>(capacity) : 1),
      _guiWaitBound(guiWaitBound(requests > 0 ? static_cast<size_t>(requests) : _capacity)) {}

QNBridgeConnectionSlots::~QNBridgeConnectionSlots() = default;

std::shared_ptr<QNBridgeConnectionSlots> QNBridgeConnectionSlots::withCapacity(int capacity,
                                                                               int requests) {
  return std::shared_ptr<QNBridgeConnectionSlots>(new QNBridgeConnectionSlots(capacity, requests));
}

size_t QNBridgeConnectionSlots::countLocked() const {
  size_t count = 0;
  for (const Slot* slot : _slots) count += slot->evicted() ? 0 : 1;
  return count;
}

bool QNBridgeConnectionSlots::makeRoomLocked(bool evict) {
  // Only the keeper marks a slot given up, under this lock, so the count
  // holds while it judges.
  if (countLocked() < _capacity) return true;
  std::vector<Slot*> serving;
  std::vector<uint64_t> seen;
  std::vector<View> views;
  for (;;) {
    serving.clear();
    seen.clear();
    views.clear();
    for (Slot* slot : _slots) {
      const uint64_t state = slot->state.load();
      if ((state & Slot::kEvicted) != 0) continue;
      View view = slot->view(state);
      // A connection whose thread has not taken it on yet has its first
      // request on the way.
      view.unread = !slot->socket || hasUnreadBytes(*slot->socket);
      serving.push_back(slot);
      seen.push_back(state);
      views.push_back(view);
    }
    const auto victim = connectionToEvict(views);
    if (!victim) return false;
    if (!evict) return true;
    Slot& slot = *serving[*victim];
    if (slot.state.compare_exchange_strong(seen[*victim], seen[*victim] | Slot::kEvicted)) {
      // Its thread wakes in its wait (or its stalled send fails), finds the
      // end of the stream and lets the slot go; until then the entry stays,
      // so its socket stays open.
      slot.socket->interrupt();
      return true;
    }
  }
}

bool QNBridgeConnectionSlots::canMakeRoom() {
  QNMutexLock lock(_mutex);
  return makeRoomLocked(false);
}

std::shared_ptr<QNBridgeConnectionSlots::Slot> QNBridgeConnectionSlots::admit(
    int fd, std::optional<uint32_t> account) {
  auto slot = std::make_unique<Slot>();
  slot->fd = fd;
  slot->account = account;
  slot->since = nowCount();
  {
    QNMutexLock lock(_mutex);
    if (!makeRoomLocked(true)) return nullptr;
    _slots.push_back(slot.get());
  }
  return std::shared_ptr<Slot>(slot.release(), [keeper = shared_from_this()](Slot* gone) {
    keeper->forget(gone);
    delete gone;
  });
}

QNBridgeConnectionSlots::Slot* QNBridgeConnectionSlots::attach(
    const std::shared_ptr<QNTCPSocket>& socket) {
  if (!socket) return nullptr;
  const int fd = socket->fileDescriptor();
  QNMutexLock lock(_mutex);
  for (Slot* slot : _slots) {
    if (slot->fd == fd && !slot->socket) {
      slot->socket = socket;
      return slot;
    }
  }
  return nullptr;
}

void QNBridgeConnectionSlots::release(Slot* slot) {
  if (slot != nullptr) forget(slot);
}

void QNBridgeConnectionSlots::forget(Slot* slot) {
  // A connection that ends in the middle of a call gives its place up too.
  endGUIWait(*slot);
  QNMutexLock lock(_mutex);
  std::erase(_slots, slot);
}

bool QNBridgeConnectionSlots::beginGUIWait(Slot& slot) {
  QNMutexLock lock(_waitMutex);
  if (slot.waitingForGUI) return true;
  const auto held = _guiWaitsByAccount.find(slot.account);
  const size_t ofAccount = held == _guiWaitsByAccount.end() ? 0 : held->second;
  if (!mayWaitForGUI(_guiWaitBound, _guiWaits, ofAccount)) return false;
  ++_guiWaits;
  ++_guiWaitsByAccount[slot.account];
  slot.waitingForGUI = true;
  return true;
}

void QNBridgeConnectionSlots::endGUIWait(Slot& slot) {
  QNMutexLock lock(_waitMutex);
  if (!slot.waitingForGUI) return;
  slot.waitingForGUI = false;
  --_guiWaits;
  const auto held = _guiWaitsByAccount.find(slot.account);
  if (held != _guiWaitsByAccount.end() && --held->second == 0) _guiWaitsByAccount.erase(held);
}

int QNBridgeConnectionSlots::guiWaitCount() const {
  QNMutexLock lock(_waitMutex);
  return static_cast<int>(_guiWaits);
}

int QNBridgeConnectionSlots::activeCount() const {
  QNMutexLock lock(_mutex);
  return static_cast<int>(countLocked());
}

std::vector<QNBridgeConnectionSlots::View> QNBridgeConnectionSlots::views() const {
  QNMutexLock lock(_mutex);
  std::vector<View> result;
  for (const Slot* slot : _slots) {
    const uint64_t state = slot->state.load();
    if ((state & Slot::kEvicted) == 0) result.push_back(slot->view(state));
  }
  return result;
}
