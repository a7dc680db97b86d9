#pragma once

// The tests' one name for a run of bytes: what a sink is sent, a printer
// answers or a descriptor holds.

#include <cstdint>
#include <vector>

namespace pexolin::test {

using ByteVector = std::vector<std::uint8_t>;

}
