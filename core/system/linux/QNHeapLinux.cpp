#include <malloc.h>

#include <mutex>

#include "QNHeap.h"

// NOLINTNEXTLINE(concurrency-mt-unsafe): main calls it before any thread starts
void QNHeap::shareOneArena() { (void)mallopt(M_ARENA_MAX, 1); }

void QNHeap::releaseFreedMemory() {
  // One at a time, and a call that finds another under way leaves the work
  // to it. Two first calls at once would also both set the allocator up
  // (it does so without a lock when nothing has used it yet, as under a
  // sanitizer's own allocator), and the second thread to end then trips the
  // allocator's count of threads attached to its arena.
  static std::mutex trimming;
  const std::unique_lock<std::mutex> only(trimming, std::try_to_lock);
  if (only.owns_lock()) (void)malloc_trim(0);
}
