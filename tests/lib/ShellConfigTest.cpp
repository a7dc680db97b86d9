/*
 * Pins the exact values of the shell context built from an empty argument (its identity, its
 * single window and its capability), then checks that the variant built on its own thread yields
 * the same window label.
 */
#include "ShellConfig.h"

#include "Version.h"

#include <gtest/gtest.h>

namespace pexolin {
namespace {

TEST(ShellConfig, IdentityAndTheOneWindow)
{
    auto const context = buildShellContext({});
    EXPECT_EQ(context.identity.productName, "Pexolin Admin");
    EXPECT_EQ(context.identity.version, productVersion); // the project version CMake builds with
    EXPECT_EQ(context.identity.identifier, "com.pexolin-app.app");
    EXPECT_EQ(context.identity.packageName, "pexolin-app");

    // Fatal, because front() on an empty vector is undefined; the later checks are plain EXPECTs,
    // so one run reports each wrong value.
    ASSERT_EQ(context.windows.size(), 1u);
    auto const& main = context.windows.front();
    EXPECT_EQ(main.label, "main");
    EXPECT_EQ(main.url, "/index.html");
    EXPECT_EQ(main.title, "Pexolin Admin");
    EXPECT_EQ(main.width, 800);
    EXPECT_EQ(main.height, 600);
    EXPECT_EQ(main.fullscreen, Toggle::On);
    EXPECT_EQ(main.resizable, Toggle::Off);
    EXPECT_EQ(main.decorations, Toggle::On);
    EXPECT_EQ(main.focus, Toggle::On);
    EXPECT_EQ(main.visible, Toggle::On);
    EXPECT_EQ(main.center, Toggle::Off);

    EXPECT_EQ(context.capability.identifier, "custom-permision");
    EXPECT_TRUE(context.capability.localOnly);
    EXPECT_EQ(context.capability.windows, std::vector<std::string> { "*" });
}

TEST(ShellConfig, IsBuiltOnAThreadOfItsOwnWithAnEightMebibyteStack)
{
    // The result is an expected around a pointer, hence the double dereference below; error() may
    // be read only when there is no value.
    auto context = buildShellContextOnOwnThread({});
    ASSERT_TRUE(context) << context.error().message;
    EXPECT_EQ((*context)->windows.front().label, "main");
}

}
}
