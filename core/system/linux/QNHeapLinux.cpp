#include <malloc.h>

#include "QNHeap.h"

// NOLINTNEXTLINE(concurrency-mt-unsafe): main calls it before any thread starts
void QNHeap::shareOneArena() { (void)mallopt(M_ARENA_MAX, 1); }

void QNHeap::releaseFreedMemory() { (void)malloc_trim(0); }
