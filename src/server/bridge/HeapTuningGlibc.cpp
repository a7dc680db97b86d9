#include "HeapTuning.h"

#include <malloc.h>

namespace pexolin {

void keepFreedBlocksForReuse()
{
    // Blocks up to 32 MiB come from the heap rather than from fresh mappings.
    ::mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    ::mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
}

void trimFreeMemory()
{
    ::malloc_trim(0);
}

}
