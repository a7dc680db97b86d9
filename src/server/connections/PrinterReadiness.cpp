#include "PrinterReadiness.h"

#include "PrinterLink.h"
#include "PrinterStatus.h"

#include <algorithm>
#include <array>
#include <cstdio>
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

std::expected<void, Failure> refused(std::string const& problems)
{
    return std::unexpected(Failure("the printer reports: " + problems));
}

}

std::expected<void, Failure> checkReadiness(PrinterSink& sink, std::string const& printer, ReadinessCheck const& check)
{
    if (!check.silentPrinters || !sink.canRead() || check.silentPrinters->isSilent(printer))
        return {};

    SinkAsLink link(sink);
    StatusExchange exchange(link);
    // A late answer to an earlier ticket's query would be taken for this one's.
    if (!exchange.drain())
        return {};

    auto const printerAnswer = exchange.ask(statusQueries[0], check.answerTimeout);
    if (!printerAnswer) {
        if (printerAnswer.error().reason != StatusQueryError::Reason::Transport)
            check.silentPrinters->rememberSilent(printer);
        return {};
    }
    check.silentPrinters->forget(printer);
    if (!reportsOffline(*printerAnswer))
        return {};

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
    return refused(problems.empty() ? "offline" : problems);
}

RenderTicket renderWhenReady(RenderTicket render, std::string printer, ReadinessCheck check)
{
    return [render = std::move(render), printer = std::move(printer), check = std::move(check)](
               std::unique_ptr<PrinterSink> sink) -> std::expected<void, Failure> {
        if (auto ready = checkReadiness(*sink, printer, check); !ready)
            return ready;
        return render(std::move(sink));
    };
}

}
