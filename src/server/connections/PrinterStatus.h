#pragma once

#include "Failure.h"
#include "PrinterLink.h"

#include <array>
#include <chrono>
#include <cstdint>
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

inline constexpr std::chrono::milliseconds statusAnswerTimeout { 1000 };

// Sends DLE EOT 1 to 4 over the link, one at a time, waiting at most
// `answerTimeout` for each answer. Blocking. Fails with a message for a
// client: "the printer did not answer within 1 s", "the printer's answer 0xNN
// to DLE EOT n is not a status byte", or the transport's error display text.
std::expected<PrinterStatus, Failure> readPrinterStatus(PrinterLink& link, std::chrono::milliseconds answerTimeout = statusAnswerTimeout);

// The words the bridge's reply uses.
std::string paperText(PaperLevel);
std::string errorCauseText(PrinterErrorCause);
std::string drawerSensorText(DrawerSensor);

}
