#pragma once

// What the tests compare with, kept in the repository: reference pictures of
// drawings and the bridge's recorded replies. When one changes on purpose, run
// the tests once with PEXOLIN_UPDATE_REFERENCES=1: each such test then writes
// what it produced over its reference, and `git diff` shows what changed, to
// look at before committing.

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <span>
#include <string>

namespace pexolin::test {

inline bool updatingReferences()
{
    char const* value = std::getenv("PEXOLIN_UPDATE_REFERENCES");
    return value && *value && std::string(value) != "0";
}

// Writes `bytes` over the reference picture at `path` when updating. A write
// that fails shows as the comparison that follows.
inline void updateReference(std::string const& path, std::span<std::uint8_t const> bytes)
{
    if (updatingReferences())
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}
