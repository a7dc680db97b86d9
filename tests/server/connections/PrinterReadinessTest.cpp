#include "PrinterReadiness.h"

#include "ByteVector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

using namespace pexolin;
using namespace std::chrono_literals;

namespace {

using pexolin::ByteVector;

// A printer behind a sink that reads: what it has to say waits in `input`;
// each DLE EOT n written adds answer(n) there (nothing for an empty answer).
class AnsweringSink final : public PrinterSink {
public:
    AnsweringSink(ByteVector stale, std::function<ByteVector(std::uint8_t)> answer)
        : m_input(stale.begin(), stale.end())
        , m_answer(std::move(answer))
    {
    }

    std::expected<void, DeviceError> write(Bytes bytes) override
    {
        written.insert(written.end(), bytes.begin(), bytes.end());
        if (bytes.size() == 3 && bytes[0] == 0x10 && bytes[1] == 0x04) {
            auto const reply = m_answer(bytes[2]);
            m_input.insert(m_input.end(), reply.begin(), reply.end());
        }
        return {};
    }
    std::expected<void, DeviceError> flush() override { return {}; }
    bool canRead() const override { return true; }
    std::expected<std::size_t, DeviceError> read(std::span<std::uint8_t> buffer, std::chrono::milliseconds) override
    {
        std::size_t n = 0;
        for (; n < buffer.size() && !m_input.empty(); ++n) {
            buffer[n] = m_input.front();
            m_input.pop_front();
        }
        return n;
    }

    ByteVector written;

private:
    std::deque<std::uint8_t> m_input;
    std::function<ByteVector(std::uint8_t)> m_answer;
};

// Passes every call on to a sink it does not own.
class ForwardingSink final : public PrinterSink {
public:
    explicit ForwardingSink(PrinterSink& inner)
        : m_inner(inner)
    {
    }
    std::expected<void, DeviceError> write(Bytes bytes) override { return m_inner.write(bytes); }
    std::expected<void, DeviceError> flush() override { return m_inner.flush(); }

private:
    PrinterSink& m_inner;
};

ReadinessCheck quickCheck()
{
    return { std::make_shared<SilentPrinters>(), 50ms };
}

}

TEST(PrinterReadiness, WhatCameBeforeTheQuestionIsNotTakenForItsAnswer)
{
    auto const check = quickCheck();
    // An "offline" answer left over from an earlier exchange, then a ready printer.
    AnsweringSink sink({ 0x1A }, [](std::uint8_t) { return ByteVector { 0x12 }; });
    EXPECT_TRUE(checkReadiness(sink, "network 127.0.0.1 port 9100", check));
    EXPECT_EQ(sink.written, (ByteVector { 0x10, 0x04, 0x01 }));
}

TEST(PrinterReadiness, OnlyAClearReportRefusesTheTicket)
{
    struct Case {
        char const* name;
        std::function<ByteVector(std::uint8_t)> answer;
        char const* refusal; // nullptr: the ticket prints
        bool rememberedSilent;
    };
    std::vector<Case> const cases = {
        { "silent", [](std::uint8_t) { return ByteVector {}; }, nullptr, true },
        { "no status byte", [](std::uint8_t) { return ByteVector { 0xFF }; }, nullptr, true },
        { "offline, the causes never come", [](std::uint8_t n) { return n == 1 ? ByteVector { 0x1A } : ByteVector {}; },
            "the printer reports: offline", false },
        { "offline, head too hot",
            [](std::uint8_t n) {
                return ByteVector { n == 1 ? std::uint8_t(0x1A) : n == 3 ? std::uint8_t(0x52) : std::uint8_t(0x12) };
            },
            "the printer reports: temporary error, it recovers by itself", false },
    };
    for (auto const& c : cases) {
        auto const check = quickCheck();
        AnsweringSink sink({}, c.answer);
        auto const ready = checkReadiness(sink, "usb 04b8:0e15", check);
        if (c.refusal) {
            ASSERT_FALSE(ready) << c.name;
            EXPECT_EQ(ready.error().message, c.refusal) << c.name;
        } else {
            EXPECT_TRUE(ready) << c.name << ": " << ready.error().message;
        }
        EXPECT_EQ(check.silentPrinters->isSilent("usb 04b8:0e15"), c.rememberedSilent) << c.name;
    }
}

TEST(PrinterReadiness, APrinterThatAnsweredConfirmsTheTicketAtItsFlush)
{
    RenderTicket const render = [](std::unique_ptr<PrinterSink> sink) -> std::expected<void, Failure> {
        ByteVector const ticket { 0x1B, 0x40, 'H', 'i', 0x0A };
        if (!sink->write(ticket) || !sink->flush())
            return std::unexpected(Failure("the sink failed"));
        return {};
    };
    for (bool const answers : { true, false }) {
        auto sink = std::make_unique<AnsweringSink>(
            ByteVector {}, [answers](std::uint8_t) { return answers ? ByteVector { 0x12 } : ByteVector {}; });
        AnsweringSink* const seen = sink.get();
        // Keeps the sink alive past the rendering to look at what it got.
        std::unique_ptr<PrinterSink> kept;
        RenderTicket const keeping = [&](std::unique_ptr<PrinterSink> given) {
            auto result = render(std::make_unique<ForwardingSink>(*given));
            kept = std::move(given);
            return result;
        };
        ASSERT_TRUE(renderWhenReady(keeping, "serial /dev/ttyUSB0", quickCheck())(std::move(sink)));
        ByteVector expected { 0x10, 0x04, 0x01, 0x1B, 0x40, 'H', 'i', 0x0A };
        if (answers)
            expected.insert(expected.end(), { 0x10, 0x04, 0x01 });
        EXPECT_EQ(seen->written, expected) << (answers ? "answering" : "silent");
    }
}

TEST(PrinterReadiness, SilentPrintersAreRememberedForABoundedTimeAndNumber)
{
    SilentPrinters few(std::chrono::minutes(5), 2);
    few.rememberSilent("a");
    few.rememberSilent("b");
    few.rememberSilent("c");
    EXPECT_EQ(few.size(), 2u);
    EXPECT_FALSE(few.isSilent("a")) << "the one to be forgotten soonest made room";
    EXPECT_TRUE(few.isSilent("b"));
    EXPECT_TRUE(few.isSilent("c"));
    few.forget("b");
    EXPECT_FALSE(few.isSilent("b"));

    SilentPrinters brief(30ms);
    brief.rememberSilent("a");
    auto const deadline = std::chrono::steady_clock::now() + 5s;
    while (brief.isSilent("a") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(brief.isSilent("a")) << "asked again once the time is up";
}
