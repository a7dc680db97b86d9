#include "PrinterReadiness.h"

#include "PrinterLink.h"
#include "PrinterStatus.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <utility>

namespace pexolin {

SilentPrinters::SilentPrinters(std::chrono::steady_clock::duration memory, std::size_t capacity, unsigned silentJobs)
    : m_memory(memory)
    , m_capacity(std::max<std::size_t>(capacity, 1))
    , m_silentJobs(std::max(silentJobs, 1u))
{
}

bool SilentPrinters::isSilent(std::string const& printer)
{
    std::lock_guard lock(m_mutex);
    auto const found = m_unanswered.find(printer);
    if (found == m_unanswered.end() || found->second.jobs < m_silentJobs)
        return false;
    auto const now = Clock::now();
    if (now < found->second.until)
        return true;
    // Asked again; a printer still silent needs only this one more job.
    found->second = { m_silentJobs - 1, now + m_memory };
    return false;
}

void SilentPrinters::rememberUnanswered(std::string const& printer)
{
    std::lock_guard lock(m_mutex);
    auto const now = Clock::now();
    if (m_unanswered.size() >= m_capacity && !m_unanswered.contains(printer)) {
        std::erase_if(m_unanswered, [&](auto const& entry) { return entry.second.until <= now; });
        if (m_unanswered.size() >= m_capacity)
            m_unanswered.erase(std::ranges::min_element(m_unanswered, {}, [](auto const& entry) { return entry.second.until; }));
    }
    auto& entry = m_unanswered[printer];
    // Silences too far apart are no run of silent jobs.
    if (entry.jobs < m_silentJobs && entry.until <= now)
        entry.jobs = 0;
    entry = { std::min(entry.jobs + 1, m_silentJobs), now + m_memory };
}

void SilentPrinters::forget(std::string const& printer)
{
    std::lock_guard lock(m_mutex);
    m_unanswered.erase(printer);
}

unsigned SilentPrinters::unansweredJobs(std::string const& printer) const
{
    std::lock_guard lock(m_mutex);
    auto const found = m_unanswered.find(printer);
    return found == m_unanswered.end() ? 0 : found->second.jobs;
}

std::size_t SilentPrinters::size() const
{
    std::lock_guard lock(m_mutex);
    return m_unanswered.size();
}

std::string networkPrinterKey(std::string const& host, std::uint16_t port)
{
    return "network " + host + " port " + std::to_string(port);
}

std::string usbPrinterKey(std::uint16_t vendorId, std::uint16_t productId)
{
    char text[16];
    std::snprintf(text, sizeof text, "%04x:%04x", vendorId, productId);
    return std::string("usb ") + text;
}

std::string serialPrinterKey(std::string const& portName)
{
    return "serial " + portName;
}

namespace {

// The sink seen as a link for the few bytes of the queries: each query leaves
// at once, since the printer is to answer it.
class SinkAsLink final : public PrinterLink {
public:
    explicit SinkAsLink(PrinterSink& sink)
        : m_sink(sink)
    {
    }

    std::expected<void, DeviceError> send(Bytes bytes) override
    {
        if (auto written = m_sink.write(bytes); !written)
            return written;
        return m_sink.flush();
    }

    std::expected<std::size_t, DeviceError> receive(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout) override
    {
        return m_sink.read(buffer, timeout);
    }

private:
    PrinterSink& m_sink;
};

enum class Answered {
    No,
    Yes,
};

// checkReadiness, and whether the printer answered at all. A transport
// failure fails the job: a send that failed has marked the connection to be
// reset, and a connection the printer broke carries no ticket either.
std::expected<Answered, Failure> askReadiness(PrinterSink& sink, std::string const& printer, ReadinessCheck const& check)
{
    if (!check.silentPrinters || !sink.canRead() || check.silentPrinters->isSilent(printer))
        return Answered::No;

    SinkAsLink link(sink);
    StatusExchange exchange(link);
    // A late answer to an earlier ticket's query would be taken for this one's.
    if (auto drained = exchange.drain(); !drained)
        return std::unexpected(Failure::from(drained.error()));

    auto const printerAnswer = exchange.ask(statusQueries[0], check.answerTimeout);
    if (!printerAnswer) {
        if (printerAnswer.error().reason == StatusQueryError::Reason::Transport)
            return std::unexpected(printerAnswer.error().failure);
        check.silentPrinters->rememberUnanswered(printer);
        return Answered::No;
    }
    check.silentPrinters->forget(printer);
    if (!reportsOffline(*printerAnswer))
        return Answered::Yes;

    // Offline: the causes say what the person at the till has to fix. A cause
    // that does not come counts as nothing reported; offline still stands.
    std::array<std::uint8_t, 4> answers { *printerAnswer, 0x12, 0x12, 0x12 };
    for (std::size_t i = 1; i < statusQueries.size(); ++i) {
        auto answer = exchange.ask(statusQueries[i], check.answerTimeout);
        if (!answer)
            break;
        answers[i] = *answer;
    }
    auto const problems = reportedProblems(decodePrinterStatus(answers));
    return std::unexpected(Failure("the printer reports: " + (problems.empty() ? std::string("offline") : problems)));
}

// Where the answer to the DLE EOT 1 that ends a ticket stands in what the
// printer sends back. A printer that echoes what it receives sends the
// ticket's bytes first, and among them bytes that look like answers; its
// answer is the status byte after the echo of 10 04 01. Automatic status
// blocks may come at any point and are skipped. Pure.
class ConfirmationReader {
public:
    // True once the answer has come.
    bool feed(std::uint8_t byte)
    {
        m_echo = byte == echoedQuery[m_echo] ? m_echo + 1 : (byte == echoedQuery[0] ? 1 : 0);
        if (m_echo == echoedQuery.size()) {
            // Whatever came before belonged to the echo of the ticket.
            m_echoes = true;
            m_afterEcho = true;
            m_echo = 0;
            m_scanner = {};
            return false;
        }
        auto const kind = m_scanner.feed(byte);
        if (kind == StatusByteScanner::Kind::NotStatus)
            m_echoes = true;
        // A printer that echoes is answering only once the query's echo came.
        return kind == StatusByteScanner::Kind::Answer && (m_afterEcho || !m_echoes);
    }

private:
    static constexpr std::array<std::uint8_t, 3> echoedQuery { 0x10, 0x04, 0x01 };
    StatusByteScanner m_scanner;
    std::size_t m_echo { 0 };
    bool m_echoes { false };
    bool m_afterEcho { false };
};

// The ticket's sink for a printer that answered: the flush ends the ticket
// with one more DLE EOT 1 and reads until its answer. The answer carries the
// TCP acknowledgement of every byte before it, where a printer that has just
// answered a query would otherwise hold that acknowledgement back (delayed
// ACK, 40 to 200 ms) and make a network sink's flush wait for it. What comes
// before the answer (an echo, automatic status) is read and dropped, and
// what comes after it is left to the connection's close, which reads it too.
class ConfirmingSink final : public PrinterSink {
public:
    ConfirmingSink(std::unique_ptr<PrinterSink> inner, std::chrono::milliseconds answerTimeout)
        : m_inner(std::move(inner))
        , m_answerTimeout(answerTimeout)
    {
    }

    std::expected<void, DeviceError> write(Bytes bytes) override { return m_inner->write(bytes); }

    std::expected<void, DeviceError> flush() override
    {
        if (auto asked = m_inner->write(statusQuery(statusQueries[0])); !asked)
            return asked;
        if (auto flushed = m_inner->flush(); !flushed)
            return flushed;
        // Every byte is acknowledged: the ticket is taken whatever the answer
        // says, whether it comes or the link fails now.
        auto const deadline = std::chrono::steady_clock::now() + m_answerTimeout;
        ConfirmationReader reader;
        for (;;) {
            auto const left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left <= std::chrono::milliseconds::zero())
                return {};
            // One byte at a time: what follows the answer is no business of this ticket.
            std::array<std::uint8_t, 1> byte {};
            auto const received = m_inner->read(byte, left);
            if (!received)
                return {};
            if (*received > 0 && reader.feed(byte[0]))
                return {};
        }
    }

    bool canRead() const override { return m_inner->canRead(); }
    std::expected<std::size_t, DeviceError> read(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout) override
    {
        return m_inner->read(buffer, timeout);
    }
    void hearWhileClosing(LateInput const& heard) override { m_inner->hearWhileClosing(heard); }

private:
    std::unique_ptr<PrinterSink> m_inner;
    std::chrono::milliseconds m_answerTimeout;
};

// Clears the printer's silence when an answer turns up after its job, on
// the connection's way to closing.
PrinterSink::LateInput hearLateAnswers(std::shared_ptr<SilentPrinters> silentPrinters, std::string printer)
{
    auto scanner = std::make_shared<StatusByteScanner>();
    return [silentPrinters = std::move(silentPrinters), printer = std::move(printer), scanner](Bytes bytes) {
        for (auto const byte : bytes) {
            if (scanner->feed(byte) == StatusByteScanner::Kind::Answer) {
                silentPrinters->forget(printer);
                return;
            }
        }
    };
}

}

std::expected<void, Failure> checkReadiness(PrinterSink& sink, std::string const& printer, ReadinessCheck const& check)
{
    auto const answered = askReadiness(sink, printer, check);
    if (!answered)
        return std::unexpected(answered.error());
    return {};
}

RenderTicket renderWhenReady(RenderTicket render, std::string printer, ReadinessCheck check)
{
    return [render = std::move(render), printer = std::move(printer), check = std::move(check)](
               std::unique_ptr<PrinterSink> sink) -> std::expected<void, Failure> {
        auto const answered = askReadiness(*sink, printer, check);
        if (!answered)
            return std::unexpected(answered.error());
        if (check.silentPrinters)
            sink->hearWhileClosing(hearLateAnswers(check.silentPrinters, printer));
        if (*answered == Answered::Yes)
            return render(std::make_unique<ConfirmingSink>(std::move(sink), check.answerTimeout));
        return render(std::move(sink));
    };
}

}
