#pragma once

#include "Failure.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <mutex>
#include <optional>
#include <string>

namespace pexolin {

// Memory for decoding pictures, counted before it is allocated. One picture
// may need at most perPicture at any step; all pictures decoding at once in
// the process share `total`, and at most `decoders` decode at once, so a burst
// of picture bombs waits its turn instead of exhausting the machine.
class PictureBudget {
public:
    static constexpr std::size_t perPicture = 512ull * 1024 * 1024;

    PictureBudget(std::size_t total, unsigned decoders, std::chrono::milliseconds longestWait);

    // The budget every ticket picture of the process is decoded within:
    // 1 GiB, one decoder per processor (at least 2), and a minute of waiting.
    static PictureBudget& process();

    class Reservation {
    public:
        Reservation() = default;
        Reservation(Reservation&& other) noexcept;
        Reservation& operator=(Reservation&& other) noexcept;
        ~Reservation();

        std::size_t bytes() const { return m_bytes; }
        // Grows the reservation to `bytes` in all; fails, keeping the old
        // reservation, when that is more than one picture may take or than the
        // budget can give within the wait.
        std::expected<void, Failure> growTo(std::size_t bytes);

    private:
        friend class PictureBudget;
        Reservation(PictureBudget* budget, std::size_t bytes, bool decoder)
            : m_budget(budget)
            , m_bytes(bytes)
            , m_decoder(decoder)
        {
        }
        void release() noexcept;

        PictureBudget* m_budget { nullptr };
        std::size_t m_bytes { 0 };
        bool m_decoder { true };
    };

    // Takes a decoder slot and `bytes`. Fails with a text saying why when a
    // picture would need more than perPicture or the wait runs out.
    std::expected<Reservation, Failure> reserve(std::size_t bytes);

    // Counts `bytes` of decoded pictures kept after their decoding (no
    // decoder slot), only if they fit now: keeping a picture is never worth
    // waiting for, nor holding memory a decoder waits for.
    std::optional<Reservation> tryKeep(std::size_t bytes);

    std::size_t inUse() const;

private:
    std::expected<void, Failure> take(std::size_t extra, std::unique_lock<std::mutex>& lock, bool newDecoder);

    std::size_t const m_total;
    unsigned const m_decoders;
    std::chrono::milliseconds const m_longestWait;
    mutable std::mutex m_mutex;
    std::condition_variable m_released;
    std::size_t m_inUse { 0 };
    unsigned m_active { 0 };
};

}
