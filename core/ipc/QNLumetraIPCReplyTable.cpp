/*
 * Settles each request once by taking its waiter out of the map under the table's lock: whichever
 * of a reply, a replacement, a connection's end, the close or a withdrawal gets there first wins,
 * and the others no longer find it. A waiter without a handler learns the outcome from its state,
 * written under both locks before the signal. Because wait() trusts the state and not the signal,
 * an outcome that arrives before the caller starts waiting is not lost.
 */
#include "QNLumetraIPCReplyTable.h"

#include <nlohmann/json.hpp>
#include <vector>

class QNLumetraIPCReplyTable::Waiter {
 public:
  Waiter(std::string id, int socket, Handler handler)
      : id(std::move(id)), socket(socket), handler(std::move(handler)) {}
  const std::string id;
  const int socket;  // the connection the request went out on
  // Run by whoever takes the request out of the table but its sender.
  const Handler handler;
  QNMutex lock;
  QNCondVar condition{lock};
  enum class State { Waiting, Replied, Ended };
  // Leaves Waiting at most once, by whoever takes the waiter out of the map. It stays Waiting
  // after a withdrawal and after a reply that went to a handler.
  State state GUARDED_BY(lock) = State::Waiting;
  std::optional<nlohmann::json> reply GUARDED_BY(lock);
};

QNLumetraIPCReplyTable::QNLumetraIPCReplyTable() = default;
QNLumetraIPCReplyTable::~QNLumetraIPCReplyTable() = default;

std::shared_ptr<QNLumetraIPCReplyTable::Waiter> QNLumetraIPCReplyTable::add(const std::string& id,
                                                                            int socket,
                                                                            Handler handler) {
  auto waiter = std::make_shared<Waiter>(id, socket, std::move(handler));
  std::vector<std::shared_ptr<Waiter>> replaced;
  {
    QNMutexLock lock(_lock);
    if (_closed) return nullptr;
    // For a new id this creates a null entry, which is filled before the lock is released, so the
    // other methods can follow the pointer unchecked.
    std::shared_ptr<Waiter>& entry = _waiting[id];
    if (entry) {
      QNMutexLock record(entry->lock);
      entry->state = Waiter::State::Ended;
      replaced.push_back(std::move(entry));
    }
    entry = waiter;
  }
  // Runs with no lock held, so the replaced request's handler may itself call into this table.
  endAll(replaced);
  return waiter;
}

bool QNLumetraIPCReplyTable::isWaiting(const std::string& id, int socket) const {
  QNMutexLock lock(_lock);
  const auto entry = _waiting.find(id);
  return entry != _waiting.end() && entry->second->socket == socket;
}

bool QNLumetraIPCReplyTable::deliver(const std::string& id, int socket, nlohmann::json&& content) {
  std::shared_ptr<Waiter> waiter;
  std::optional<nlohmann::json> handed;
  {
    QNMutexLock lock(_lock);
    const auto entry = _waiting.find(id);
    // A mismatch returns before `content` is moved from, and leaves the request waiting for its
    // own connection.
    if (entry == _waiting.end() || entry->second->socket != socket) return false;
    // Taken out here, so the answered caller has nothing left to withdraw.
    waiter = std::move(entry->second);
    _waiting.erase(entry);
    if (waiter->handler) {
      handed = std::move(content);
    } else {
      QNMutexLock record(waiter->lock);
      waiter->reply = std::move(content);
      waiter->state = Waiter::State::Replied;
    }
  }
  if (waiter->handler) {
    waiter->handler(std::move(handed));
  } else {
    waiter->condition.signal();
  }
  return true;
}

std::optional<nlohmann::json> QNLumetraIPCReplyTable::wait(
    const std::shared_ptr<Waiter>& waiter, std::chrono::steady_clock::time_point deadline) {
  {
    QNMutexLock record(waiter->lock);
    // Checking the state again after each wake-up sends a wake-up without an outcome back to
    // waiting, still against the same deadline.
    while (waiter->state == Waiter::State::Waiting) {
      if (!waiter->condition.waitUntil(waiter->lock, deadline)) break;
    }
    if (waiter->state == Waiter::State::Replied) return std::move(waiter->reply);
  }
  // The record's lock has to be released by now: withdraw() takes the table's lock, and deliver()
  // takes the two in the opposite order, so holding on could deadlock.
  withdraw(waiter);
  // A reply delivered between the wait's end and the withdrawal still counts.
  QNMutexLock record(waiter->lock);
  if (waiter->state == Waiter::State::Replied) return std::move(waiter->reply);
  return std::nullopt;
}

bool QNLumetraIPCReplyTable::erase(const std::shared_ptr<Waiter>& waiter) {
  // Only this waiter's own record: once numbering has wrapped, its id may
  // name a newer request by now.
  const auto entry = _waiting.find(waiter->id);
  if (entry == _waiting.end() || entry->second != waiter) return false;
  _waiting.erase(entry);
  return true;
}

bool QNLumetraIPCReplyTable::withdraw(const std::shared_ptr<Waiter>& waiter) {
  QNMutexLock lock(_lock);
  return erase(waiter);
}

void QNLumetraIPCReplyTable::endAll(std::vector<std::shared_ptr<Waiter>>& ended) {
  for (const auto& waiter : ended) {
    if (waiter->handler) {
      waiter->handler(std::nullopt);
    } else {
      waiter->condition.signal();
    }
  }
}

void QNLumetraIPCReplyTable::endConnection(int socket) {
  std::vector<std::shared_ptr<Waiter>> woken;
  {
    QNMutexLock lock(_lock);
    for (auto entry = _waiting.begin(); entry != _waiting.end();) {
      if (entry->second->socket != socket) {
        ++entry;
        continue;
      }
      {
        QNMutexLock record(entry->second->lock);
        entry->second->state = Waiter::State::Ended;
      }
      // The waiter must be moved out before the erase, which destroys the entry and yields the
      // next position.
      woken.push_back(std::move(entry->second));
      entry = _waiting.erase(entry);
    }
  }
  endAll(woken);
}

void QNLumetraIPCReplyTable::close() {
  std::vector<std::shared_ptr<Waiter>> woken;
  {
    QNMutexLock lock(_lock);
    // Set under the same lock as the sweep below, so a concurrent add() is either swept up or
    // refused.
    _closed = true;
    for (auto& [id, waiter] : _waiting) {
      QNMutexLock record(waiter->lock);
      waiter->state = Waiter::State::Ended;
      // Leaves a null pointer in the map until clear(); `woken` keeps the waiter alive, and with
      // it the mutex that `record` still holds.
      woken.push_back(std::move(waiter));
    }
    _waiting.clear();
  }
  endAll(woken);
}

std::size_t QNLumetraIPCReplyTable::size() const {
  QNMutexLock lock(_lock);
  return _waiting.size();
}
