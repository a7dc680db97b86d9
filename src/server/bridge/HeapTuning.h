#pragma once

namespace pexolin {

// Requests carry pictures of many megabytes. Where the C library allows it,
// freed blocks stay in the heap for the next request (fresh pages cost a fault
// each: on a virtual till, several milliseconds per megabyte, more than
// decoding a picture), and trimFreeMemory() hands them back to the system once
// the bridge has been quiet for a while. Both are tuning only: they never fail.
void keepFreedBlocksForReuse();
void trimFreeMemory();

}
