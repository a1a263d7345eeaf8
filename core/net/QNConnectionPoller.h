// Parks connections that wait for their peer (the next request's bytes, room
// for a reply) in readiness sets, and lends each one, once it is ready or its
// deadline has passed, to one thread of a bounded pool. A waiting connection
// costs a descriptor and what its owner keeps, not a thread: the threads are
// for work that is ready.
//
// The pool is split into shards, one for every two cores unless `shards`
// says otherwise, each a readiness set with a thread of its own; a connection
// is given to one shard, in turn, for its life. A shard's thread takes every connection that
// is ready at once and resumes them one after the other, so a request is
// handled by the thread that was woken for it, with no hand-over, and a busy
// shard serves many requests per wake-up. A resume must not block, except
// where it says so first (aboutToBlock(): a call that waits for another
// program): the connections left of its batch then go to the shard's other
// threads, and one more thread is made if none waits for the shard, up to
// `maxThreads` for the shards together. A thread that has had nothing to do
// for `idleThreadLinger` leaves while another one of its shard waits; the
// last one waits without a time limit while its shard has clients, and
// leaves after the same linger once it has none. An idle pool makes no
// wake-ups but those of a parked connection's deadline. When a shard that
// grew is back to one thread, or its last thread leaves, `drained` runs (the
// service hands freed heap pages back there).
//
// A parked connection is resumed exactly once, on a pool thread: because it is
// ready (readable, writable, or with an error or hang-up, which its next read
// or write reports; now and then a readiness that a read then finds gone), or
// because its deadline has passed. From then until it parks again it belongs
// to that thread alone. One that is never resumed because the pool stops is
// simply let go (the last reference closes it).
//
// Parking and resuming take no lock: each client has a place of its own in
// the pool, whose state changes hands by compare-and-swap, and deadlines are
// kept lazily (a later deadline than the one the pool holds for a client
// costs nothing until that one comes), so a steady keep-alive connection
// costs the pool two atomic operations per request and no system call.
//
// Ownership and threads: made shared by create(); park() may be called from
// any thread, also from a connection's own resume(). stop() may be called from
// any thread; the destructor stops.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class QNConnectionPoller {
 public:
  // What a parked connection waits for. Elsewhere: for something other than
  // its connection (another program's answer), which takes it back
  // (takeBack()); until then only its deadline resumes it, and what its
  // descriptor shows meanwhile waits for its next parking.
  enum class Wait { Readable, Writable, Elsewhere };
  // Why a parked connection is resumed.
  enum class Resumed { Ready, DeadlinePassed };

  // One parked connection's owner.
  class Client {
   public:
    Client() = default;
    // Gives its place in the pool back.
    virtual ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    // On a pool thread; the client may park itself again from here.
    virtual void resume(Resumed why) = 0;

   private:
    friend class QNConnectionPoller;
    // The client's place in the pool, taken at its first parking and kept
    // for its life; only the thread that parks it reads or writes these.
    std::shared_ptr<void> _pool;
    uint32_t _place = 0;
    // Whether the descriptor is in the set already, and what it waits for.
    bool _inSet = false;
    uint32_t _watching = 0;
  };

  struct Options {
    size_t maxThreads = 64;
    // 0: one for every two cores (at most 16), and no more than one per 8
    // threads of the bound.
    size_t shards = 0;
    std::chrono::milliseconds idleThreadLinger{2000};
    std::function<void()> drained;
  };

  // A running pool, whose threads come with its first clients; nullptr when
  // its readiness sets cannot be made.
  [[nodiscard]] static std::shared_ptr<QNConnectionPoller> create(const Options& options);
  ~QNConnectionPoller();
  QNConnectionPoller(const QNConnectionPoller&) = delete;
  QNConnectionPoller& operator=(const QNConnectionPoller&) = delete;

  // Parks `client`, whose connection is `fd`, until it shows `wait` or until
  // `deadline` (QNSysCalls::kNoDeadline: none). False when it cannot be parked
  // (the pool has stopped, or the system refuses, also a thread for its
  // shard): the caller still owns it and ends the connection.
  [[nodiscard]] bool park(int fd, const std::shared_ptr<Client>& client, Wait wait,
                          std::chrono::steady_clock::time_point deadline);
  // Takes back `client`, parked with Wait::Elsewhere: the caller then has it
  // as a resumed client's thread does. False when it is not parked so (not
  // yet, or its deadline has resumed it, or the pool has let it go).
  [[nodiscard]] static bool takeBack(const std::shared_ptr<Client>& client);
  // Has a thread of `client`'s pool resume it as ready soon: its caller has
  // it (from takeBack()) and must not serve it on its own thread. False when
  // the pool has stopped or the client never parked: the caller still has it.
  [[nodiscard]] static bool resumeSoon(const std::shared_ptr<Client>& client);
  // Called by a client's resume() before it waits for something other than
  // its connection (a call relayed to another program): the pool's other
  // connections are served by other threads meanwhile. Nothing on a thread
  // that is not resuming a client of a pool.
  static void aboutToBlock();

  // Ends the pool: parked connections are let go, threads without work leave
  // before it returns, and each thread at work leaves when its work has
  // returned (a pool thread that stops its own pool does not wait for the
  // others). Only the first call has an effect.
  void stop();

  // Threads of the pool, and connections parked, right now (tests, benchmarks).
  [[nodiscard]] size_t threadCount() const;
  [[nodiscard]] size_t parkedCount() const;

 private:
  struct State;
  QNConnectionPoller(std::vector<std::shared_ptr<State>> shards, std::shared_ptr<void> budget);
  const std::vector<std::shared_ptr<State>> _shards;
  // What the shards share; also the pool's identity.
  const std::shared_ptr<void> _budget;
  std::atomic<size_t> _nextShard{0};
};
