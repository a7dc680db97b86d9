/*
 * Checks the access list built from the shell's own capability: which commands it grants, and how
 * a check combines command, window label and caller origin. The first two tests take their list
 * from shippedAcl(), so they follow whatever buildShellContext puts in the capability. The last
 * builds a capability by hand to show that unknown permission names grant nothing.
 */
#include "Acl.h"

#include "ShellConfig.h"

#include <gtest/gtest.h>

namespace pexolin {
namespace {

Acl shippedAcl()
{
    return Acl(buildShellContext({}).capability);
}

TEST(Acl, ResolvesTheCapabilityToExactlyTheSixWindowAndWebViewCommands)
{
    // The sets are compared whole, so a command added to the capability fails this test just as a
    // removed one does.
    std::set<std::string, std::less<>> const expected {
        "plugin:window|create",
        "plugin:window|close",
        "plugin:window|minimize",
        "plugin:webview|create_webview",
        "plugin:webview|create_webview_window",
        "plugin:webview|webview_close",
    };
    EXPECT_EQ(shippedAcl().allowedCommands(), expected);
}

TEST(Acl, ChecksCommandWindowAndOrigin)
{
    struct Case {
        char const* command;
        char const* window;
        CallerOrigin origin;
        bool allowed;
    };
    Case const cases[] = {
        { "plugin:window|close", "main", CallerOrigin::Local, true },
        { "plugin:window|minimize", "main", CallerOrigin::Local, true },
        { "plugin:webview|webview_close", "other", CallerOrigin::Local, true }, // windows: "*"
        { "plugin:window|set_fullscreen", "main", CallerOrigin::Local, false },
        { "plugin:window|start_dragging", "main", CallerOrigin::Local, false },
        { "plugin:shell|open", "main", CallerOrigin::Local, false },
        { "plugin:window|close", "main", CallerOrigin::Remote, false }, // local content only
        { "plugin:window|minimize", "main", CallerOrigin::Remote, false },
    };
    auto const acl = shippedAcl();
    for (auto const& c : cases) {
        auto result = acl.check(c.command, c.window, c.origin);
        EXPECT_EQ(result.has_value(), c.allowed) << c.command;
        if (!c.allowed) {
            // The message names the command alone, so a refusal because of a remote origin reads
            // the same as one for a command that is not granted.
            EXPECT_EQ(result.error().message, std::string("Command ") + c.command + " not allowed by ACL");
        }
    }
}

TEST(Acl, UnknownPermissionsGrantNothing)
{
    // Neither the made-up name nor the empty one resolves to a command, so even a local close is
    // refused.
    Acl const acl(Capability { "c", "", { "*" }, true, { "core:window:allow-everything", "" } });
    EXPECT_TRUE(acl.allowedCommands().empty());
    EXPECT_FALSE(acl.check("plugin:window|close", "main", CallerOrigin::Local));
}

}
}
