#pragma once

#include "Failure.h"
#include "PrinterLink.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>

namespace pexolin {

// What a receipt printer says about itself through the real-time status
// queries DLE EOT 1 to 4.

enum class PaperLevel {
    Ok,
    NearEnd,
    Out,
};

// The error causes the printer reports, most serious first.
enum class PrinterErrorCause {
    Unrecoverable,
    Mechanical,
    Autocutter,
    AutoRecoverable,
};

// The level of pin 3 of the drawer kick-out connector. Whether high means
// open or closed depends on how the drawer wires its switch.
enum class DrawerSensor {
    Low,
    High,
};

struct PrinterStatus {
    bool online {};
    bool coverOpen {};
    PaperLevel paper { PaperLevel::Ok };
    std::optional<PrinterErrorCause> error;
    DrawerSensor drawerSensor { DrawerSensor::Low };

    bool operator==(PrinterStatus const&) const = default;
};

// DLE EOT n: 1 printer, 2 offline cause, 3 error cause, 4 roll paper sensor.
inline constexpr std::array<std::uint8_t, 4> statusQueries { 1, 2, 3, 4 };
inline std::array<std::uint8_t, 3> statusQuery(std::uint8_t n)
{
    return { 0x10, 0x04, n };
}

// Every answer to DLE EOT is one byte with bit 0 = 0, bit 1 = 1, bit 4 = 1, bit 7 = 0.
constexpr bool isStatusByte(std::uint8_t byte)
{
    return (byte & 0x93) == 0x12;
}

// The four answers, in query order, read as one status. Pure. Every answer
// must be a status byte (the caller checks them as they arrive).
PrinterStatus decodePrinterStatus(std::array<std::uint8_t, 4> const& answers);

// Sorts the bytes a printer sends while a query waits for its answer. Bytes
// that are not answers are recognised by their fixed bits and skipped: an
// automatic status block (four bytes, the first with bits 0, 1, 7 = 0 and
// bit 4 = 1, the others with bits 4 and 7 = 0) may arrive at any time once a
// printer has been told to send them. Pure; one scanner per connection, since
// a block may straddle two answers.
class StatusByteScanner {
public:
    enum class Kind {
        Skipped,
        Answer,
        NotStatus,
    };

    Kind feed(std::uint8_t byte);

private:
    int m_blockBytesLeft { 0 };
};

// DLE EOT 1 reports the printer offline (bit 3): it stopped for a reason
// that DLE EOT 2 and 3 tell (cover open, paper end, an error).
constexpr bool reportsOffline(std::uint8_t printerAnswer)
{
    return (printerAnswer >> 3) & 1;
}

inline constexpr std::chrono::milliseconds statusAnswerTimeout { 1000 };

// Why a single query got no usable answer.
struct StatusQueryError {
    enum class Reason {
        // Nothing came within the time: many printers and adapters never answer.
        NoAnswer,
        // The printer sent something that is no answer to DLE EOT.
        NotStatus,
        // The link failed or the printer closed it.
        Transport,
    };
    Reason reason;
    Failure failure;
};

// One conversation of status queries over a link. Bytes the printer sends
// after an answer, in the same read, belong to the next answer, so one
// exchange serves every query on that link. Used by one thread at a time.
class StatusExchange {
public:
    explicit StatusExchange(PrinterLink& link)
        : m_link(link)
    {
    }

    // Reads and drops whatever the printer sent before anything was asked (an
    // answer that came too late for an earlier exchange, automatic status),
    // at most `limit` bytes, without waiting for more. Fails with the
    // transport's error.
    std::expected<void, DeviceError> drain(std::size_t limit = 4096);

    // Sends DLE EOT n and waits at most `timeout` for its answer, skipping
    // automatic status blocks. The failure messages are readPrinterStatus's.
    std::expected<std::uint8_t, StatusQueryError> ask(std::uint8_t n, std::chrono::milliseconds timeout);

private:
    PrinterLink& m_link;
    StatusByteScanner m_scanner;
    std::deque<std::uint8_t> m_unread;
};

// Sends DLE EOT 1 to 4 over the link, one at a time, waiting at most
// `answerTimeout` for each answer. Blocking. Fails with a message for a
// client: "the printer did not answer within 1 s", "the printer's answer 0xNN
// to DLE EOT n is not a status byte", or the transport's error display text.
std::expected<PrinterStatus, Failure> readPrinterStatus(PrinterLink& link, std::chrono::milliseconds answerTimeout = statusAnswerTimeout);

// What stops a printer from printing, as the person at the till reads it:
// "cover open", "paper out", "autocutter error" and the like, joined with
// ", " when several; "offline" when the printer gave no cause. Empty when the
// status lets a ticket print (paper near its end does). Pure.
std::string reportedProblems(PrinterStatus const&);

// The words the bridge's reply uses.
std::string paperText(PaperLevel);
std::string errorCauseText(PrinterErrorCause);
std::string drawerSensorText(DrawerSensor);

}
