/*
 * Checks host handling as plain function calls, with no socket or running server. bridgeHosts
 * turns a listening address and port into the Host values the bridge answers to, and dispatch
 * takes that list along with the allowed origins and a request head. The second test feeds the
 * output of the first function into the second, so a change in the list's form or order shows up
 * in both.
 */
#include "Routing.h"

#include <gtest/gtest.h>

using namespace pexolin;

// The lists are compared as whole vectors, so order counts: the address comes first, then
// localhost. An IPv6 address gains brackets to keep its colons apart from the port's, so ::1 with
// 5173 gives [::1]:5173.
TEST(Routing, TheBridgeIsNamedByItsAddressOrLocalhostWithItsPort)
{
    struct Case {
        std::string address;
        std::uint16_t port;
        std::vector<std::string> hosts;
    };
    for (auto const& c : std::vector<Case> {
             { "127.0.0.1", 5173, { "127.0.0.1:5173", "localhost:5173" } },
             { "127.0.0.1", 40123, { "127.0.0.1:40123", "localhost:40123" } },
             { "::1", 5173, { "[::1]:5173", "localhost:5173" } },
         }) {
        EXPECT_EQ(bridgeHosts(c.address, c.port), c.hosts) << c.address;
    }
}

TEST(Routing, AHostThatDoesNotNameTheBridgeIsRefusedBeforeCorsAndRoutes)
{
    auto const hosts = bridgeHosts("127.0.0.1", 5173);
    std::vector<std::string> const origins { "https://admin.pexolin.app" };
    std::string const refusal = "Host not allowed: requests must be addressed to 127.0.0.1:5173 or localhost:5173";

    struct Case {
        // Absent and empty differ: nullopt is let through, while an empty string is a Host that
        // matches no entry and is refused.
        std::optional<std::string_view> host;
        std::string_view method;
        std::string_view target;
        std::optional<std::string_view> origin;
        bool allowed;
    };
    for (auto const& c : std::vector<Case> {
             { "127.0.0.1:5173", "GET", "/usb-printers", std::nullopt, true },
             { "localhost:5173", "GET", "/usb-printers", std::nullopt, true },
             // Host names are case-insensitive.
             { "LocalHost:5173", "POST", "/print", "https://admin.pexolin.app", true },
             // HTTP/1.0 clients may send none; a browser always does.
             { std::nullopt, "GET", "/usb-printers", std::nullopt, true },
             // A rebound name: same-origin to the page, so no Origin at all.
             { "evil.example:5173", "GET", "/usb-printers", std::nullopt, false },
             { "evil.example:5173", "GET", "/", std::nullopt, false },
             // Refused before the CORS policy would answer the preflight.
             { "evil.example:5173", "OPTIONS", "/print", "https://admin.pexolin.app", false },
             // The bridge does not listen on ::1, so no browser reaches it by that name.
             { "[::1]:5173", "GET", "/", std::nullopt, false },
             // Without the port a Host names port 80.
             { "127.0.0.1", "GET", "/", std::nullopt, false },
             { "localhost:80", "GET", "/", std::nullopt, false },
             { "127.0.0.1:51730", "GET", "/", std::nullopt, false },
             { "localhost.:5173", "GET", "/", std::nullopt, false },
             { "", "GET", "/", std::nullopt, false },
         }) {
        SCOPED_TRACE(std::string(c.host.value_or("(none)")) + " " + std::string(c.method) + " " + std::string(c.target));
        // The requested method is set for every row so that the OPTIONS row, with its allowed
        // origin, is a preflight whose 403 can come only from its Host.
        RequestHead head {
            .method = c.method,
            .host = c.host,
            .target = c.target,
            .origin = c.origin,
            .accessControlRequestMethod = "POST",
        };
        auto routed = dispatch(head, origins, hosts);
        if (c.allowed) {
            EXPECT_TRUE(!routed.reply || routed.reply->status == 200);
        } else {
            // Stops the whole test when there is no reply, since the checks below dereference it.
            ASSERT_TRUE(routed.reply);
            EXPECT_EQ(routed.reply->status, 403u);
            EXPECT_EQ(routed.reply->body, refusal);
            EXPECT_EQ(routed.reply->contentType, "text/plain; charset=utf-8");
            EXPECT_TRUE(routed.reply->headers.empty());
        }
    }
}
