/*
 * Keeps pictures in a list ordered by last use, with a map from key text to list position. Both
 * lookups go through lookUp(), which moves a hit to the front, and both ways of keeping go through
 * insert(), which evicts from the back. One mutex guards list, map and byte total, which must
 * change together; the private helpers lookUp() and erase() expect it to be held already.
 */
#include "PictureCache.h"

#include <array>

namespace pexolin {

namespace {

// The two kinds of key cannot meet: a picture key is one tag byte, the
// recipe and the digest; an address key starts with another tag.
constexpr char pictureTag = 'P';
constexpr char addressTag = 'U';

std::string pictureKeyText(PictureCache::PictureKey const& key)
{
    std::string text(1, pictureTag);
    text += static_cast<char>(key.recipe);
    text.append(reinterpret_cast<char const*>(key.digest.data()), key.digest.size());
    return text;
}

std::string addressKeyText(std::string const& url)
{
    return addressTag + url;
}

// What an entry is counted as: its pixels, its kept fields and a little for
// the bookkeeping around them.
std::size_t countedBytes(std::string const& key, SharedPicture const& picture, std::optional<StoredResponse> const& response)
{
    // Must run before the key and response are moved into an entry. A 34-byte key and 10000 bytes
    // of pixels without a response count as 256 + 34 + 10000 = 10290.
    std::size_t bytes = 256 + key.size() + (picture ? picture->pixels.size() : 0);
    if (response)
        for (auto const& header : response->headers)
            bytes += sizeof header + header.name.size() + header.value.size();
    return bytes;
}

}

PictureCache::PictureCache(Bounds bounds, PictureBudget& budget)
    : m_bounds(bounds)
    , m_budget(budget)
{
}

PictureCache& PictureCache::process()
{
    static PictureCache cache(Bounds {});
    return cache;
}

std::optional<PictureCache::PictureKey> PictureCache::keyFor(PictureRecipe recipe, std::span<std::uint8_t const> input) const
{
    // Needs no lock, as the bounds are const.
    if (input.size() > m_bounds.largestInput)
        return std::nullopt;
    std::array const parts { input };
    return PictureKey { sha256(parts), recipe };
}

SharedPicture PictureCache::find(PictureKey const& key)
{
    std::lock_guard lock(m_mutex);
    Entry* entry = lookUp(pictureKeyText(key));
    return entry ? entry->picture : nullptr;
}

void PictureCache::keep(PictureKey const& key, SharedPicture picture)
{
    insert(pictureKeyText(key), std::move(picture), std::nullopt);
}

std::optional<PictureCache::Download> PictureCache::findDownload(std::string const& url)
{
    std::lock_guard lock(m_mutex);
    Entry* entry = lookUp(addressKeyText(url));
    if (!entry || !entry->response)
        return std::nullopt;
    // The response is copied under the lock, so the caller's result outlives a later eviction; the
    // picture itself is shared.
    return Download { *entry->response, entry->picture };
}

void PictureCache::keepDownload(std::string const& url, Download download)
{
    insert(addressKeyText(url), std::move(download.picture), std::move(download.response));
}

void PictureCache::forgetDownload(std::string const& url)
{
    std::lock_guard lock(m_mutex);
    erase(addressKeyText(url));
}

std::size_t PictureCache::keptBytes() const
{
    std::lock_guard lock(m_mutex);
    return m_bytes;
}

PictureCache::Entry* PictureCache::lookUp(std::string const& key)
{
    auto found = m_index.find(key);
    if (found == m_index.end())
        return nullptr;
    // Splicing moves the node without invalidating its iterator, so the index stays right.
    m_entries.splice(m_entries.begin(), m_entries, found->second);
    return &*found->second;
}

void PictureCache::erase(std::string const& key)
{
    auto found = m_index.find(key);
    if (found == m_index.end())
        return;
    // The count and the list node are reached through `found`, so the index entry goes last.
    m_bytes -= found->second->counted.bytes();
    m_entries.erase(found->second);
    m_index.erase(found);
}

void PictureCache::insert(std::string key, SharedPicture picture, std::optional<StoredResponse> response)
{
    if (!picture || picture->pixels.size() > m_bounds.largestPicture)
        return;
    std::size_t const bytes = countedBytes(key, picture, response);
    // An entry larger than the whole bound is turned away before anything is evicted for it.
    if (bytes > m_bounds.totalBytes)
        return;
    std::list<Entry> evicted; // freed outside the lock
    std::lock_guard lock(m_mutex);
    // Replacing a key removes its old entry first, so its bytes are not counted twice and the
    // emplace below finds the key free.
    erase(key);
    while (!m_entries.empty() && m_bytes + bytes > m_bounds.totalBytes) {
        m_bytes -= m_entries.back().counted.bytes();
        // The key lives in the entry, so the index is cleared before the node leaves the list.
        m_index.erase(m_entries.back().key);
        evicted.splice(evicted.begin(), m_entries, std::prev(m_entries.end()));
    }
    auto counted = m_budget.tryKeep(bytes);
    if (!counted)
        return;
    m_entries.push_front(Entry { std::move(key), std::move(picture), std::move(response), std::move(*counted) });
    // `key` has been moved from by now, so the index copies it from the stored entry.
    m_index.emplace(m_entries.front().key, m_entries.begin());
    m_bytes += bytes;
}

}
