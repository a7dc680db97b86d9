/*
 * Keeps a path-sorted copy of the entries, finds one by binary search and returns its content as a
 * fresh buffer. Only the entries are copied, so the paths and bytes they view must outlive the
 * table.
 */
#include "AssetTable.h"

#include "Brotli.h"

#include <algorithm>

namespace pexolin {

AssetTable::AssetTable(std::span<EmbeddedAsset const> assets)
    : m_assets(assets.begin(), assets.end())
{
    std::ranges::sort(m_assets, {}, &EmbeddedAsset::path);
}

std::expected<Asset, AssetError> AssetTable::get(std::string_view path) const
{
    // This finds the first path not less than the one asked for, which may be a different one,
    // hence the equality test.
    auto it = std::ranges::lower_bound(m_assets, path, {}, &EmbeddedAsset::path);
    if (it == m_assets.end() || it->path != path)
        return std::unexpected(AssetError { AssetErrorKind::NotFound, "asset not found: " + std::string(path) });
    if (it->encoding == AssetEncoding::Stored) {
        if (it->compressed.size() != it->size)
            return std::unexpected(AssetError { AssetErrorKind::Damaged, std::string(path) + ": stored size does not match" });
        return Asset { it->mimeType, std::vector<std::uint8_t>(it->compressed.begin(), it->compressed.end()) };
    }
    auto bytes = brotliDecompress(it->compressed, it->size);
    if (!bytes)
        return std::unexpected(AssetError { AssetErrorKind::Damaged, std::string(path) + ": " + bytes.error().message });
    return Asset { it->mimeType, std::move(*bytes) };
}

}
