/*
 * Limits how much memory pictures hold at once and how many are being decoded. Callers get a
 * Reservation that counts against shared totals guarded by one mutex; its destructor gives the
 * share back and wakes those waiting. Waiting for room is bounded by a time limit, after which the
 * request fails.
 */
#include "PictureBudget.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace pexolin {

namespace {

std::string megabytes(std::size_t bytes)
{
    // Rounds up, so a request one byte over a whole number of MiB shows as the next one and not as
    // equal to the limit it exceeded.
    return std::to_string((bytes + (1u << 20) - 1) >> 20) + " MiB";
}

}

// At least one decoder is allowed, since with zero every reserve would wait its full time and
// fail.
PictureBudget::PictureBudget(std::size_t total, unsigned decoders, std::chrono::milliseconds longestWait)
    : m_total(total)
    , m_decoders(std::max(1u, decoders))
    , m_longestWait(longestWait)
{
}

PictureBudget& PictureBudget::process()
{
    // hardware_concurrency may return 0 when the count is unknown; the lower bound of two covers
    // that.
    static PictureBudget budget(1024ull * 1024 * 1024, std::max(2u, std::thread::hardware_concurrency()), std::chrono::minutes(1));
    return budget;
}

std::expected<void, Failure> PictureBudget::take(std::size_t extra, std::unique_lock<std::mutex>& lock, bool newDecoder)
{
    // The caller holds the lock. wait_for drops it while sleeping and holds it again whenever this
    // test runs, so the totals cannot change between the test and the additions below.
    auto const fits = [&] { return m_inUse + extra <= m_total && (!newDecoder || m_active < m_decoders); };
    if (!m_released.wait_for(lock, m_longestWait, fits))
        return std::unexpected(Failure("other pictures held the decoding memory for too long"));
    m_inUse += extra;
    if (newDecoder)
        ++m_active;
    return {};
}

std::expected<PictureBudget::Reservation, Failure> PictureBudget::reserve(std::size_t bytes)
{
    if (bytes > perPicture)
        return std::unexpected(Failure("the picture needs " + megabytes(bytes) + ", more than the " + megabytes(perPicture) + " allowed"));
    std::unique_lock lock(m_mutex);
    if (auto taken = take(bytes, lock, true); !taken)
        return std::unexpected(std::move(taken.error()));
    return Reservation(this, bytes, true);
}

// Never waits for room, and takes no decoder slot: the memory is counted but decoding by others is
// not held up.
std::optional<PictureBudget::Reservation> PictureBudget::tryKeep(std::size_t bytes)
{
    {
        std::lock_guard lock(m_mutex);
        if (bytes > perPicture || m_inUse + bytes > m_total)
            return std::nullopt;
        m_inUse += bytes;
    }
    return Reservation(this, bytes, false);
}

std::size_t PictureBudget::inUse() const
{
    std::lock_guard lock(m_mutex);
    return m_inUse;
}

std::expected<void, Failure> PictureBudget::Reservation::growTo(std::size_t bytes)
{
    if (bytes <= m_bytes)
        return {};
    if (bytes > perPicture)
        return std::unexpected(Failure("the picture needs " + megabytes(bytes) + ", more than the " + megabytes(perPicture) + " allowed"));
    std::unique_lock lock(m_budget->m_mutex);
    // Asks for the difference alone, as the old bytes are still counted. On failure the
    // reservation keeps its former size.
    if (auto taken = m_budget->take(bytes - m_bytes, lock, false); !taken)
        return taken;
    m_bytes = bytes;
    return {};
}

void PictureBudget::Reservation::release() noexcept
{
    if (!m_budget)
        return;
    {
        std::lock_guard lock(m_budget->m_mutex);
        m_budget->m_inUse -= m_bytes;
        if (m_decoder)
            --m_budget->m_active;
    }
    // Wakes all waiters because they need different amounts: a single wake-up could go to one that
    // still does not fit.
    m_budget->m_released.notify_all();
    // A null budget marks the reservation as empty, so a second release, or the destructor after a
    // move, does nothing.
    m_budget = nullptr;
    m_bytes = 0;
}

PictureBudget::Reservation::Reservation(Reservation&& other) noexcept
    : m_budget(std::exchange(other.m_budget, nullptr))
    , m_bytes(std::exchange(other.m_bytes, 0))
    , m_decoder(other.m_decoder)
{
}

PictureBudget::Reservation& PictureBudget::Reservation::operator=(Reservation&& other) noexcept
{
    if (this != &other) {
        // The share held so far is returned first; overwriting it would leave its bytes counted
        // forever.
        release();
        m_budget = std::exchange(other.m_budget, nullptr);
        m_bytes = std::exchange(other.m_bytes, 0);
        m_decoder = other.m_decoder;
    }
    return *this;
}

PictureBudget::Reservation::~Reservation()
{
    release();
}

}
