/*
 * Limits glibc's malloc to one arena, shared by all threads.
 */
#include <malloc.h>

#include "QNHeap.h"

void QNHeap::shareOneArena() { (void)mallopt(M_ARENA_MAX, 1); }
