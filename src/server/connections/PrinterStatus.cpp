/*
 * Asks a printer for its real-time status over a link and turns the answer bytes into a
 * PrinterStatus and texts. StatusExchange sends one query at a time and passes what comes back
 * through a StatusByteScanner, which separates answers from automatic status blocks. The exchange
 * keeps unread bytes and the scanner's position between queries, so one exchange must serve a
 * whole series, and a drain belongs before its first query. The four answers are decoded together,
 * since paper and online state draw on more than one of them.
 */
#include "PrinterStatus.h"

#include <cstdio>

namespace pexolin {

namespace {

constexpr bool bit(std::uint8_t byte, int n)
{
    return (byte >> n) & 1;
}

// An automatic status block opens with bits 0, 1, 7 = 0 and bit 4 = 1 and
// carries three more bytes whose bits 4 and 7 are 0.
constexpr bool opensStatusBlock(std::uint8_t byte)
{
    // The mask 0x93 picks bits 7, 4, 1 and 0: 0x14 gives 0x10 and opens a block, while 0x12 keeps
    // bit 1 and does not.
    return (byte & 0x93) == 0x10;
}
constexpr bool continuesStatusBlock(std::uint8_t byte)
{
    return (byte & 0x90) == 0x00;
}
constexpr int statusBlockLength = 4;

std::string hexByte(std::uint8_t byte)
{
    // Four characters, such as "0x1F", and the terminating zero fill this exactly.
    char text[5];
    std::snprintf(text, sizeof text, "0x%02X", byte);
    return text;
}

std::string durationText(std::chrono::milliseconds duration)
{
    // Whole seconds are shortened: 2000 gives "2 s", but 1500 stays "1500 ms".
    if (duration.count() % 1000 == 0)
        return std::to_string(duration.count() / 1000) + " s";
    return std::to_string(duration.count()) + " ms";
}

}

PrinterStatus decodePrinterStatus(std::array<std::uint8_t, 4> const& answers)
{
    // The order is that of the queries, DLE EOT 1 to 4; swapping two answers would decode without
    // any error.
    auto const [printer, offline, error, paper] = answers;
    PrinterStatus status;
    status.drawerSensor = bit(printer, 2) ? DrawerSensor::High : DrawerSensor::Low;
    status.online = !reportsOffline(printer);
    status.coverOpen = bit(offline, 2);

    // The roll sensor reports near end and end on two bits each; printers with
    // one sensor set only one of the pair, so either bit counts. A printer that
    // stopped because the paper ran out is out of paper whatever the sensor says.
    bool const nearEnd = bit(paper, 2) || bit(paper, 3);
    // An offline answer of 0x32 has bit 5 set, so paper is Out even when the paper answer is 0x12,
    // with no sensor bit set.
    bool const out = bit(paper, 5) || bit(paper, 6) || bit(offline, 5);
    status.paper = out ? PaperLevel::Out : nearEnd ? PaperLevel::NearEnd : PaperLevel::Ok;

    // Several causes at once: report the one that needs the most from the cashier.
    if (bit(error, 5))
        status.error = PrinterErrorCause::Unrecoverable;
    else if (bit(error, 2))
        status.error = PrinterErrorCause::Mechanical;
    else if (bit(error, 3))
        status.error = PrinterErrorCause::Autocutter;
    else if (bit(error, 6))
        status.error = PrinterErrorCause::AutoRecoverable;
    return status;
}

StatusByteScanner::Kind StatusByteScanner::feed(std::uint8_t byte)
{
    // An open block takes precedence, so its remaining bytes are not judged as answers. After
    // 0x10, three bytes of 0x00 count 3 down to 0; if 0x12 comes instead, the block is given up
    // and 0x12 goes through the checks below.
    if (m_blockBytesLeft > 0) {
        if (continuesStatusBlock(byte)) {
            --m_blockBytesLeft;
            return Kind::Skipped;
        }
        // Not a block after all (a lost byte): judge this one on its own.
        m_blockBytesLeft = 0;
    }
    if (isStatusByte(byte))
        return Kind::Answer;
    if (opensStatusBlock(byte)) {
        m_blockBytesLeft = statusBlockLength - 1;
        return Kind::Skipped;
    }
    return Kind::NotStatus;
}

std::expected<void, DeviceError> StatusExchange::drain(std::size_t limit)
{
    // Bytes already read and a half-finished block belong to the old input too; left in place,
    // they would be matched with the next query.
    m_unread.clear();
    m_scanner = {};
    std::size_t dropped = 0;
    // The limit keeps a printer that sends without pause from holding the caller here. It is
    // tested between reads, so the last one may overshoot: with a limit of 100, two full packets
    // drop 128 bytes.
    while (dropped < limit) {
        // A USB read must take a whole packet, so the buffer is one full-speed packet.
        std::array<std::uint8_t, 64> buffer {};
        // A zero timeout takes only what has already arrived, so an idle link costs no wait.
        auto received = m_link.receive(buffer, std::chrono::milliseconds::zero());
        if (!received)
            return std::unexpected(received.error());
        if (*received == 0)
            break;
        dropped += *received;
    }
    return {};
}

std::expected<std::uint8_t, StatusQueryError> StatusExchange::ask(std::uint8_t n, std::chrono::milliseconds timeout)
{
    auto const query = statusQuery(n);
    if (auto sent = m_link.send(query); !sent)
        return std::unexpected(StatusQueryError { StatusQueryError::Reason::Transport, Failure::from(sent.error()) });

    auto const noAnswer = [&] {
        return std::unexpected(
            StatusQueryError { StatusQueryError::Reason::NoAnswer, Failure("the printer did not answer within " + durationText(timeout)) });
    };
    // One deadline covers the whole answer, so skipped status blocks cannot stretch the wait
    // beyond the timeout.
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Bytes left from an earlier read are used up before the clock is looked at or the link is
        // read again.
        if (m_unread.empty()) {
            // Rounded up, so that 0.3 ms left still waits 1 ms instead of counting as time run
            // out.
            auto const left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left <= std::chrono::milliseconds::zero())
                return noAnswer();
            std::array<std::uint8_t, 64> buffer {};
            auto received = m_link.receive(buffer, left);
            if (!received)
                return std::unexpected(StatusQueryError { StatusQueryError::Reason::Transport, Failure::from(received.error()) });
            if (*received == 0)
                return noAnswer();
            // A read may bring more than one answer or part of a block; the surplus stays queued
            // for the next ask.
            m_unread.insert(m_unread.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*received));
        }
        std::uint8_t const byte = m_unread.front();
        m_unread.pop_front();
        switch (m_scanner.feed(byte)) {
        case StatusByteScanner::Kind::Skipped:
            break;
        case StatusByteScanner::Kind::Answer:
            return byte;
        case StatusByteScanner::Kind::NotStatus:
            // The offending byte is already removed, but bytes behind it remain queued until a
            // later ask or a drain.
            return std::unexpected(StatusQueryError { StatusQueryError::Reason::NotStatus,
                Failure("the printer's answer " + hexByte(byte) + " to DLE EOT " + std::to_string(n) + " is not a status byte") });
        }
    }
}

std::expected<PrinterStatus, Failure> readPrinterStatus(PrinterLink& link, std::chrono::milliseconds answerTimeout)
{
    StatusExchange exchange(link);
    std::array<std::uint8_t, 4> answers {};
    // Each answer is awaited before the next query goes out, because an answer byte does not say
    // which query it belongs to. The first failure ends the series, so a partly filled array is
    // never decoded.
    for (std::size_t i = 0; i < statusQueries.size(); ++i) {
        auto answer = exchange.ask(statusQueries[i], answerTimeout);
        if (!answer)
            return std::unexpected(answer.error().failure);
        answers[i] = *answer;
    }
    return decodePrinterStatus(answers);
}

// Joins the problems with commas, as in "cover open, paper out". Paper near its end is not listed,
// so the text is empty for an online printer that is merely low on paper.
std::string reportedProblems(PrinterStatus const& status)
{
    std::string problems;
    auto const add = [&](char const* problem) {
        if (!problems.empty())
            problems += ", ";
        problems += problem;
    };
    if (status.coverOpen)
        add("cover open");
    if (status.paper == PaperLevel::Out)
        add("paper out");
    if (status.error) {
        switch (*status.error) {
        case PrinterErrorCause::Unrecoverable:
            add("unrecoverable error");
            break;
        case PrinterErrorCause::Mechanical:
            add("mechanical error");
            break;
        case PrinterErrorCause::Autocutter:
            add("autocutter error");
            break;
        case PrinterErrorCause::AutoRecoverable:
            // A hot print head, for instance: it clears by itself once cooled.
            add("temporary error, it recovers by itself");
            break;
        }
    }
    // Only a fallback: a known cause already explains why the printer is offline.
    if (problems.empty() && !status.online)
        add("offline");
    return problems;
}

std::string paperText(PaperLevel level)
{
    switch (level) {
    case PaperLevel::Ok:
        return "ok";
    case PaperLevel::NearEnd:
        return "near_end";
    case PaperLevel::Out:
        return "out";
    }
    // Reached only by a value outside the enumerators.
    return "ok";
}

std::string errorCauseText(PrinterErrorCause cause)
{
    switch (cause) {
    case PrinterErrorCause::Unrecoverable:
        return "unrecoverable";
    case PrinterErrorCause::Mechanical:
        return "mechanical";
    case PrinterErrorCause::Autocutter:
        return "autocutter";
    case PrinterErrorCause::AutoRecoverable:
        return "auto_recoverable";
    }
    // A value outside the enumerators is reported as the gravest cause, not as a harmless one.
    return "unrecoverable";
}

std::string drawerSensorText(DrawerSensor level)
{
    return level == DrawerSensor::High ? "high" : "low";
}

}
