#pragma once

// Pictures the tests compare drawings with, kept in the repository. When a
// drawing changes on purpose, run the tests once with PEXOLIN_UPDATE_PICTURES=1:
// each such test then writes what it drew over its reference before comparing,
// and `git diff` shows which pictures changed, to look at before committing.

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <span>
#include <string>

namespace pexolin::test {

inline bool updatingReferencePictures()
{
    char const* value = std::getenv("PEXOLIN_UPDATE_PICTURES");
    return value && *value && std::string(value) != "0";
}

// Writes `bytes` over the reference picture at `path` when updating. A write
// that fails shows as the comparison that follows.
inline void updateReferencePicture(std::string const& path, std::span<std::uint8_t const> bytes)
{
    if (updatingReferencePictures())
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}
