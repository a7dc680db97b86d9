/*
 * Feeds JSON bodies as text to the decoders for print and drawer requests, and reply structures to
 * the encoder, without a server or printer. A successful decode is checked member by member, and a
 * refusal is checked by its exact message with line and column, so rewording a message or shifting
 * a position breaks these tests. Since the decode result holds either a request or an error, each
 * test establishes which one it has before reading members. Lines count from 1, and columns count
 * bytes from 1 within the line.
 */
#include "JsonCodec.h"

#include "TableOrderTicket.h"

#include <gtest/gtest.h>

#include <string>

using namespace pexolin;

TEST(JsonCodec, DecodesTheTableOrderTicket)
{
    // The argument supplies the connection members; the ticket elements come from the shared
    // helper, so the values below must change together with it.
    auto request = decodePrintRequest(test::tableOrderRequest(R"("connection_type":"usb","vendor_id":1208,"product_id":3605)"));
    ASSERT_TRUE(request) << request.error().message;
    // This has to stop the test on a mismatch, because the lines below index up to element 4
    // without a bounds check.
    ASSERT_EQ(request->ticket_data.size(), 5u);
    // std::get throws when the element holds another alternative, so this also checks that the
    // type name chose the right structure.
    auto const& heading = std::get<Heading1>(request->ticket_data[0]);
    EXPECT_EQ(heading.text, "Mesa 4");
    EXPECT_EQ(heading.format, std::vector<std::string> { "center" });
    auto const& text = std::get<Text>(request->ticket_data[1]);
    EXPECT_EQ(text.text, "Pedido 17");
    EXPECT_EQ(text.format, std::vector<std::string> { "bold" });
    auto const& order = std::get<ListOrders>(request->ticket_data[2]).orders.at(0);
    EXPECT_EQ(order.text, "Café");
    EXPECT_EQ(order.quantity, 2u);
    // 1.5 and 3.0 have exact binary forms, so comparing the doubles for equality is sound here; a
    // price such as 0.1 would need more care.
    EXPECT_EQ(order.price, 1.5);
    EXPECT_EQ(order.total, 3.0);
    EXPECT_EQ(order.description, std::vector<std::string> { "sin azúcar" });
    EXPECT_TRUE(std::holds_alternative<NewLine>(request->ticket_data[3]));
    EXPECT_EQ(std::get<QrCode>(request->ticket_data[4]).content, "17");
    EXPECT_EQ(request->connection_type, "usb");
    EXPECT_EQ(request->vendor_id, 1208);
    EXPECT_EQ(request->product_id, 3605);
    // The connection members given above name no address, and an absent optional member must stay
    // empty, not become an empty string.
    EXPECT_FALSE(request->ip_address);
    EXPECT_EQ(request->max_length, 32u);
}

TEST(JsonCodec, AcceptsWhatTheWebAppMaySend)
{
    struct Case {
        char const* name;
        char const* body;
    };
    // Several rows sit on a limit: quantity 4294967295 is the largest u32, vendor_id 65535 the
    // largest u16 and max_length 18446744073709551615 the largest u64. Others fix the leniency:
    // unknown members are skipped at every depth, a newLine ignores even a text of the wrong type,
    // and the type member may come after the members it governs, so a reader cannot rely on seeing
    // it first.
    Case const cases[] = {
        { "minimal", R"({"ticket_data":[],"connection_type":"usb"})" },
        { "null optional members", R"({"ticket_data":[],"connection_type":"network","ip_address":null,"vendor_id":null,"max_length":null})" },
        { "blanks around the document", " \n\t{\"ticket_data\":[],\"connection_type\":\"usb\"}\r\n " },
        { "type after the other members", R"({"ticket_data":[{"text":"x","type":"text"}],"connection_type":"usb"})" },
        { "heading without format", R"({"ticket_data":[{"type":"heading1","text":"x"}],"connection_type":"usb"})" },
        { "format null", R"({"ticket_data":[{"type":"heading2","text":"x","format":null}],"connection_type":"usb"})" },
        { "newLine with extra member", R"({"ticket_data":[{"type":"newLine","text":5}],"connection_type":"usb"})" },
        { "unknown members at every level",
            R"({"x":{"y":[1,{"z":null}]},"ticket_data":[{"type":"listOrders","k":1,"orders":[{"text":"a","quantity":1,"price":3,"total":3,"description":[],"note":"n"}]}],"connection_type":"usb"})" },
        { "empty description",
            R"({"ticket_data":[{"type":"listOrders","orders":[{"text":"a","quantity":0,"price":0.1,"total":-2.5e1,"description":[]}]}],"connection_type":"usb"})" },
        { "largest integers",
            R"({"ticket_data":[{"type":"listOrders","orders":[{"text":"a","quantity":4294967295,"price":1,"total":1,"description":[]}]}],"connection_type":"usb","vendor_id":65535,"product_id":0,"max_length":18446744073709551615})" },
        { "image with url null and base64", R"({"ticket_data":[{"type":"image","url":null,"base64_data":"AA=="}],"connection_type":"usb"})" },
        { "escaped strings", R"({"ticket_data":[{"type":"text","text":"a\"b\\c\u00e9\n"}],"connection_type":"usb"})" },
    };
    for (auto const& c : cases) {
        auto request = decodePrintRequest(c.body);
        // The message after << is evaluated only when the check fails, so error() is not called on
        // a result that holds a request.
        EXPECT_TRUE(request) << c.name << ": " << request.error().message;
    }

    // The table above proves only acceptance; this second body checks the values that come out of
    // its trickier members.
    auto request = decodePrintRequest(
        R"({"ticket_data":[{"type":"text","text":"a\"b\\c\u00e9\n"},{"type":"image","url":null,"base64_data":"AA=="}],"connection_type":"usb","max_length":18446744073709551615})");
    ASSERT_TRUE(request);
    // The JSON escape for U+00E9 must arrive as the two UTF-8 bytes C3 A9, while the escaped
    // quote, backslash and newline become one byte each.
    EXPECT_EQ(std::get<Text>(request->ticket_data[0]).text, "a\"b\\c\xC3\xA9\n");
    EXPECT_FALSE(std::get<Image>(request->ticket_data[1]).url);
    EXPECT_EQ(std::get<Image>(request->ticket_data[1]).base64_data, "AA==");
    // This is 2^64 - 1. A number routed through a double would round to 2^64, so the equality
    // shows that the integer is read at full width.
    EXPECT_EQ(request->max_length, 18446744073709551615ull);
}

TEST(JsonCodec, RefusesWithTheReadersMessageAndPlace)
{
    struct Case {
        char const* body;
        char const* message;
    };
    // For a wrong value the column is where that value starts: in the vendor_id rows the key ends
    // at column 53, the colon is 54 and the value begins at 55. A missing field is reported at the
    // closing brace of its object, as in {} at column 2, and a duplicate at its second key. In the
    // [1,] row the stray comma is reported although the 1 before it is no ticket element either.
    // Floats are printed as parsed, so 1e3 reads 1000.0.
    Case const cases[] = {
        { R"({})", "missing field `ticket_data` at line 1 column 2" },
        { R"({"ticket_data":[]})", "missing field `connection_type` at line 1 column 18" },
        { R"({"ticket_data":[],"connection_type":"usb","connection_type":"usb"})", "duplicate field `connection_type` at line 1 column 43" },
        { R"({"ticket_data":[],"connection_type":"usb","vendor_id":"1208"})",
            "invalid type: string \"1208\", expected u16 at line 1 column 55" },
        { R"({"ticket_data":[],"connection_type":"usb","vendor_id":1208.0})",
            "invalid type: floating point `1208.0`, expected u16 at line 1 column 55" },
        { R"({"ticket_data":[],"connection_type":"usb","vendor_id":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 55" },
        { R"({"ticket_data":[],"connection_type":"usb","vendor_id":70000})",
            "invalid value: integer `70000`, expected u16 at line 1 column 55" },
        { R"({"ticket_data":[],"connection_type":"usb","vendor_id":1e3})",
            "invalid type: floating point `1000.0`, expected u16 at line 1 column 55" },
        { R"({"ticket_data":[],"connection_type":null})", "invalid type: null, expected a string at line 1 column 37" },
        { R"({"ticket_data":{},"connection_type":"usb"})", "invalid type: map, expected a sequence at line 1 column 16" },
        { R"({"ticket_data":[{"type":"Text","text":"x"}],"connection_type":"usb"})",
            "unknown variant `Text`, expected one of `newLine`, `image`, `heading1`, `heading2`, `text`, `listOrders`, `qrCode` at line 1 column 25" },
        { R"({"ticket_data":[{"text":"x"}],"connection_type":"usb"})", "missing field `type` at line 1 column 28" },
        { R"({"ticket_data":[{"type":"heading1"}],"connection_type":"usb"})", "missing field `text` at line 1 column 35" },
        { R"({"ticket_data":[{"type":"heading1","text":"x","format":"bold"}],"connection_type":"usb"})",
            "invalid type: string \"bold\", expected a sequence at line 1 column 56" },
        { R"({"ticket_data":[{"type":"listOrders","orders":[{"text":"a","quantity":1,"price":1,"total":1}]}],"connection_type":"usb"})",
            "missing field `description` at line 1 column 92" },
        { R"({"ticket_data":[{"type":"listOrders","orders":[{"text":"a","quantity":2.5,"price":1,"total":1,"description":[]}]}],"connection_type":"usb"})",
            "invalid type: floating point `2.5`, expected u32 at line 1 column 71" },
        { R"({"ticket_data":[{"type":"qrCode","content":17}],"connection_type":"usb"})",
            "invalid type: integer `17`, expected a string at line 1 column 44" },
        { R"({"ticket_data":[],"connection_type":"usb"} x)", "trailing characters at line 1 column 44" },
        { R"({"ticket_data":[],"connection_type":"usb")", "EOF while parsing an object at line 1 column 41" },
        { "", "EOF while parsing a value at line 1 column 0" },
        { "{\"ticket_data\":[],\n\"connection_type\":usb}", "expected value at line 2 column 19" },
        { R"({"ticket_data":[1,],"connection_type":"usb"})", "trailing comma at line 1 column 19" },
        { R"([])", "invalid type: sequence, expected struct PrintRequest at line 1 column 1" },
        { "{\"ticket_data\":[],\"connection_type\":\"\xFF\"}", "invalid unicode code point at line 1 column 38" },
    };
    for (auto const& c : cases) {
        auto request = decodePrintRequest(c.body);
        // Stops at the first body wrongly accepted, since error() below needs a failed result.
        ASSERT_FALSE(request) << c.body;
        EXPECT_EQ(request.error().message, c.message) << c.body;
    }
}

TEST(JsonCodec, DeepNestingIsRefusedNotOverflowed)
{
    // The brackets balance and sit in an unknown member, so depth is the one thing wrong with this
    // body. It shows that skipped values count towards the limit too; a skipper recursing without
    // one could exhaust the stack at 100000 levels.
    std::string body = R"({"ticket_data":[],"connection_type":"usb","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
    auto request = decodePrintRequest(body);
    ASSERT_FALSE(request);
    // Just the start of the message is fixed, which leaves the limit and the reported position
    // free to change.
    EXPECT_TRUE(request.error().message.starts_with("recursion limit exceeded")) << request.error().message;
}

TEST(JsonCodec, DecodesDrawerRequests)
{
    // The decoder must hand on "Network" with its capital, as it does not normalise or judge the
    // connection type, and the unknown member is skipped as in print requests.
    auto drawer = decodeDrawerRequest(R"({"connection_type":"Network","ip_address":"127.0.0.1","extra":[]})");
    ASSERT_TRUE(drawer) << drawer.error().message;
    EXPECT_EQ(drawer->connection_type, "Network");
    EXPECT_EQ(drawer->ip_address, "127.0.0.1");
    EXPECT_FALSE(drawer->vendor_id);

    auto missing = decodeDrawerRequest(R"({"vendor_id":1})");
    ASSERT_FALSE(missing);
    // Column 15 is the closing brace of the 15-byte body, the same rule as for print requests.
    EXPECT_EQ(missing.error().message, "missing field `connection_type` at line 1 column 15");
}

TEST(JsonCodec, EncodesRepliesCompactlyInMemberOrder)
{
    EXPECT_EQ(encodeJson(StatusReply { "Printed successfully" }), R"({"status":"Printed successfully"})");
    EXPECT_EQ(encodeJson(StatusReply { "a\"b\\c\n\x01é" }), "{\"status\":\"a\\\"b\\\\c\\n\\u0001é\"}");
    EXPECT_EQ(encodeJson(UsbPrinterList {}), R"({"printers":[]})");
    UsbPrinterList list { { UsbPrinter { 1, 4, "1208", "3605", "Unknown (Permission denied)", "USB Printer", "N/A" } } };
    // The literal needs the json delimiter because the text contains a closing parenthesis
    // followed by a quote, which would end a plain raw string early. The two ids are strings and
    // stay quoted, while bus and address are numbers.
    EXPECT_EQ(encodeJson(list),
        R"json({"printers":[{"bus_number":1,"device_address":4,"vendor_id":"1208","product_id":"3605","manufacturer":"Unknown (Permission denied)","product":"USB Printer","serial_number":"N/A"}]})json");
}

TEST(JsonCodec, CountsOnlyTheLineBreaksTheClientSent)
{
    // "\n" escapes decode to line breaks inside the body's own bytes; the
    // place of a later problem still counts the body's lines as sent.
    struct Case {
        char const* body;
        char const* message;
    };
    Case const cases[] = {
        { "{\"ticket_data\":[],\"connection_type\":\"a\\nb\\nc\",\n\"vendor_id\":\"x\"}",
            "invalid type: string \"x\", expected u16 at line 2 column 13" },
        { "{\"ticket_data\":[],\n\"connection_type\":\"a\\nb\\u000a\\q\"}", "invalid escape at line 2 column 30" },
        { "{\"ticket_data\":[{\"type\":\"text\",\"text\":\"l1\\nl2\"},\n{\"type\":\"text\"}],\"connection_type\":\"usb\"}",
            "missing field `text` at line 2 column 15" },
    };
    for (auto const& c : cases) {
        auto request = decodePrintRequest(c.body);
        ASSERT_FALSE(request) << c.body;
        EXPECT_EQ(request.error().message, c.message) << c.body;
    }
}
