/*
 * Checks that a printer is asked for its status before a ticket is sent, and what its answer, or
 * the lack of one, leads to. Scripted sinks stand in for the printer: a written query puts reply
 * bytes into an input queue, and the code under test reads them back. checkReadiness is tested
 * alone first, then through renderWhenReady, which wraps a rendering function and hands it the
 * sink once the check lets the ticket pass. The record of silent printers is shared through the
 * check, so a test can look at it after a job. Sinks are owned by the code they are given to, so
 * the tests keep them alive to read the recorded bytes.
 */
#include "PrinterReadiness.h"

#include "ByteVector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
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

    // A query is recognised only when it is written alone, as exactly three bytes; the same bytes
    // inside a longer write are recorded but bring no reply. The reply goes behind whatever is
    // still unread, so old input is read first.
    std::expected<void, DeviceError> write(Bytes bytes) override
    {
        written.insert(written.end(), bytes.begin(), bytes.end());
        if (bytes.size() == 3 && bytes[0] == 0x10 && bytes[1] == 0x04) {
            // The one-time reply wins over the answer function. It is copied before the reset, and
            // the reset makes the following query use the function again.
            auto const reply = answerNext ? *answerNext : m_answer(bytes[2]);
            answerNext.reset();
            m_input.insert(m_input.end(), reply.begin(), reply.end());
        }
        return {};
    }
    std::expected<void, DeviceError> flush() override { return {}; }
    bool canRead() const override { return true; }
    // Hands out what is waiting, up to the size of the buffer, and returns 0 at once when nothing
    // is. The time-out is ignored, so a silent printer costs the test no waiting here.
    std::expected<std::size_t, DeviceError> read(std::span<std::uint8_t> buffer, std::chrono::milliseconds) override
    {
        std::size_t n = 0;
        for (; n < buffer.size() && !m_input.empty(); ++n) {
            buffer[n] = m_input.front();
            m_input.pop_front();
        }
        return n;
    }

    // Counts the bytes no one has read yet, which shows how far a reader went.
    std::size_t unread() const { return m_input.size(); }

    ByteVector written;
    // What the next query brings back instead of answer(n).
    std::optional<ByteVector> answerNext;

private:
    std::deque<std::uint8_t> m_input;
    std::function<ByteVector(std::uint8_t)> m_answer;
};

// Passes every call on to a sink it does not own.
class ForwardingSink final : public PrinterSink {
public:
    // The inner sink must outlive this one. Only write and flush are passed on; canRead and read
    // are not overridden and behave as PrinterSink defines them.
    explicit ForwardingSink(PrinterSink& inner)
        : m_inner(inner)
    {
    }
    std::expected<void, DeviceError> write(Bytes bytes) override { return m_inner.write(bytes); }
    std::expected<void, DeviceError> flush() override { return m_inner.flush(); }

private:
    PrinterSink& m_inner;
};

// Each call makes a new record of silent printers, so nothing learned in one case reaches the
// next. Copies of the returned check share that record through its pointer.
ReadinessCheck quickCheck()
{
    return { std::make_shared<SilentPrinters>(), 50ms };
}

}

// The two bytes differ in bit 3 alone: 0x1A is 0x12 with 0x08 added, which means offline. If the
// old byte were taken for the answer, the check would refuse the ticket.
TEST(PrinterReadiness, WhatCameBeforeTheQuestionIsNotTakenForItsAnswer)
{
    auto const check = quickCheck();
    // An "offline" answer left over from an earlier exchange, then a ready printer.
    AnsweringSink sink({ 0x1A }, [](std::uint8_t) { return ByteVector { 0x12 }; });
    EXPECT_TRUE(checkReadiness(sink, "network 127.0.0.1 port 9100", check));
    // One query is enough for a printer that is online; the further queries about causes are not
    // sent.
    EXPECT_EQ(sink.written, (ByteVector { 0x10, 0x04, 0x01 }));
}

// Silence and unreadable answers let the ticket through; a readable offline report stops it. When
// the causes cannot be learned, the refusal falls back to the plain "offline" message.
TEST(PrinterReadiness, OnlyAClearReportRefusesTheTicket)
{
    struct Case {
        char const* name;
        std::function<ByteVector(std::uint8_t)> answer;
        char const* refusal; // nullptr: the ticket prints
        bool rememberedSilent;
    };
    std::vector<Case> const cases = {
        // One job without an answer is no silence yet (see below).
        { "silent", [](std::uint8_t) { return ByteVector {}; }, nullptr, false },
        { "no status byte", [](std::uint8_t) { return ByteVector { 0xFF }; }, nullptr, false },
        { "offline, the causes never come", [](std::uint8_t n) { return n == 1 ? ByteVector { 0x1A } : ByteVector {}; },
            "the printer reports: offline", false },
        { "offline, head too hot",
            [](std::uint8_t n) {
                // Query 1 gets 0x1A, offline. Query 3 gets 0x52, which is the quiet 0x12 with bit
                // 6 (0x40) added, and that bit selects the message about a temporary error.
                // Queries 2 and 4 get 0x12 and so add no cause.
                return ByteVector { n == 1 ? std::uint8_t(0x1A) : n == 3 ? std::uint8_t(0x52) : std::uint8_t(0x12) };
            },
            "the printer reports: temporary error, it recovers by itself", false },
    };
    for (auto const& c : cases) {
        // The check is made anew for each case because all of them use the same printer name:
        // unanswered jobs would otherwise add up from case to case.
        auto const check = quickCheck();
        AnsweringSink sink({}, c.answer);
        auto const ready = checkReadiness(sink, "usb 04b8:0e15", check);
        if (c.refusal) {
            // This has to be an ASSERT: the next line reads the error, which exists only if the
            // check failed.
            ASSERT_FALSE(ready) << c.name;
            EXPECT_EQ(ready.error().message, c.refusal) << c.name;
        } else {
            // The streamed text is evaluated only when the expectation fails, so error() is not
            // called on a successful result.
            EXPECT_TRUE(ready) << c.name << ": " << ready.error().message;
        }
        EXPECT_EQ(check.silentPrinters->isSilent("usb 04b8:0e15"), c.rememberedSilent) << c.name;
    }
}

// A printer that answered the first query is asked once more when the ticket is flushed; one that
// stayed silent gets the ticket without a second query.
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
        // Ownership moves into the rendering below, so this plain pointer is valid only as long as
        // `kept` holds the sink.
        AnsweringSink* const seen = sink.get();
        // Keeps the sink alive past the rendering to look at what it got.
        std::unique_ptr<PrinterSink> kept;
        // render destroys the sink it is given. It therefore gets a forwarding wrapper, while the
        // real one moves to `kept` after the rendering and survives the call.
        RenderTicket const keeping = [&](std::unique_ptr<PrinterSink> given) {
            auto result = render(std::make_unique<ForwardingSink>(*given));
            kept = std::move(given);
            return result;
        };
        ASSERT_TRUE(renderWhenReady(keeping, "serial /dev/ttyUSB0", quickCheck())(std::move(sink)));
        // The first query comes before the ticket's five bytes. For an answering printer the same
        // query follows them, which makes 11 bytes instead of 8.
        ByteVector expected { 0x10, 0x04, 0x01, 0x1B, 0x40, 'H', 'i', 0x0A };
        if (answers)
            expected.insert(expected.end(), { 0x10, 0x04, 0x01 });
        EXPECT_EQ(seen->written, expected) << (answers ? "answering" : "silent");
    }
}

TEST(PrinterReadiness, SilentPrintersAreRememberedForABoundedTimeAndNumber)
{
    // A printer counts as silent only after silentJobs() unanswered jobs in a row, so one call to
    // rememberUnanswered would not be enough for a new name.
    auto const silence = [](SilentPrinters& printers, std::string const& printer) {
        for (unsigned job = 0; job < printers.silentJobs(); ++job)
            printers.rememberUnanswered(printer);
    };
    // Room for two names, and five minutes so that none of them expires during the test. Adding
    // "c" as the third name pushes out "a", whose time would end first.
    SilentPrinters few(std::chrono::minutes(5), 2);
    silence(few, "a");
    silence(few, "b");
    silence(few, "c");
    EXPECT_EQ(few.size(), 2u);
    EXPECT_FALSE(few.isSilent("a")) << "the one to be forgotten soonest made room";
    EXPECT_TRUE(few.isSilent("b"));
    EXPECT_TRUE(few.isSilent("c"));
    few.forget("b");
    EXPECT_FALSE(few.isSilent("b"));

    SilentPrinters brief(30ms);
    silence(brief, "a");
    // The deadline ends the loop if the entry never expires, so the test fails instead of hanging.
    auto const deadline = std::chrono::steady_clock::now() + 5s;
    while (brief.isSilent("a") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(brief.isSilent("a")) << "asked again once the time is up";
    // An expired entry still counts for something: one more unanswered job makes the printer
    // silent again, where a new name needs the full number.
    brief.rememberUnanswered("a");
    EXPECT_TRUE(brief.isSilent("a")) << "still silent when asked again: silent again at once";
}

// Each letter is one job on the same printer. An answer clears the count, so "uuauu" has four
// unanswered jobs but never three in a row and is not silent.
TEST(PrinterReadiness, SilenceIsLearnedOnlyFromWholeJobsWithoutAnAnswer)
{
    // u: a job without an answer; a: an answer (in time, or late while closing).
    struct Case {
        char const* name;
        char const* jobs;
        bool silent;
    } const cases[] = {
        { "one busy spell", "u", false },
        { "two jobs in a row", "uu", false },
        { "three jobs in a row", "uuu", true },
        { "an answer between", "uuauu", false },
        { "a late answer after three", "uuua", false },
        { "silent again after answering", "uuuauuu", true },
    };
    for (auto const& c : cases) {
        // Built with the defaults, under which the third unanswered job in a row is the one that
        // counts.
        SilentPrinters printers;
        for (char const* job = c.jobs; *job; ++job) {
            if (*job == 'u')
                printers.rememberUnanswered("network 127.0.0.1 port 9100");
            else
                printers.forget("network 127.0.0.1 port 9100");
        }
        EXPECT_EQ(printers.isSilent("network 127.0.0.1 port 9100"), c.silent) << c.name;
    }
}

TEST(PrinterReadiness, AQueryTheLinkFailsOnGetsNoTicketThroughThatLink)
{
    // The query's flush stalls, then the link would take bytes again: the
    // connection is marked for reset and the ticket must not go through it.
    class StallingOnceSink final : public PrinterSink {
    public:
        std::expected<void, DeviceError> write(Bytes) override { return {}; }
        std::expected<void, DeviceError> flush() override
        {
            // Only the first flush fails. A ticket sent after it would succeed, so the job can
            // fail only if renderWhenReady stops at the failed query.
            if (m_flushes++ == 0)
                return std::unexpected(DeviceError::stalled("the printer did not take the whole ticket within 5 s"));
            return {};
        }
        bool canRead() const override { return true; }
        std::expected<std::size_t, DeviceError> read(std::span<std::uint8_t>, std::chrono::milliseconds) override { return 0; }

    private:
        int m_flushes { 0 };
    };
    auto sink = std::make_unique<StallingOnceSink>();
    std::unique_ptr<PrinterSink> kept;
    bool rendered = false;
    // Records that it was called and would succeed, so neither the failure nor its message can
    // come from the rendering.
    RenderTicket const render = [&](std::unique_ptr<PrinterSink> given) -> std::expected<void, Failure> {
        rendered = true;
        kept = std::move(given);
        return {};
    };
    auto const check = quickCheck();
    auto const outcome = renderWhenReady(render, "network 127.0.0.1 port 9100", check)(std::move(sink));
    ASSERT_FALSE(outcome);
    // The link's own message reaches the caller unchanged.
    EXPECT_EQ(outcome.error().message, "the printer did not take the whole ticket within 5 s");
    EXPECT_FALSE(rendered);
    EXPECT_FALSE(check.silentPrinters->isSilent("network 127.0.0.1 port 9100")) << "a failing link is no silence";
}

// The ticket holds 0x12 as its third byte, which looks like a status answer. A device that echoes
// its input would send that byte back before the real answer, so the reader has to get past the
// echo first.
TEST(PrinterReadiness, TheConfirmationReadsUpToTheAnswerAfterTheTicket)
{
    // What the printer sends back after the ticket, and whether the
    // confirmation reads all of it: whatever follows the answer is left.
    ByteVector const ticket { 0x1B, 0x40, 0x12, 'H', 'i', 0x0A };
    // The full echo is the six ticket bytes and the three bytes of the query that follows them.
    ByteVector echoed = ticket;
    echoed.insert(echoed.end(), { 0x10, 0x04, 0x01 });
    struct Case {
        char const* name;
        ByteVector sentBack;
        std::size_t leftUnread;
    };
    // Takes the first part by value, so `echoed` stays unchanged for the next case that uses it.
    auto with = [](ByteVector first, ByteVector const& then) {
        first.insert(first.end(), then.begin(), then.end());
        return first;
    };
    // In the fourth case the reader passes nine echoed bytes and a four-byte block, takes 0x12 as
    // the answer and leaves the second block, which is 4 bytes unread.
    std::vector<Case> const cases = {
        { "just the answer", { 0x12 }, 0 },
        { "automatic status first", { 0x14, 0x00, 0x00, 0x0F, 0x12 }, 0 },
        { "the echo first, with a status-like byte in it", with(echoed, { 0x12 }), 0 },
        { "the echo, automatic status, the answer and more", with(echoed, { 0x14, 0x00, 0x00, 0x0F, 0x12, 0x14, 0x00, 0x00, 0x0F }), 4 },
        { "no answer at all", {}, 0 },
    };
    for (auto const& c : cases) {
        // Query 1 gets 0x12 through this function, so the printer counts as answering and the
        // ticket's flush sends the second query.
        auto sink = std::make_unique<AnsweringSink>(ByteVector {}, [](std::uint8_t) { return ByteVector { 0x12 }; });
        AnsweringSink* const seen = sink.get();
        std::unique_ptr<PrinterSink> kept;
        // By the time this runs the readiness query has used up its reply. An answerNext set here
        // therefore goes to the query after the ticket, not to the first one.
        RenderTicket const render = [&](std::unique_ptr<PrinterSink> given) -> std::expected<void, Failure> {
            if (!given->write(ticket))
                return std::unexpected(Failure("write"));
            // What the printer will have sent by the time the ticket's query is answered.
            seen->answerNext = c.sentBack;
            if (!given->flush())
                return std::unexpected(Failure("flush"));
            kept = std::move(given);
            return {};
        };
        // The job has to succeed in the last case too, where the confirmation gets no bytes: a
        // missing answer after the ticket is not an error.
        ASSERT_TRUE(renderWhenReady(render, "serial /dev/ttyUSB0", quickCheck())(std::move(sink))) << c.name;
        EXPECT_EQ(seen->unread(), c.leftUnread) << c.name;
    }
}
