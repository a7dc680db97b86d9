#include "PrinterReadiness.h"

#include "PrinterLink.h"
#include "PrinterStatus.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <utility>

namespace pexolin {

SilentPrinters::SilentPrinters(std::chrono::steady_clock::duration memory, std::size_t capacity)
    : m_memory(memory)
    , m_capacity(std::max<std::size_t>(capacity, 1))
{
}

bool SilentPrinters::isSilent(std::string const& printer)
{
    std::lock_guard lock(m_mutex);
    auto const found = m_silentUntil.find(printer);
    if (found == m_silentUntil.end())
        return false;
    if (Clock::now() < found->second)
        return true;
    m_silentUntil.erase(found);
    return false;
}

void SilentPrinters::rememberSilent(std::string const& printer)
{
    std::lock_guard lock(m_mutex);
    auto const now = Clock::now();
    if (m_silentUntil.size() >= m_capacity && !m_silentUntil.contains(printer)) {
        std::erase_if(m_silentUntil, [&](auto const& entry) { return entry.second <= now; });
        if (m_silentUntil.size() >= m_capacity)
            m_silentUntil.erase(std::ranges::min_element(m_silentUntil, {}, [](auto const& entry) { return entry.second; }));
    }
    m_silentUntil[printer] = now + m_memory;
}

void SilentPrinters::forget(std::string const& printer)
{
    std::lock_guard lock(m_mutex);
    m_silentUntil.erase(printer);
}

std::size_t SilentPrinters::size() const
{
    std::lock_guard lock(m_mutex);
    return m_silentUntil.size();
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

// checkReadiness, and whether the printer answered at all.
std::expected<Answered, Failure> askReadiness(PrinterSink& sink, std::string const& printer, ReadinessCheck const& check)
{
    if (!check.silentPrinters || !sink.canRead() || check.silentPrinters->isSilent(printer))
        return Answered::No;

    SinkAsLink link(sink);
    StatusExchange exchange(link);
    // A late answer to an earlier ticket's query would be taken for this one's.
    if (!exchange.drain())
        return Answered::No;

    auto const printerAnswer = exchange.ask(statusQueries[0], check.answerTimeout);
    if (!printerAnswer) {
        if (printerAnswer.error().reason != StatusQueryError::Reason::Transport)
            check.silentPrinters->rememberSilent(printer);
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

// The ticket's sink for a printer that answered: the flush ends the ticket
// with one more DLE EOT 1 and reads its answer. The answer carries the TCP
// acknowledgement of every byte before it, where a printer that has just
// answered a query would otherwise hold that acknowledgement back (delayed
// ACK, 40 to 200 ms) and make a network sink's flush wait for it. The answer
// is read so that nothing is left unread when the connection closes, which
// would reset it.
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
        auto const deadline = std::chrono::steady_clock::now() + m_answerTimeout;
        for (;;) {
            auto const left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left <= std::chrono::milliseconds::zero())
                return {};
            std::array<std::uint8_t, 64> buffer {};
            // The ticket is taken whatever the answer says or whether it comes.
            auto const received = m_inner->read(buffer, left);
            if (!received || *received > 0)
                return {};
        }
    }

    bool canRead() const override { return m_inner->canRead(); }
    std::expected<std::size_t, DeviceError> read(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout) override
    {
        return m_inner->read(buffer, timeout);
    }

private:
    std::unique_ptr<PrinterSink> m_inner;
    std::chrono::milliseconds m_answerTimeout;
};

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
        if (*answered == Answered::Yes)
            return render(std::make_unique<ConfirmingSink>(std::move(sink), check.answerTimeout));
        return render(std::move(sink));
    };
}

}
