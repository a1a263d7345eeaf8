// Tuning of the process heap, which only the allocator of each system knows
// how to do (core/<system>/).
#pragma once

namespace QNHeap {

// Serves every thread from one shared heap arena instead of one per thread,
// so that memory a finished thread freed is not kept in an arena of its own.
// Call before the second thread starts; a system whose allocator has no such
// setting does nothing.
void shareOneArena();

}  // namespace QNHeap
