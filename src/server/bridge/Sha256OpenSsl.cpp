#include "Sha256.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <memory>

namespace pexolin {

Sha256Digest sha256(std::span<std::span<std::uint8_t const> const> parts)
{
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    Sha256Digest digest {};
    unsigned length = 0;
    bool done = context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1;
    for (auto part : parts)
        done = done && EVP_DigestUpdate(context.get(), part.data(), part.size()) == 1;
    done = done && EVP_DigestFinal_ex(context.get(), digest.data(), &length) == 1 && length == digest.size();
    // Only allocation can fail here, and a digest that is not the bytes' own
    // could let one picture stand for another.
    if (!done)
        std::abort();
    return digest;
}

}
