#include "Brotli.h"

namespace pexolin {

// Builds without libbrotli carry the page stored as it is (StoreAssets.cmake),
// so a Brotli entry there can only be a table built for another system.
std::expected<std::vector<std::uint8_t>, Failure> brotliDecompress(std::span<std::uint8_t const>, std::size_t)
{
    return std::unexpected(Failure("brotli: this build carries no Brotli decoder"));
}

}
