#include "HeapTuning.h"

#include <malloc.h>

namespace pexolin {

void keepFreedBlocksForReuse()
{
    // Blocks up to 32 MiB come from the heap rather than from fresh mappings.
    ::mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    ::mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
    // One heap for every thread. Left alone, glibc gives threads heaps of
    // their own, up to eight per core, and malloc_trim() hands back only the
    // free blocks inside those, never the free memory at their ends, which the
    // trim threshold above lets reach 64 MiB each: after a burst of pictures,
    // heaps that pool threads had used kept megabytes that no trim returned.
    // The main heap is trimmed whole; small blocks come from each thread's
    // own cache without taking its lock.
    ::mallopt(M_ARENA_MAX, 1);
}

void trimFreeMemory()
{
    ::malloc_trim(0);
}

}
