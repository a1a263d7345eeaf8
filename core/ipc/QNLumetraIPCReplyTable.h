// QNLumetraIPCReplyTable: the requests that wait for their replies, by message
// id, and the hand-over of each reply to its own waiting caller.
//
// A sender adds its request (add) before the frame can reach the peer, waits
// (wait) and is woken by exactly one of: its reply (deliver, on the receive
// thread of the connection the request went out on, which wakes this one
// caller directly and nobody else), the end of that connection (endConnection),
// the end of the table (close), or its deadline; then it withdraws its record
// if nobody took it out yet. Each waiting request has a condition of its own,
// so a reply wakes its caller and no other thread.
//
// A request added with a handler has no waiting caller: the thread that
// delivers its reply, or ends its connection or the table, runs the handler
// instead of waking anybody, and its sender withdraws it when the answer is no
// longer wanted (its own deadline).
//
// Thread-safe. Lock order: the table's lock, then a record's lock; a record's
// condition is signalled, and a handler run, after both are released, so the
// woken caller never blocks at once on a lock its waker still holds.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "QNThreadAnnotations.h"

class QNLumetraIPCReplyTable {
 public:
  // One waiting request; the sender holds it from add() to its withdrawal.
  class Waiter;
  // What becomes of the reply to a request nobody waits for: its content, or
  // none when its connection or the table ended first.
  using Handler = std::function<void(std::optional<nlohmann::json>)>;

  QNLumetraIPCReplyTable();
  ~QNLumetraIPCReplyTable();
  QNLumetraIPCReplyTable(const QNLumetraIPCReplyTable&) = delete;
  QNLumetraIPCReplyTable& operator=(const QNLumetraIPCReplyTable&) = delete;

  // Registers the request `id` sent on connection `socket`, to be waited for
  // or, with `handler`, handed to it exactly once unless withdrawn first. A
  // request already waiting under the same id (numbers wrap) is replaced: the
  // newer one is the one its peer can answer (the older one's handler gets
  // none). Nothing once the table is closed.
  [[nodiscard]] std::shared_ptr<Waiter> add(const std::string& id, int socket, Handler handler = {})
      EXCLUDES(_lock);
  // Whether a request `id` sent on `socket` waits, so that a reply for nobody
  // need not be decoded.
  [[nodiscard]] bool isWaiting(const std::string& id, int socket) const EXCLUDES(_lock);
  // Hands `content` to the request `id` if it went out on `socket` (another
  // connection must not answer it under a guessed number) and wakes its
  // caller. False when no such request waits.
  bool deliver(const std::string& id, int socket, nlohmann::json&& content) EXCLUDES(_lock);
  // Waits until the reply comes, the connection ends, the table closes or
  // `deadline` passes, then withdraws the request. The reply's content, or none.
  [[nodiscard]] std::optional<nlohmann::json> wait(const std::shared_ptr<Waiter>& waiter,
                                                   std::chrono::steady_clock::time_point deadline)
      EXCLUDES(_lock);
  // Withdraws a request that will not be waited for (its frame did not go
  // out, or its answer is no longer wanted). True when it was still waiting:
  // then its handler is never run.
  bool withdraw(const std::shared_ptr<Waiter>& waiter) EXCLUDES(_lock);
  // Wakes every request sent on `socket`: they get none.
  void endConnection(int socket) EXCLUDES(_lock);
  // Wakes every request (they get none) and takes no more.
  void close() EXCLUDES(_lock);
  [[nodiscard]] std::size_t size() const EXCLUDES(_lock);

 private:
  bool erase(const std::shared_ptr<Waiter>& waiter) REQUIRES(_lock);
  // Wakes or hands none to each of `ended`, taken out of the table.
  static void endAll(std::vector<std::shared_ptr<Waiter>>& ended) EXCLUDES(_lock);

  mutable QNMutex _lock;
  std::map<std::string, std::shared_ptr<Waiter>, std::less<>> _waiting GUARDED_BY(_lock);
  bool _closed GUARDED_BY(_lock) = false;
};
