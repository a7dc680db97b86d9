/*
 * Keeps large string buffers after use and lends them out again, bounded by total capacity and by
 * age. Spares stand in the order they were given back, so the oldest is at the front. One mutex
 * guards the list and the running total, which must change together. Expired spares go only when
 * take, give or trim is called; no timer runs.
 */
#include "BodyBuffers.h"

#include <algorithm>

namespace pexolin {

namespace {

// Small bodies fit in memory the allocator keeps anyway.
constexpr std::size_t smallestKept = 256 * 1024;

}

BodyBuffers::BodyBuffers(std::size_t maxBytes, std::chrono::seconds keepFor)
    : m_maxBytes(maxBytes)
    , m_keepFor(keepFor)
{
}

BodyBuffers& BodyBuffers::process()
{
    // Room for one body at the size limit, or a few ticket-sized ones.
    static BodyBuffers buffers(80ull * 1024 * 1024, std::chrono::seconds(10));
    return buffers;
}

std::string BodyBuffers::take(std::size_t capacity)
{
    std::lock_guard lock(m_mutex);
    trimLocked(std::chrono::steady_clock::now());
    auto best = m_spares.end();
    for (auto it = m_spares.begin(); it != m_spares.end(); ++it) {
        // The smallest spare that fits is chosen, leaving larger ones for larger bodies.
        if (it->buffer.capacity() >= capacity && (best == m_spares.end() || it->buffer.capacity() < best->buffer.capacity()))
            best = it;
    }
    if (best == m_spares.end())
        return {};
    std::string buffer = std::move(best->buffer);
    m_held -= buffer.capacity();
    m_spares.erase(best);
    buffer.clear();
    return buffer;
}

void BodyBuffers::give(std::string buffer)
{
    std::size_t const capacity = buffer.capacity();
    // A buffer above the maximum is refused here, so the loop below can always make room by
    // emptying the list.
    if (capacity < smallestKept || capacity > m_maxBytes)
        return;
    std::lock_guard lock(m_mutex);
    auto const now = std::chrono::steady_clock::now();
    trimLocked(now);
    // Room is made by letting the oldest go.
    while (!m_spares.empty() && m_held + capacity > m_maxBytes) {
        // With a maximum of 80 MB and two 30 MB spares, a 40 MB buffer pushes out one: 30 + 40
        // fits.
        m_held -= m_spares.front().buffer.capacity();
        m_spares.erase(m_spares.begin());
    }
    m_held += capacity;
    m_spares.push_back({ std::move(buffer), now });
}

void BodyBuffers::trim()
{
    std::lock_guard lock(m_mutex);
    trimLocked(std::chrono::steady_clock::now());
}

std::size_t BodyBuffers::heldBytes() const
{
    std::lock_guard lock(m_mutex);
    return m_held;
}

// The caller must already hold m_mutex.
void BodyBuffers::trimLocked(std::chrono::steady_clock::time_point now)
{
    std::erase_if(m_spares, [&](Spare const& spare) {
        if (now - spare.since < m_keepFor)
            return false;
        m_held -= spare.buffer.capacity();
        return true;
    });
}

}
