#pragma once

#include "Failure.h"
#include "PrinterSink.h"
#include "RenderTicket.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace pexolin {

// The printers that stopped answering the status query asked before a
// ticket, each remembered for a while so that it does not make every ticket
// wait for an answer that never comes; once the time is up it is asked again,
// and one more job without an answer makes it silent again. One unanswered
// query proves nothing: a printer that serves one connection at a time
// leaves the query of a connection waiting behind another client unanswered
// until its turn. So a printer counts as silent only once `silentJobs` jobs
// in a row got no answer, and any answer (also one read late, while the
// connection closes) clears its count. A printer is named by how it is
// reached (networkPrinterKey and the others below). Bounded: with `capacity`
// printers remembered, the one that would be forgotten soonest makes room.
// Thread-safe: the print jobs of a whole bridge share one.
class SilentPrinters {
public:
    static constexpr std::chrono::minutes defaultMemory { 5 };
    static constexpr std::size_t defaultCapacity { 256 };
    // Three jobs: two tills sending at once leave one query waiting; it takes
    // a printer that stays silent through three whole jobs to stop asking.
    static constexpr unsigned defaultSilentJobs { 3 };

    explicit SilentPrinters(std::chrono::steady_clock::duration memory = defaultMemory, std::size_t capacity = defaultCapacity,
        unsigned silentJobs = defaultSilentJobs);

    // True while `printer` is remembered as silent.
    bool isSilent(std::string const& printer);
    // One more job in which `printer` did not answer.
    void rememberUnanswered(std::string const& printer);
    // The printer answered: every ticket asks it again.
    void forget(std::string const& printer);
    std::size_t size() const;
    unsigned silentJobs() const { return m_silentJobs; }
    // The jobs in a row `printer` has not answered, up to silentJobs().
    unsigned unansweredJobs(std::string const& printer) const;

private:
    using Clock = std::chrono::steady_clock;

    struct Unanswered {
        unsigned jobs {};
        Clock::time_point until;
    };

    mutable std::mutex m_mutex;
    std::unordered_map<std::string, Unanswered> m_unanswered;
    Clock::duration m_memory;
    std::size_t m_capacity;
    unsigned m_silentJobs;
};

// How a print job asks its printer before the ticket.
struct ReadinessCheck {
    // A ready printer answers in a few milliseconds; one that says nothing
    // for this long is taken as one that never answers.
    static constexpr std::chrono::milliseconds defaultAnswerTimeout { 500 };

    // Null when printers are not asked at all.
    std::shared_ptr<SilentPrinters> silentPrinters;
    std::chrono::milliseconds answerTimeout { defaultAnswerTimeout };

    // Asking, with a memory of its own and the default bounds.
    static ReadinessCheck standard() { return { std::make_shared<SilentPrinters>(), defaultAnswerTimeout }; }
};

std::string networkPrinterKey(std::string const& host, std::uint16_t port);
std::string usbPrinterKey(std::uint16_t vendorId, std::uint16_t productId);
std::string serialPrinterKey(std::string const& portName);

// Asks the printer behind `sink` whether it can print, sending nothing of the
// ticket: drops stale input, asks DLE EOT 1, and only when that reports the
// printer offline asks the cause (DLE EOT 2, 3, 4). Fails with "the printer
// reports: " + what it reported (reportedProblems). Succeeds when the printer
// is ready or its paper is near its end, and whenever it did not say it cannot
// print: a sink that cannot read, a printer remembered as silent, one that
// does not answer within the check's time (counted towards its silence), one
// whose answer is no status. A link that fails while asking fails with the
// transport's display text: the ticket never goes through a connection that
// failed. Blocking.
std::expected<void, Failure> checkReadiness(PrinterSink& sink, std::string const& printer, ReadinessCheck const& check);

// `render` preceded by checkReadiness on the sink it is given. A refused
// ticket is never rendered; its sink is released before returning. A printer
// that answered gets one more DLE EOT 1 at the ticket's flush, whose answer
// (read and dropped, past an echo of the ticket and automatic status blocks)
// confirms the ticket arrived and, over TCP, brings its acknowledgement at
// once. An answer the printer sends only once the job is done, while its
// connection closes, still clears its silence.
RenderTicket renderWhenReady(RenderTicket render, std::string printer, ReadinessCheck check);

}
