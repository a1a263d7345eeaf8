// Tuning of the process heap, which only the allocator of each system knows
// how to do (core/system/<system>/).
#pragma once

namespace QNHeap {

// Serves every thread from one shared heap arena instead of one per thread,
// so that memory a finished thread freed is not kept in an arena of its own.
// Call before the second thread starts; a system whose allocator has no such
// setting does nothing.
void shareOneArena();

// Hands pages the heap holds free back to the system. A burst of connections
// spreads the heap, and what they free below the chunks that stay (another
// thread's allocator cache, a cached stack's thread data) stays resident
// otherwise: the allocator returns only the top of its heap by itself.
// Thread-safe; a call while another is under way does nothing.
void releaseFreedMemory();

}  // namespace QNHeap
