#pragma once

#include "HttpCaching.h"
#include "Picture.h"
#include "PictureBudget.h"
#include "Sha256.h"

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

namespace pexolin {

// How an image source turns decoded pixels into the printed picture: the same
// bytes give different pictures by url and by base64.
enum class PictureRecipe : std::uint8_t {
    LoweredColours = 1,
    BlackAndWhite = 2,
};

using SharedPicture = std::shared_ptr<Picture const>;

// Printed-size pictures kept between requests, so a picture printed on every
// ticket is decoded once: by the SHA-256 of the bytes they were made from and
// their recipe (a crafted picture cannot pass for another), and by the
// address they were downloaded from with the response that may be reused
// (HttpCaching.h). Least recently used out first; every kept picture is
// counted in the picture budget, and one that does not fit now is simply not
// kept. Thread-safe.
class PictureCache {
public:
    struct Bounds {
        // All kept pictures and responses together.
        std::size_t totalBytes { 16u << 20 };
        // Inputs beyond this are not hashed: decoding them costs far more
        // than a logo's, and hashing them would slow every first print.
        std::size_t largestInput { 1u << 20 };
        // A ticket picture is at most 144 dots wide; only the very tall ones
        // are larger than this.
        std::size_t largestPicture { 1u << 20 };
    };

    explicit PictureCache(Bounds bounds, PictureBudget& budget = PictureBudget::process());

    // The one the print and preview routes share.
    static PictureCache& process();

    struct PictureKey {
        Sha256Digest digest;
        PictureRecipe recipe;
    };
    // The key of a picture made from `input` by `recipe`; empty when the input
    // is too large to keep its picture.
    std::optional<PictureKey> keyFor(PictureRecipe recipe, std::span<std::uint8_t const> input) const;

    SharedPicture find(PictureKey const& key);
    void keep(PictureKey const& key, SharedPicture picture);

    struct Download {
        StoredResponse response;
        SharedPicture picture;
    };
    std::optional<Download> findDownload(std::string const& url);
    void keepDownload(std::string const& url, Download download);
    void forgetDownload(std::string const& url);

    // The bytes counted for what is kept now (pictures and responses).
    std::size_t keptBytes() const;

private:
    struct Entry {
        std::string key;
        SharedPicture picture;
        std::optional<StoredResponse> response;
        PictureBudget::Reservation counted;
    };

    void insert(std::string key, SharedPicture picture, std::optional<StoredResponse> response);
    Entry* lookUp(std::string const& key);
    void erase(std::string const& key);

    Bounds const m_bounds;
    PictureBudget& m_budget;
    mutable std::mutex m_mutex;
    std::list<Entry> m_entries; // most recently used first
    std::unordered_map<std::string, std::list<Entry>::iterator> m_index;
    std::size_t m_bytes { 0 };
};

}
