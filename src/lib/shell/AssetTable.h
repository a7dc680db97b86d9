#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pexolin {

// How a file of the page is carried: Brotli-compressed (Linux), or as it is
// (Windows, where the build has no Brotli).
enum class AssetEncoding { Brotli, Stored };

// One file of the page as carried in the executable, with its uncompressed
// size and the content type it is served with.
struct EmbeddedAsset {
    std::string_view path;
    std::string_view mimeType;
    std::span<std::uint8_t const> compressed;
    std::size_t size;
    AssetEncoding encoding { AssetEncoding::Brotli };
};

// The page built by the web build, generated into the executable at build time
// (one table per executable variant), sorted by path.
std::span<EmbeddedAsset const> embeddedAssets();

struct Asset {
    std::string_view mimeType;
    std::vector<std::uint8_t> bytes;
};

enum class AssetErrorKind {
    NotFound,
    Damaged,
};

struct AssetError {
    AssetErrorKind kind;
    std::string message;
};

// Read-only view of an asset table keyed by absolute path ("/index.html").
// Thread-safe: lookups only read the static table.
class AssetTable {
public:
    explicit AssetTable(std::span<EmbeddedAsset const> assets);

    // The decompressed file. NotFound for a path that is not in the table (no
    // fallback to index.html: the page has no client-side routes), Damaged when
    // the stored bytes do not decompress to the recorded size.
    std::expected<Asset, AssetError> get(std::string_view path) const;

    std::size_t size() const { return m_assets.size(); }

private:
    std::vector<EmbeddedAsset> m_assets;
};

}
