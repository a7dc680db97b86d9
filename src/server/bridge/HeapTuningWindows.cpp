#include "HeapTuning.h"

#include <malloc.h>

namespace pexolin {

// The Windows heap (low-fragmentation heap) keeps freed blocks for reuse by
// itself and has no threshold to set.
void keepFreedBlocksForReuse()
{
}

// Gives the heap's free, uncommitted tail back to the system.
void trimFreeMemory()
{
    ::_heapmin();
}

}
