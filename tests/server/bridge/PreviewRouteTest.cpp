/*
 * Runs a bridge in the test and talks to it over HTTP, mostly setting the preview route against
 * the print route. For a good request, the picture in the preview reply must equal the one drawn
 * from the bytes that a fake printer received for the same body. For bad requests, the two replies
 * are compared with each other, so expected texts are spelled out just where the routes differ or
 * a wording matters. Fake image and printer servers run on local ports, and the printer's port
 * reaches the bridge through its configuration.
 */
#include "Handlers.h"

#include "EscPosInterpreter.h"
#include "PreviewPng.h"
#include "TicketPreview.h"

#include "Base64Text.h"
#include "FakeImageServer.h"
#include "FakeNetworkPrinter.h"
#include "TableOrderTicket.h"
#include "TestBridge.h"

#include <gtest/gtest.h>

using namespace pexolin;
using namespace pexolin::test;
using pexolin::test::encodeBase64;

namespace {

// The connection members give an address but no port, so a test that really prints must set the
// port with configWithPrinter.
std::string const textTicket = test::tableOrderRequest(R"("connection_type":"network","ip_address":"127.0.0.1")");

// The text is inserted without JSON escaping, so it must contain no quotes, backslashes or control
// characters.
std::string status(std::string const& text)
{
    return R"({"status":")" + text + R"("})";
}

// The span does not own its bytes: the string has to outlive it, so pass a named reply's body and
// keep the reply.
std::span<std::uint8_t const> bytesOf(std::string const& text)
{
    return { reinterpret_cast<std::uint8_t const*>(text.data()), text.size() };
}

// A small logo as a PNG: a 40 × 24 frame with a diagonal.
std::string logoPng()
{
    PreviewCanvas canvas;
    canvas.width = 40;
    // The rows must exist before the loop writes to them, so the height of 24 here has to match
    // the loop bound.
    canvas.extendTo(24);
    for (unsigned y = 0; y < 24; ++y)
        for (unsigned x = 0; x < 40; ++x)
            canvas.row(y)[x] = (x < 2 || x >= 38 || y < 2 || y >= 22 || x == y + 8) ? 1 : 0;
    auto png = encodePreviewPng(canvas);
    // An encoding failure yields an empty string, which then shows up as a broken image in the
    // test using it.
    return png ? std::string(png->begin(), png->end()) : std::string();
}

BridgeConfig configWithPrinter(std::uint16_t printerPort)
{
    auto config = testConfig();
    config.networkPrinterPort = printerPort;
    return config;
}

}

TEST(PreviewRoute, AnswersThePictureOfWhatThePrinterWouldGet)
{
    // Declared before the bridge, so the image server and the printer are destroyed after it and
    // outlast any request it still has running.
    FakeImageServer images;
    images.set("/logo.png", { 200, "image/png", logoPng() });
    FakeNetworkPrinter printer;
    TestBridge bridge(configWithPrinter(printer.port()));
    HttpClient client(bridge.port());

    // The same logo goes in twice, once by address and once inline as base64, so both ways of
    // supplying an image are drawn and printed in one ticket.
    std::string const withPicture = R"({"ticket_data":[{"type":"image","url":")" + images.url("/logo.png")
        + R"("},{"type":"text","text":"Mesa 4","format":["center"]},{"type":"image","base64_data":")" + encodeBase64(logoPng())
        + R"("}],"connection_type":"network","ip_address":"127.0.0.1"})";
    std::vector<std::string> const bodies { textTicket, withPicture };
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        SCOPED_TRACE(bodies[i].substr(0, 80));
        auto const preview = client.postJson("/preview", bodies[i], { { "origin", "http://localhost:3000" } });
        ASSERT_EQ(preview.status, 200u) << preview.body;
        EXPECT_EQ(preview.header("content-type"), "image/png");
        EXPECT_EQ(preview.header("access-control-allow-origin"), "http://localhost:3000");
        auto const picture = decodePreviewPng(bytesOf(preview.body));
        ASSERT_TRUE(picture) << picture.error().message;
        EXPECT_EQ(picture->width, 576u);

        // The same request printed: its bytes, drawn, are the same picture.
        EXPECT_EQ(client.postJson("/print", bodies[i]).body, status("Printed successfully"));
        // The one printer serves the whole loop and keeps its earlier connections, so pass i waits
        // for i + 1 closed ones and then reads the connection at index i. Reading before the close
        // could give a ticket cut short.
        ASSERT_TRUE(printer.waitForClosed(i + 1));
        auto const printed = drawEscPos(printer.connections().at(i));
        ASSERT_TRUE(printed) << printed.error().message;
        EXPECT_TRUE(*picture == *printed);
    }
}

TEST(PreviewRoute, IgnoresTheConnectionAndTakesThePaperWidthFromTheQuery)
{
    TestBridge bridge;
    HttpClient client(bridge.port());
    struct Case {
        std::string target;
        std::string body;
        unsigned width;
    };
    // Width follows the paper: 384 dots for 58 and 576 for 80 or when none is given. The last row
    // also shows that a longer path still reaches the route, that other query parameters are
    // passed over, and that an empty ticket still gives a picture.
    std::vector<Case> const cases {
        // No printer is named or reached: connection members are not looked at.
        { "/preview", R"({"ticket_data":[{"type":"text","text":"Hola"}],"connection_type":"bogus","vendor_id":1})", 576 },
        { "/preview?paper=58", R"({"ticket_data":[{"type":"text","text":"Hola"}],"connection_type":"usb"})", 384 },
        { "/preview/anything?x=1&paper=80", R"({"ticket_data":[],"connection_type":""})", 576 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.target);
        auto const reply = client.postJson(c.target, c.body);
        ASSERT_EQ(reply.status, 200u) << reply.body;
        auto const picture = decodePreviewPng(bytesOf(reply.body));
        ASSERT_TRUE(picture) << picture.error().message;
        EXPECT_EQ(picture->width, c.width);
    }
    // A width other than the two known ones is refused, not rounded to the nearest; the reply is
    // then JSON instead of a picture.
    auto const badPaper = client.postJson("/preview?paper=112", R"({"ticket_data":[],"connection_type":"usb"})");
    EXPECT_EQ(badPaper.header("content-type"), "application/json");
    EXPECT_EQ(badPaper.body, status("Failed to preview: paper must be 58 or 80 (millimetres)"));
}

TEST(PreviewRoute, RefusesAsThePrintRouteDoes)
{
    TestBridge bridge;
    HttpClient client(bridge.port());
    struct Case {
        std::string method;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
    };
    // In turn: a wrong method, a wrong content type, a body without its required members, an
    // unknown element type, and an otherwise good ticket from a foreign origin. The headers are
    // written out because the content type is itself under test.
    std::vector<Case> const cases {
        { "GET", {}, "" },
        { "POST", { { "content-type", "text/plain" } }, textTicket },
        { "POST", { { "content-type", "application/json" } }, "{}" },
        { "POST", { { "content-type", "application/json" } }, R"({"ticket_data":[{"type":"Text","text":"x"}],"connection_type":"usb"})" },
        { "POST", { { "content-type", "application/json" }, { "origin", "https://evil.example" } }, textTicket },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.method + " " + c.body);
        auto const print = client.send(c.method, "/print", c.body, c.headers);
        auto const preview = client.send(c.method, "/preview", c.body, c.headers);
        // Without this floor, two routes that both wrongly accepted the request could still agree
        // with each other and pass.
        EXPECT_GE(print.status, 400u);
        EXPECT_EQ(preview.status, print.status);
        EXPECT_EQ(preview.body, print.body);
        EXPECT_EQ(preview.header("content-type"), print.header("content-type"));
        // The first four rows send no origin, so it is the last one that shows a refused origin is
        // not echoed back.
        EXPECT_FALSE(preview.header("access-control-allow-origin"));
    }
    // A preflight is answered as for every route.
    auto const preflight = client.send("OPTIONS", "/preview", "",
        { { "origin", "https://admin.pexolin.app" }, { "access-control-request-method", "POST" },
            { "access-control-request-headers", "Content-Type" } });
    EXPECT_EQ(preflight.status, 200u);
    EXPECT_EQ(preflight.header("access-control-allow-origin"), "https://admin.pexolin.app");
}

TEST(PreviewRoute, FailsWithThePrintRoutesWords)
{
    FakeImageServer images;
    // The bytes open with the true PNG signature, so a check of the first bytes alone would accept
    // them; the failure has to come from decoding.
    images.set("/broken.png", { 200, "image/png", "\x89PNG\r\n\x1a\n but not really" });
    images.set("/missing.png", { 404, "text/plain", "no" });
    // The printer refuses: a print that gets as far as the printer fails there,
    // so only failures before it are compared.
    TestBridge bridge(configWithPrinter(FakeNetworkPrinter::refusingPort()));
    HttpClient client(bridge.port());
    // Wraps a single element in a valid request, so that the element is the one possible cause of
    // a failure before the printer.
    auto const ticketWith = [](std::string const& element) {
        return R"({"ticket_data":[)" + element + R"(],"connection_type":"network","ip_address":"127.0.0.1"})";
    };
    // The image failures are, in order, an undecodable file, a 404, a refused download connection,
    // bad base64 and an image with no source at all. The QR code must stay last, because the check
    // after the loop fetches it with back().
    std::vector<std::string> const bodies {
        ticketWith(R"({"type":"image","url":")" + images.url("/broken.png") + R"("})"),
        ticketWith(R"({"type":"image","url":")" + images.url("/missing.png") + R"("})"),
        ticketWith(R"({"type":"image","url":"http://127.0.0.1:)" + std::to_string(FakeNetworkPrinter::refusingPort()) + R"(/logo.png"})"),
        ticketWith(R"({"type":"image","base64_data":"not base64!"})"),
        ticketWith(R"({"type":"image"})"),
        ticketWith(R"({"type":"qrCode","content":")" + std::string(7090, '7') + R"("})"),
    };
    for (auto const& body : bodies) {
        SCOPED_TRACE(body.substr(0, 120));
        auto const print = client.postJson("/print", body);
        auto const preview = client.postJson("/preview", body);
        // A failure while making the ticket still answers 200; a client has to tell it from a
        // picture by the content type and the status text.
        EXPECT_EQ(preview.status, 200u);
        EXPECT_EQ(preview.header("content-type"), "application/json");
        EXPECT_TRUE(preview.body.starts_with(R"({"status":"Failed to print: )")) << preview.body;
        // The QR code fails while the ticket is built, after the printer was
        // opened; the pictures fail before any printer is named.
        if (body.find("qrCode") == std::string::npos) {
            EXPECT_EQ(preview.body, print.body);
        }
    }
    // The limit in the message is exclusive, so 7090 digits is already one too many. This is the
    // full text for the case that the loop checks by its prefix alone.
    EXPECT_EQ(client.postJson("/preview", bodies.back()).body,
        status("Failed to print: Input error: QR code data is too long (7090), its length should be smaller than 7090"));
    // Bytes that reach a printer but cannot be drawn say so, with the offset.
    EXPECT_EQ(client.postJson("/preview", ticketWith(R"({"type":"text","text":"Mesa \u0007"})")).body,
        status("Failed to preview: unknown byte 0x07 at offset 22"));
}
