#pragma once

// Making a ticket's picture once: shared by the picture sources (inline
// base64 and downloads), which differ in where the bytes come from.

#include "Failure.h"
#include "PictureCache.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>

namespace pexolin {

inline std::span<std::uint8_t const> bytesOf(std::string_view text)
{
    return { reinterpret_cast<std::uint8_t const*>(text.data()), text.size() };
}

// The picture `recipe` makes of `input`, from the cache when it was made
// before. `decode` turns the input into the picture or the failure to report.
template<typename Decode>
std::expected<SharedPicture, Failure> madePicture(PictureCache* cache, PictureRecipe recipe, std::string_view input, Decode&& decode)
{
    auto const key = cache ? cache->keyFor(recipe, bytesOf(input)) : std::nullopt;
    if (key) {
        if (auto kept = cache->find(*key))
            return kept;
    }
    std::expected<Picture, Failure> made = decode();
    if (!made)
        return std::unexpected(std::move(made.error()));
    auto picture = std::make_shared<Picture const>(std::move(*made));
    if (key)
        cache->keep(*key, picture);
    return picture;
}

}
