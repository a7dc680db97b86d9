/*
 * Tests how SerialPort splits writes, bounds its waits and sets up a line, using a scripted line
 * in place of a device. SerialPort::over takes ownership of the line and configures it; writeAll
 * and readSome then turn into calls on that line. The script decides how much each write takes or
 * how it fails, and a record notes what the line was asked to do. The record belongs to the test
 * and must outlive the port, because the line writes to it even from its destructor.
 */
#include "SerialPort.h"

#include "ByteVector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <vector>

namespace pexolin {
// Failure messages show the error's text instead of its bytes.
inline void PrintTo(DeviceError const& error, std::ostream* out)
{
    *out << error.display();
}
}

using namespace pexolin;
using namespace std::chrono_literals;

// The port's logic over a scripted line. What a line cannot be made to do
// on a pty (take a few bytes a call, fail halfway, be asked with no time at
// all) is shown here; whole tickets, line settings and stalled ports run on
// libserialport against umockdev ttys.
namespace {

using pexolin::ByteVector;

struct LineScript {
    // Small enough that a ten-byte ticket needs several calls.
    std::size_t largest { 4 };
    // How much each writeSome takes; after the list ends, everything offered.
    std::vector<std::expected<std::size_t, DeviceError>> takes;
    std::optional<DeviceError> configureFailure;
};

// Kept apart from the line so that it can still be read after the port has destroyed the line.
struct LineRecord {
    SerialSettings settings {};
    ByteVector written;
    // The size of each write as offered, which can be more than the line then took.
    std::vector<std::size_t> offered;
    std::vector<std::chrono::milliseconds> timeouts;
    bool closed {};
};

class ScriptedLine final : public SerialLine {
public:
    ScriptedLine(LineScript script, LineRecord& record)
        : m_script(std::move(script))
        , m_record(record)
    {
    }
    ~ScriptedLine() override { m_record.closed = true; }

    // Settings are noted before a scripted refusal, so a failed attempt leaves them in the record
    // too.
    std::expected<void, DeviceError> configure(SerialSettings const& settings) override
    {
        m_record.settings = settings;
        if (m_script.configureFailure)
            return std::unexpected(*m_script.configureFailure);
        return {};
    }
    // The offer and the time-out are recorded first, so failing calls are visible as well. A
    // scripted error returns before any byte counts as written.
    std::expected<std::size_t, DeviceError> writeSome(Bytes bytes, std::chrono::milliseconds timeout) override
    {
        m_record.offered.push_back(bytes.size());
        m_record.timeouts.push_back(timeout);
        auto take = m_calls < m_script.takes.size() ? m_script.takes[m_calls] : bytes.size();
        ++m_calls;
        if (!take)
            return take;
        // Keeps a scripted amount from going past the end of the bytes offered.
        auto const n = std::min(*take, bytes.size());
        m_record.written.insert(m_record.written.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
        return n;
    }
    std::size_t largestWrite() const override { return m_script.largest; }
    std::expected<std::size_t, DeviceError> readSome(std::span<std::uint8_t>, std::chrono::milliseconds timeout) override
    {
        m_record.timeouts.push_back(timeout);
        return 0;
    }
    std::expected<void, DeviceError> drain() override { return {}; }

private:
    LineScript m_script;
    LineRecord& m_record;
    std::size_t m_calls {};
};

}

// With takes of 1, 3 and 2, the ten bytes shrink to 9, 6 and 4, so each call can still offer the
// full 4, and the last one takes them all. A call that takes 0 bytes is reported as a time-out and
// not repeated.
TEST(SerialPort, WritesInChunksTheLineCanPassAndStopsAtTheFirstCallWithoutProgress)
{
    ByteVector const ticket { 0x1B, 0x40, 'A', 'B', 'C', 'D', 'E', 'F', 'G', 0x0A };
    DeviceError const unplugged = DeviceError::io("The device is not connected.");
    struct Case {
        char const* name;
        LineScript script;
        std::optional<DeviceError> error;
        std::size_t written;
        std::vector<std::size_t> offered;
    } const cases[] = {
        { "whole chunks", {}, std::nullopt, 10, { 4, 4, 2 } },
        { "partial chunks", { .takes = { 1, 3, 2 } }, std::nullopt, 10, { 4, 4, 4, 4 } },
        { "no progress", { .takes = { 4, 0 } }, DeviceError::io("timed out writing to the serial port"), 4, { 4, 4 } },
        { "failure halfway", { .takes = { 4, std::unexpected(unplugged) } }, unplugged, 4, { 4, 4 } },
    };
    for (auto const& c : cases) {
        // Declared before the port so that it is destroyed after it.
        LineRecord record;
        auto port = SerialPort::over(std::make_unique<ScriptedLine>(c.script, record));
        ASSERT_TRUE(port) << c.name;
        auto const written = port->writeAll(ticket);
        EXPECT_EQ(written.has_value(), !c.error) << c.name;
        if (!written && c.error) {
            EXPECT_EQ(written.error(), *c.error) << c.name;
        }
        // What reached the line is an unbroken start of the ticket: after a failure in the second
        // call, exactly the first 4 bytes.
        EXPECT_EQ(record.written, ByteVector(ticket.begin(), ticket.begin() + static_cast<std::ptrdiff_t>(c.written))) << c.name;
        EXPECT_EQ(record.offered, c.offered) << c.name;
    }
}

TEST(SerialPort, ATimeOutOfZeroStillBoundsEveryCall)
{
    // Zero means "no limit" to the systems beneath: a stalled port would hang.
    LineRecord record;
    auto port = SerialPort::over(std::make_unique<ScriptedLine>(LineScript {}, record));
    ASSERT_TRUE(port);
    std::array<std::uint8_t, 4> buffer {};
    // Two bytes fit into one chunk, so this makes one call on the line and the read below makes
    // the second. Both must show 1 ms in place of the 0 they were given.
    EXPECT_TRUE(port->writeAll(ByteVector { 1, 2 }, 0ms));
    EXPECT_TRUE(port->readSome(buffer, 0ms));
    EXPECT_EQ(record.timeouts, (std::vector<std::chrono::milliseconds> { 1ms, 1ms }));
}

TEST(SerialPort, OpensWithThePrinterSettingsAndClosesWhenTheyCannotBeSet)
{
    LineRecord record;
    auto const port = SerialPort::over(std::make_unique<ScriptedLine>(LineScript {}, record));
    ASSERT_TRUE(port);
    EXPECT_EQ(record.settings.baudRate, 9600u);
    EXPECT_EQ(record.settings.dataBits, 8);
    EXPECT_EQ(record.settings.stopBits, 1);
    // The line stays open as long as the port that owns it exists.
    EXPECT_FALSE(record.closed);

    LineRecord refused;
    auto const failed = SerialPort::over(std::make_unique<ScriptedLine>(
        LineScript { .configureFailure = DeviceError::io("A device attached to the system is not functioning.") }, refused));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), DeviceError::io("A device attached to the system is not functioning."));
    // `failed` holds only the error, so the line was already destroyed inside over(), and a
    // refused port does not stay open.
    EXPECT_TRUE(refused.closed);
}
