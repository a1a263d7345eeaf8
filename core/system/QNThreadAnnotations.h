// Lock annotations checked by clang's -Wthread-safety, and a mutex, scoped lock
// and condition variable that carry them (libstdc++'s own types carry none, so
// GUARDED_BY on a std::mutex would check nothing).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#if defined(__clang__)
#define QN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QN_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) QN_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY QN_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) QN_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) QN_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) QN_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) QN_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) QN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) QN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) QN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) QN_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) QN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS QN_THREAD_ANNOTATION(no_thread_safety_analysis)

class QNCondVar;

// A plain mutex that the analysis knows about. Not recursive.
class CAPABILITY("mutex") QNMutex {
 public:
  QNMutex() = default;
  QNMutex(const QNMutex&) = delete;
  QNMutex& operator=(const QNMutex&) = delete;

  void lock() ACQUIRE() { _mutex.lock(); }
  void unlock() RELEASE() { _mutex.unlock(); }
  bool tryLock() TRY_ACQUIRE(true) { return _mutex.try_lock(); }

 private:
  friend class QNCondVar;
  std::mutex _mutex;
};

// Holds a QNMutex for the lifetime of the scope.
class SCOPED_CAPABILITY QNMutexLock {
 public:
  explicit QNMutexLock(QNMutex& mutex) ACQUIRE(mutex) : _mutex(mutex) { _mutex.lock(); }
  ~QNMutexLock() RELEASE() { _mutex.unlock(); }
  QNMutexLock(const QNMutexLock&) = delete;
  QNMutexLock& operator=(const QNMutexLock&) = delete;

 private:
  QNMutex& _mutex;
};

// A condition variable bound to one QNMutex. Every wait names that mutex and
// requires it held, so the analysis checks each call (it cannot see which mutex
// a bound reference names); the binding catches a different mutex at run time.
class QNCondVar {
 public:
  explicit QNCondVar(QNMutex& mutex) : _mutex(mutex) {}
  QNCondVar(const QNCondVar&) = delete;
  QNCondVar& operator=(const QNCondVar&) = delete;

  void wait(QNMutex& mutex) REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(bound(mutex), std::adopt_lock);
    _cv.wait(lock);
    lock.release();
  }
  // Returns false when the deadline passed without a signal.
  bool waitUntil(QNMutex& mutex, std::chrono::steady_clock::time_point deadline) REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(bound(mutex), std::adopt_lock);
    const bool signalled = _cv.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return signalled;
  }
  void signal() { _cv.notify_one(); }
  void signalAll() { _cv.notify_all(); }

 private:
  std::mutex& bound(QNMutex& mutex) {
    // Waiting with another mutex than the signallers hold loses wake-ups.
    if (&mutex != &_mutex) std::abort();
    return _mutex._mutex;
  }

  QNMutex& _mutex;
  std::condition_variable _cv;
};
