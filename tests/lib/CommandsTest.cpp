/*
 * Runs commands through invokeCommand with the shell's own access list and a window that counts
 * calls, then compares the JSON reply or the error text. The tests go through the fixture's
 * call(), which assumes a local caller unless told otherwise. A refused command must also leave
 * the window's counters as they were.
 */
#include "Commands.h"

#include "ShellConfig.h"

#include <gtest/gtest.h>

namespace pexolin {
namespace {

// Stands in for a real window: closing and minimizing only count, so a test can tell one call from
// none or two. Commands that carry a label are matched against "main".
class RecordingWindow final : public WindowControl {
public:
    std::string_view label() const override { return "main"; }
    void close() override { ++closes; }
    void minimize() override { ++minimizes; }
    int closes { 0 };
    int minimizes { 0 };
};

// GoogleTest makes a new fixture for each test, so the counters start at zero.
struct CommandsTest : ::testing::Test {
    std::expected<std::string, Failure> call(std::string command, std::string arguments, CallerOrigin origin = CallerOrigin::Local)
    {
        return invokeCommand(acl, window, Invocation { std::move(command), std::move(arguments), origin });
    }
    Acl acl { buildShellContext({}).capability };
    RecordingWindow window;
};

TEST_F(CommandsTest, GreetAnswersHelloAndTheName)
{
    auto reply = call("greet", R"({"name":"Ana"})");
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(*reply, R"("Hello, Ana! You've been greeted from the native side.")");
    EXPECT_TRUE(greet("Ana").starts_with("Hello, Ana"));
    // The reply is JSON: quotes and controls in the name come back escaped.
    EXPECT_EQ(*call("greet", R"({"name":"\"x\"\n"})"), R"("Hello, \"x\"\n! You've been greeted from the native side.")");
}

TEST_F(CommandsTest, GreetRefusesArgumentsWithoutATextName)
{
    // A missing name, a number, null, another key, an array, cut-off JSON and empty text are all
    // refused; none is taken as an empty name.
    for (auto const* arguments : { "{}", R"({"name":1})", R"({"name":null})", R"({"nombre":"Ana"})", "[]", "{", "" }) {
        auto reply = call("greet", arguments);
        ASSERT_FALSE(reply) << arguments;
        EXPECT_TRUE(reply.error().message.starts_with("invalid args")) << reply.error().message;
    }
    // The arguments are valid here, so only the origin can cause the refusal. Local callers may
    // use greet although it is not among the commands the access list grants.
    EXPECT_EQ(call("greet", R"({"name":"Ana"})", CallerOrigin::Remote).error().message, "Command greet not allowed by ACL");
}

TEST_F(CommandsTest, WindowCommandsActOnTheCallingWindowAfterTheAclCheck)
{
    // A command with nothing to return answers with JSON null, not with an empty string.
    EXPECT_EQ(*call("plugin:window|minimize", R"({"label":"main"})"), "null");
    // Without a label the command acts on the calling window.
    EXPECT_EQ(*call("plugin:window|close", "{}"), "null");
    EXPECT_EQ(window.minimizes, 1);
    EXPECT_EQ(window.closes, 1);

    struct Refusal {
        char const* command;
        char const* arguments;
        CallerOrigin origin;
        char const* error;
    };
    // The last two pass the access list and fail later: one names a window other than the
    // caller's, the other is granted but not offered by this shell.
    Refusal const refusals[] = {
        { "plugin:window|set_fullscreen", R"({"label":"main","value":false})", CallerOrigin::Local,
            "Command plugin:window|set_fullscreen not allowed by ACL" },
        { "plugin:shell|open", R"({"path":"https://example.com"})", CallerOrigin::Local, "Command plugin:shell|open not allowed by ACL" },
        { "plugin:window|close", "{}", CallerOrigin::Remote, "Command plugin:window|close not allowed by ACL" },
        { "print_everything", "{}", CallerOrigin::Local, "Command print_everything not allowed by ACL" },
        { "plugin:window|close", R"({"label":"settings"})", CallerOrigin::Local, "window not found: settings" },
        { "plugin:window|create", R"({"options":{}})", CallerOrigin::Local, "Command plugin:window|create is not available in this shell" },
    };
    for (auto const& r : refusals) {
        auto reply = call(r.command, r.arguments, r.origin);
        ASSERT_FALSE(reply) << r.command;
        EXPECT_EQ(reply.error().message, r.error);
    }
    // Both counters still stand at one, so the refused close calls above never reached the window.
    EXPECT_EQ(window.minimizes, 1);
    EXPECT_EQ(window.closes, 1);
}

}
}
