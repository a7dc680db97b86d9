#include "SerialPrinterSink.h"

#include <optional>
#include <utility>

namespace pexolin {

SerialPrinterSink::SerialPrinterSink(std::string portName, SerialPort port)
    : m_portName(std::move(portName))
    , m_port(std::move(port))
{
}

std::expected<std::unique_ptr<SerialPrinterSink>, DeviceError> SerialPrinterSink::open(std::string portName)
{
    auto port = SerialPort::open(portName);
    if (!port)
        return std::unexpected(port.error());
    return std::unique_ptr<SerialPrinterSink>(new SerialPrinterSink(std::move(portName), std::move(*port)));
}

std::expected<void, DeviceError> SerialPrinterSink::write(Bytes bytes)
{
    return m_port.writeAll(bytes);
}

std::expected<void, DeviceError> SerialPrinterSink::flush()
{
    return m_port.drain();
}

std::expected<std::size_t, DeviceError> SerialPrinterSink::read(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout)
{
    return m_port.readSome(buffer, timeout);
}

namespace {

// Remembers which sink operation failed on the second-attempt path, so the
// job can say whether the port refused the data or the final drain.
class SecondAttemptSink final : public PrinterSink {
public:
    enum class Step {
        Write,
        Flush,
    };
    struct Outcome {
        std::optional<Step> failedStep;
        DeviceError error;
    };

    SecondAttemptSink(std::unique_ptr<PrinterSink> inner, Outcome& outcome)
        : m_inner(std::move(inner))
        , m_outcome(outcome)
    {
    }

    std::expected<void, DeviceError> write(Bytes bytes) override { return note(Step::Write, m_inner->write(bytes)); }
    std::expected<void, DeviceError> flush() override { return note(Step::Flush, m_inner->flush()); }
    // Status answers pass through untouched: they are no step of the ticket.
    bool canRead() const override { return m_inner->canRead(); }
    std::expected<std::size_t, DeviceError> read(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout) override
    {
        return m_inner->read(buffer, timeout);
    }

private:
    std::expected<void, DeviceError> note(Step step, std::expected<void, DeviceError> result)
    {
        if (!result && !m_outcome.failedStep)
            m_outcome = { step, result.error() };
        return result;
    }

    std::unique_ptr<PrinterSink> m_inner;
    Outcome& m_outcome;
};

}

std::expected<void, Failure> serialPrintJob(std::string const& portName, OpenSerial const& openSerial, RenderTicket const& render)
{
    if (auto probe = openSerial(portName)) {
        // The probe only proves the port can be opened; it is closed before
        // the sink opens because ports are opened for exclusive access.
        probe->reset();
        auto sink = openSerial(portName);
        if (!sink)
            return std::unexpected(Failure::wrap("Failed to create serial driver", sink.error()));
        return render(std::move(*sink));
    }

    // The probe's error is dropped: a port that failed once may still open
    // (a slow adapter, a handle released meanwhile), and if it does not, the
    // second attempt's text is the current one.
    auto port = openSerial(portName);
    if (!port)
        return std::unexpected(Failure("Failed to open COM port for direct commands: " + port.error().message, Failure::from(port.error())));

    // The ticket goes through the port that did open; answering success after
    // sending only a printer reset would tell the client a ticket was printed
    // that never was.
    SecondAttemptSink::Outcome outcome;
    auto result = render(std::make_unique<SecondAttemptSink>(std::move(*port), outcome));
    if (result || !outcome.failedStep)
        return result;
    if (*outcome.failedStep == SecondAttemptSink::Step::Write)
        return std::unexpected(Failure::wrap("Failed to write init commands to serial port", outcome.error));
    return std::unexpected(Failure::wrap("Failed to flush serial port", outcome.error));
}

}
