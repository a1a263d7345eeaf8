// The places of one bridge endpoint's connections, and who gives one up when
// all are taken.
//
// A connection is admitted on the accepting thread, before a thread exists for
// it, and holds its slot until it ends. When every slot is taken, room is made
// from the account (the owner of the peer's socket, as the kernel reports it)
// that holds the most, so that no local account can lock another out. Within
// that account the connection given up is one with no request on the way: a
// reply stalled because its peer does not read first (its requests cannot be
// answered anyway), then idle keep-alive connections, then the others, each
// time the one that has gone longest without completing a request; a
// connection with bytes waiting unread, or whose reply is going out, is never
// chosen. When no connection may be given up, nothing is admitted and new
// connections wait in the listen queue until a slot frees.
//
// A relayed call that waits for the GUI application (for its launch, or for
// its answer) keeps its connection busy for up to tens of seconds, so such
// calls could hold every thread that handles requests and keep even calls
// that need no GUI from being answered. The keeper therefore also bounds the
// calls that wait for the GUI at once: a quarter of those threads is kept for
// calls that do not wait, and the calls of one account may hold at most half
// of them (guiWaitBound()); a
// call beyond the bound must not wait (it gets its method's default at once),
// so its connection is soon one that may give way again.
//
// Threads: every operation may be called from any thread. A slot's state is
// changed by its own connection's thread without the lock; the keeper marks a
// slot given up only by a compare-and-swap against the very state it judged,
// so a connection that has moved on since is judged again.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "QNThreadAnnotations.h"

class QNTCPSocket;

class QNBridgeConnectionSlots : public std::enable_shared_from_this<QNBridgeConnectionSlots> {
 public:
  // What the keeper knows of a connection when room must be made.
  struct View {
    // A complete request is being answered.
    bool replying = false;
    // The reply being sent waits because the peer's buffers are full.
    bool sendStalled = false;
    // Between requests: no byte of the next one has been taken.
    bool idle = true;
    // At least one request was answered.
    bool keptAlive = false;
    // Bytes have arrived that the connection has not read yet.
    bool unread = false;
    // The owner of the peer's socket; nothing when it could not be learnt.
    std::optional<uint32_t> account;
    // When the last request was answered, or the connection admitted.
    std::chrono::steady_clock::time_point since;
  };
  // The connection to give up for a new one, by the rule above; nothing when
  // none may be.
  [[nodiscard]] static std::optional<size_t> connectionToEvict(const std::vector<View>& views);

  // How many calls may wait for the GUI application at once on an endpoint
  // with `capacity` slots: in all, and of one account.
  struct GUIWaitBound {
    size_t inAll = 0;
    size_t perAccount = 0;
  };
  [[nodiscard]] static GUIWaitBound guiWaitBound(size_t capacity);
  // Whether one more call may wait while `inAll` calls wait, `ofAccount` of
  // them for connections of the caller's account.
  [[nodiscard]] static bool mayWaitForGUI(GUIWaitBound bound, size_t inAll, size_t ofAccount);

  // One connection's place. Made by admit(); the connection's thread reports
  // its progress through it.
  class Slot {
   public:
    // A byte of the next request has been taken.
    void reading();
    // A complete request is to be answered; false when the connection has
    // been given up for another one (it must end).
    [[nodiscard]] bool replying();
    // The reply waits for room in the peer's buffers (true), or goes on.
    void sendStalled(bool stalled);
    // The request was answered (or failed while being answered).
    void answered();
    // Whether the connection has been given up for another one.
    [[nodiscard]] bool evicted() const;
    // The owner of the peer's socket, as admitted.
    [[nodiscard]] std::optional<uint32_t> owner() const { return account; }

   private:
    friend class QNBridgeConnectionSlots;
    static constexpr uint64_t kReplying = 1;
    static constexpr uint64_t kReading = 2;
    static constexpr uint64_t kKeptAlive = 4;
    static constexpr uint64_t kEvicted = 8;
    static constexpr uint64_t kStalled = 16;
    static constexpr uint64_t kOneAnswered = 32;

    [[nodiscard]] View view(uint64_t seen) const;

    int fd = -1;
    std::optional<uint32_t> account;
    // Whether a call of this connection holds a place to wait for the GUI
    // application; changed under the keeper's _waitMutex only.
    bool waitingForGUI = false;
    // Set once by attach(), under the keeper's lock.
    std::shared_ptr<QNTCPSocket> socket;
    std::atomic<uint64_t> state{0};
    std::atomic<std::chrono::steady_clock::rep> since{0};
  };

  // Made shared: an admitted slot keeps its keeper alive. `requests` is how
  // many requests the endpoint handles at once (the threads that serve
  // them), which bounds the calls waiting for the GUI application; 0: one
  // per connection.
  [[nodiscard]] static std::shared_ptr<QNBridgeConnectionSlots> withCapacity(int capacity,
                                                                             int requests = 0);
  // How many connections may hold a slot at once.
  [[nodiscard]] int capacity() const { return static_cast<int>(_capacity); }
  ~QNBridgeConnectionSlots();
  QNBridgeConnectionSlots(const QNBridgeConnectionSlots&) = delete;
  QNBridgeConnectionSlots& operator=(const QNBridgeConnectionSlots&) = delete;

  // Whether a new connection could be admitted now: a slot is free or one
  // may be given up (admit() gives it up). False leaves new ones waiting.
  [[nodiscard]] bool canMakeRoom() EXCLUDES(_mutex);
  // A slot for the accepted connection `fd` owned by `account`, making room
  // as canMakeRoom() tells, giving a connection up when it must; nothing when there is none. The
  // slot is held until the last copy of the result goes (or release()).
  [[nodiscard]] std::shared_ptr<Slot> admit(int fd, std::optional<uint32_t> account)
      EXCLUDES(_mutex);
  // The admitted slot of the connection on `socket` (found by its
  // descriptor), which it then may end when it is given up; nullptr when
  // none was admitted for it.
  [[nodiscard]] Slot* attach(const std::shared_ptr<QNTCPSocket>& socket) EXCLUDES(_mutex);
  // Gives the slot up; it no longer counts and is never chosen.
  void release(Slot* slot) EXCLUDES(_mutex, _waitMutex);

  // Takes a place for the call being answered on `slot` to wait for the GUI
  // application; false when the bound is reached, and then the call must not
  // wait. True at once when the slot holds a place already.
  [[nodiscard]] bool beginGUIWait(Slot& slot) EXCLUDES(_waitMutex);
  // Gives the slot's place up, if it holds one.
  void endGUIWait(Slot& slot) EXCLUDES(_waitMutex);
  // Calls holding a place to wait for the GUI application (tests).
  [[nodiscard]] int guiWaitCount() const EXCLUDES(_waitMutex);

  // Connections holding a slot (not counting those being ended for another).
  [[nodiscard]] int activeCount() const EXCLUDES(_mutex);
  [[nodiscard]] std::vector<View> views() const EXCLUDES(_mutex);

 private:
  QNBridgeConnectionSlots(int capacity, int requests);
  // Whether there is room; with `evict`, gives a connection up for it when
  // every slot is taken.
  [[nodiscard]] bool makeRoomLocked(bool evict) REQUIRES(_mutex);
  [[nodiscard]] size_t countLocked() const REQUIRES(_mutex);
  void forget(Slot* slot) EXCLUDES(_mutex, _waitMutex);

  const size_t _capacity;
  const GUIWaitBound _guiWaitBound;
  // Taken before a connection's own lock (QNTCPSocket::interrupt).
  mutable QNMutex _mutex;
  // Each entry lives until its holder lets go of it; the entry goes first.
  std::vector<Slot*> _slots GUARDED_BY(_mutex);
  // The places taken to wait for the GUI application. Taken alone, never
  // together with _mutex: a call that is about to wait must not queue behind
  // an admission judging every connection.
  mutable QNMutex _waitMutex;
  size_t _guiWaits GUARDED_BY(_waitMutex) = 0;
  // Only accounts with a place; connections whose owner is unknown count as
  // one account, as when room is made.
  std::map<std::optional<uint32_t>, size_t> _guiWaitsByAccount GUARDED_BY(_waitMutex);
};
