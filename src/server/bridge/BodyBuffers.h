#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace pexolin {

// Spare memory for request bodies. Fresh pages cost the kernel a fault each,
// which on a virtual till comes to several milliseconds per megabyte, more
// than reading and decoding the body; a body that arrives in a buffer an
// earlier request left behind costs neither. The pool is bounded and lets go
// of buffers it has not lent out for a while.
class BodyBuffers {
public:
    BodyBuffers(std::size_t maxBytes, std::chrono::seconds keepFor);

    // The buffers every connection of the process shares.
    static BodyBuffers& process();

    // An empty string whose capacity is at least `capacity`, or an empty one
    // without memory when no spare buffer is large enough.
    std::string take(std::size_t capacity);
    // Keeps `buffer`'s memory for later when it is large enough to be worth
    // keeping and the pool has room; frees it otherwise.
    void give(std::string buffer);
    // Frees buffers that have not been lent out for keepFor.
    void trim();

    std::size_t heldBytes() const;

private:
    struct Spare {
        std::string buffer;
        std::chrono::steady_clock::time_point since;
    };
    void trimLocked(std::chrono::steady_clock::time_point now);

    std::size_t const m_maxBytes;
    std::chrono::seconds const m_keepFor;
    mutable std::mutex m_mutex;
    std::vector<Spare> m_spares;
    std::size_t m_held { 0 };
};

}
