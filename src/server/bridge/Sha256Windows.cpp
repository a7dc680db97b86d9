#include "Sha256.h"

#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <cstdlib>

namespace pexolin {

Sha256Digest sha256(std::span<std::span<std::uint8_t const> const> parts)
{
    Sha256Digest digest {};
    // One provider for the process: CNG lets every thread hash with it.
    static BCRYPT_ALG_HANDLE const algorithm = [] {
        BCRYPT_ALG_HANDLE opened = nullptr;
        return BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&opened, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) ? opened : nullptr;
    }();
    BCRYPT_HASH_HANDLE hash = nullptr;
    bool done = algorithm && BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0));
    for (auto part : parts) {
        // CNG takes at most a ULONG at a time.
        for (std::size_t offset = 0; done && offset < part.size();) {
            ULONG const chunk = static_cast<ULONG>(std::min<std::size_t>(part.size() - offset, 1u << 30));
            done = BCRYPT_SUCCESS(BCryptHashData(hash, const_cast<PUCHAR>(part.data() + offset), chunk, 0));
            offset += chunk;
        }
    }
    done = done && BCRYPT_SUCCESS(BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0));
    if (hash)
        BCryptDestroyHash(hash);
    // Only allocation can fail here, and a digest that is not the bytes' own
    // could let one picture stand for another.
    if (!done)
        std::abort();
    return digest;
}

}
