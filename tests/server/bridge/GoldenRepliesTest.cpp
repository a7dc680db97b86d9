/*
 * Sends a table of requests as raw bytes to one running bridge and turns every exchange into a
 * text record, matched by name against the stored ones. requestText builds the bytes; record fills
 * in the port, sends them and writes down both sides, with describeReply for the answer;
 * withoutPort then puts the placeholder back. In update mode the records are written out and the
 * comparison is skipped. Otherwise parseGolden reads the file, and a record missing on either side
 * is a failure, as is a difference in text.
 */
#include "Server.h"

#include "FakeNetworkPrinter.h"
#include "LoopbackListen.h"
#include "ReferenceFiles.h"
#include "TestBridge.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using namespace pexolin;
using namespace pexolin::test;

// Every route's whole reply (status line, every header, body) for a table of
// requests, compared with a file kept beside the tests. A change to any reply
// shows up here as a difference in that file; a change meant to alter replies
// rewrites it with PEXOLIN_UPDATE_REFERENCES=1 and the difference is reviewed.

namespace {

// The macro has to be a string literal, since the compiler joins it to the file name.
std::string const goldenPath = PEXOLIN_BRIDGE_FIXTURES "/golden-replies.txt";

// Printable ASCII stays as it is; anything else is written as \xNN, so the
// file shows every byte and stays one line per body.
std::string escaped(std::string_view bytes)
{
    std::string text;
    for (char c : bytes) {
        // Where char is signed, a byte such as 0xC3 is negative and would print as FFFFFFC3, so it
        // is made unsigned first.
        auto u = static_cast<unsigned char>(c);
        // Doubled so that a backslash in the data cannot be taken for the start of an escape: the
        // four characters \x0A become \\x0A, while a real line feed becomes \x0A.
        if (c == '\\') {
            text += "\\\\";
        } else if (u >= 0x20 && u < 0x7F) {
            text += c;
        } else {
            // Room for the backslash, the x, two digits and the terminating zero.
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", u);
            text += hex;
        }
    }
    return text;
}

// The 64-bit FNV-1a hash: XOR with the byte first, then multiply, with overflow wrapping modulo
// 2^64. The golden file holds its results, so changing a constant or the order would make every
// recorded picture differ. It serves to notice changes, not to resist forged input.
std::uint64_t fnv1a(std::string_view bytes)
{
    std::uint64_t hash = 14695981039346656037ull;
    for (char c : bytes) {
        // Without the cast a negative char would be sign-extended and flip the upper bits of the
        // hash as well.
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    return hash;
}

// The port is the only thing that varies between runs: it is written as
// {port}. (Ephemeral ports have five digits, so lengths do not vary.)
std::string withoutPort(std::string text, std::uint16_t port)
{
    // The colon limits the match to a port after a host. The same digits in a hash or after
    // "Content-Length: " are left alone.
    std::string const needle = ":" + std::to_string(port);
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at))
        text.replace(at, needle.size(), ":{port}");
    return text;
}

// The reply as lines: "< " and the status line or a header, then the body on
// one line. A picture is told by its size and hash rather than its bytes.
std::string describeReply(std::string const& reply)
{
    // The first blank line ends the head. A reply without one, an empty reply included, is
    // recorded whole as incomplete, so it differs from any complete record.
    auto const end = reply.find("\r\n\r\n");
    if (end == std::string::npos)
        return "< (incomplete) " + escaped(reply) + "\n";
    std::string text;
    // The part taken stops before the blank line, so the loop sees the status line and the headers
    // and nothing else.
    std::istringstream head(reply.substr(0, end));
    bool picture = false;
    for (std::string line; std::getline(head, line);) {
        // getline splits at the line feed and leaves the carriage return, which would otherwise be
        // recorded as \x0D on each line.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // The match is exact in case. A picture sent with another spelling of this header would
        // have its bytes written out in full.
        if (line.starts_with("Content-Type: image/"))
            picture = true;
        text += "< " + escaped(line) + "\n";
    }
    // Skips the four bytes of the blank line. This is a view into reply, so no copy is made of
    // what may be a whole picture.
    std::string_view const body = std::string_view(reply).substr(end + 4);
    if (picture)
        text += "<body " + std::to_string(body.size()) + " bytes, FNV-1a " + std::to_string(fnv1a(body)) + "\n";
    else
        text += "<body " + escaped(body) + "\n";
    return text;
}

// One row of the table. The rows use designated initialisers, which must follow the order of
// declaration, so reordering these fields breaks rows that set several. The name is the heading of
// the record and the key for the comparison, so it has to be unique.
struct Request {
    std::string name;
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Who the request says it is for; empty sends no Host at all.
    std::string host = "127.0.0.1:{port}";
    // The body's length as declared, when it is not the body's own.
    std::optional<std::size_t> declaredLength;
    // Sent as written instead of the request built from the fields above.
    std::string raw;
};

// Builds an HTTP/1.1 request that still holds the {port} placeholder, which record replaces. A raw
// text wins over all other fields and gets nothing added, not even a Connection header.
std::string requestText(Request const& request)
{
    if (!request.raw.empty())
        return request.raw;
    std::string text = request.method + " " + request.target + " HTTP/1.1\r\n";
    if (!request.host.empty())
        text += "Host: " + request.host + "\r\n";
    for (auto const& [name, value] : request.headers)
        text += name + ": " + value + "\r\n";
    // A declared length of 5000 with an empty body promises bytes that are never sent, so the
    // bridge has to refuse on the header alone.
    auto const length = request.declaredLength.value_or(request.body.size());
    // A POST states its length even when that is 0, as in the row for usb printers by POST, while
    // a GET without a body leaves the header out.
    if (length > 0 || request.method == "POST")
        text += "Content-Length: " + std::to_string(length) + "\r\n";
    text += "Connection: close\r\n\r\n" + request.body;
    return text;
}

// The rows use this origin as an allowed one and the next as one to be refused.
std::string const admin = "https://admin.pexolin.app";
std::string const stranger = "https://evil.example";
// Names the loopback address without a port, so the job goes to the fake printer through the
// configured network port.
std::string const networkPrint
    = R"({"ticket_data":[{"type":"text","text":"Mesa 4"}],"connection_type":"network","ip_address":"127.0.0.1","max_length":32})";
std::string const networkDrawer = R"({"connection_type":"network","ip_address":"127.0.0.1"})";
std::string const previewBody = R"({"ticket_data":[{"type":"text","text":"Mesa 4"}],"connection_type":"network"})";

using Headers = std::vector<std::pair<std::string, std::string>>;
Headers const json { { "Content-Type", "application/json" } };

// Takes the headers by value, so a call with json extends a copy and leaves the shared list as it
// is.
Headers with(Headers headers, std::string name, std::string value)
{
    headers.emplace_back(std::move(name), std::move(value));
    return headers;
}

// Sent in this order to the same bridge, which is also the order of the records in the file. The
// table is built from the strings and the json list above, and objects at namespace scope are
// initialised from top to bottom, so those have to stay above it. A new or renamed row fails as
// not recorded until the file is rewritten. A row that breaks several rules shows by its recorded
// reply which check comes first.
std::vector<Request> const requests = {
    // Served.
    { .name = "root", .method = "GET", .target = "/" },
    { .name = "root takes any method and ignores its body",
        .method = "POST",
        .target = "/",
        .headers = { { "Content-Type", "text/plain" } },
        .body = "ignored" },
    { .name = "root without a body", .method = "HEAD", .target = "/" },
    { .name = "root with a query, from an allowed origin", .method = "GET", .target = "/?q=1", .headers = { { "Origin", admin } } },
    { .name = "OPTIONS without an origin is the root", .method = "OPTIONS", .target = "/" },
    { .name = "root without a Host", .method = "GET", .target = "/", .host = "" },
    { .name = "localhost names the bridge", .method = "GET", .target = "/", .host = "LocalHost:{port}" },
    { .name = "preflight",
        .method = "OPTIONS",
        .target = "/print",
        .headers = { { "Origin", admin }, { "Access-Control-Request-Method", "POST" }, { "Access-Control-Request-Headers", "Content-Type" } } },
    { .name = "preflight of a page that may not reach private networks unasked",
        .method = "OPTIONS",
        .target = "/open-drawer",
        .headers = { { "Origin", "http://localhost:3000" }, { "Access-Control-Request-Method", "POST" },
            { "Access-Control-Request-Private-Network", "true" } } },
    { .name = "preflight for any path",
        .method = "OPTIONS",
        .target = "/nowhere",
        .headers = { { "Origin", admin }, { "Access-Control-Request-Method", "GET" } } },
    { .name = "print", .method = "POST", .target = "/print", .headers = json, .body = networkPrint },
    { .name = "print from an allowed origin", .method = "POST", .target = "/print", .headers = with(json, "Origin", admin), .body = networkPrint },
    { .name = "print under a longer path, with a charset",
        .method = "POST",
        .target = "/print/extra?x=1",
        .headers = { { "Content-Type", "Application/JSON; charset=utf-8" } },
        .body = networkPrint },
    { .name = "print without a content type", .method = "POST", .target = "/print", .body = networkPrint },
    { .name = "print that fails inside its reply",
        .method = "POST",
        .target = "/print",
        .headers = json,
        .body = R"({"ticket_data":[],"connection_type":"bogus"})" },
    { .name = "usb printers", .method = "GET", .target = "/usb-printers", .headers = { { "Origin", admin } } },
    { .name = "open drawer", .method = "POST", .target = "/open-drawer", .headers = json, .body = networkDrawer },
    { .name = "printer status", .method = "POST", .target = "/printer-status", .headers = with(json, "Origin", admin), .body = networkDrawer },
    { .name = "preview", .method = "POST", .target = "/preview?paper=58", .headers = json, .body = previewBody },
    { .name = "preview of a paper it does not know", .method = "POST", .target = "/preview?paper=57", .headers = json, .body = previewBody },

    // Refused, one rule broken at a time.
    { .name = "Host of another name", .method = "GET", .target = "/usb-printers", .host = "evil.example:{port}" },
    { .name = "Host without the port", .method = "GET", .target = "/", .host = "127.0.0.1" },
    { .name = "origin not allowed", .method = "GET", .target = "/usb-printers", .headers = { { "Origin", stranger } } },
    { .name = "preflight from an origin not allowed",
        .method = "OPTIONS",
        .target = "/print",
        .headers = { { "Origin", stranger }, { "Access-Control-Request-Method", "POST" } } },
    { .name = "preflight for a method not allowed",
        .method = "OPTIONS",
        .target = "/print",
        .headers = { { "Origin", admin }, { "Access-Control-Request-Method", "PUT" } } },
    { .name = "preflight without a method", .method = "OPTIONS", .target = "/print", .headers = { { "Origin", admin } } },
    { .name = "preflight for a header not allowed",
        .method = "OPTIONS",
        .target = "/print",
        .headers = { { "Origin", admin }, { "Access-Control-Request-Method", "POST" },
            { "Access-Control-Request-Headers", "content-type, authorization" } } },
    { .name = "unknown route", .method = "GET", .target = "/status" },
    { .name = "routes are case-sensitive", .method = "GET", .target = "/Print" },
    { .name = "routes are not percent-decoded", .method = "POST", .target = "/pr%69nt", .headers = json, .body = networkPrint },
    { .name = "print by GET", .method = "GET", .target = "/print" },
    { .name = "usb printers by POST", .method = "POST", .target = "/usb-printers" },
    { .name = "open drawer by GET", .method = "GET", .target = "/open-drawer" },
    { .name = "printer status by GET", .method = "GET", .target = "/printer-status" },
    { .name = "preview by GET", .method = "GET", .target = "/preview" },
    { .name = "print as text", .method = "POST", .target = "/print", .headers = { { "Content-Type", "text/plain" } }, .body = networkPrint },
    { .name = "print with a content type that does not parse",
        .method = "POST",
        .target = "/print",
        .headers = { { "Content-Type", "application" } },
        .body = networkPrint },
    { .name = "open drawer as XML", .method = "POST", .target = "/open-drawer", .headers = { { "Content-Type", "application/xml" } }, .body = "{}" },
    { .name = "print of an empty object", .method = "POST", .target = "/print", .headers = json, .body = "{}" },
    { .name = "print with text after the document", .method = "POST", .target = "/print", .headers = json, .body = networkPrint + " x" },
    { .name = "open drawer that is not JSON", .method = "POST", .target = "/open-drawer", .headers = json, .body = "connection_type=usb" },
    { .name = "printer status of an empty body", .method = "POST", .target = "/printer-status", .headers = json, .body = "" },
    { .name = "preview of a number", .method = "POST", .target = "/preview", .headers = json, .body = "17" },
    { .name = "body larger than the bridge takes", .method = "POST", .target = "/print", .headers = json, .declaredLength = 5000 },
    { .name = "request line that does not parse", .raw = "GET /\r\n\r\n" },

    // Refused, several rules broken at once: Host, then origin, then route,
    // then method, then content type, then body.
    { .name = "Host before origin and route",
        .method = "POST",
        .target = "/status",
        .headers = { { "Origin", stranger }, { "Content-Type", "text/plain" } },
        .body = "{",
        .host = "evil.example:{port}" },
    { .name = "Host before a valid preflight",
        .method = "OPTIONS",
        .target = "/print",
        .headers = { { "Origin", admin }, { "Access-Control-Request-Method", "POST" } },
        .host = "evil.example:{port}" },
    { .name = "origin before route", .method = "GET", .target = "/status", .headers = { { "Origin", stranger } } },
    { .name = "origin before a bad preflight",
        .method = "OPTIONS",
        .target = "/print",
        .headers = { { "Origin", stranger }, { "Access-Control-Request-Method", "PUT" } } },
    { .name = "preflight method before its headers",
        .method = "OPTIONS",
        .target = "/print",
        .headers = { { "Origin", admin }, { "Access-Control-Request-Method", "DELETE" },
            { "Access-Control-Request-Headers", "authorization" } } },
    { .name = "origin before content type and body",
        .method = "POST",
        .target = "/print",
        .headers = { { "Origin", stranger }, { "Content-Type", "text/plain" } },
        .body = "{" },
    { .name = "route before content type",
        .method = "POST",
        .target = "/status",
        .headers = { { "Origin", admin }, { "Content-Type", "text/plain" } },
        .body = "{" },
    { .name = "method before content type and body",
        .method = "PUT",
        .target = "/print",
        .headers = { { "Content-Type", "text/plain" } },
        .body = "{" },
    { .name = "content type before body", .method = "POST", .target = "/open-drawer", .headers = { { "Content-Type", "text/plain" } }, .body = "{" },
    { .name = "a bad body from an allowed origin has no CORS header",
        .method = "POST",
        .target = "/print",
        .headers = with(json, "Origin", admin),
        .body = "{" },
    { .name = "body size before Host", .method = "POST", .target = "/print", .headers = json, .host = "evil.example:{port}", .declaredLength = 5000 },
};

// Makes the complete record of one exchange: a heading, the request, then the reply, ending in
// exactly one line feed. The comparison depends on that ending.
std::string record(Request const& request, std::uint16_t port)
{
    std::string sent = requestText(request);
    std::string const placeholder = "{port}";
    // The length header was worked out before this step, so a {port} in a body would make it
    // wrong. The rows use the placeholder in the host alone.
    for (auto at = sent.find(placeholder); at != std::string::npos; at = sent.find(placeholder, at))
        sent.replace(at, placeholder.size(), std::to_string(port));
    // Every request says "Connection: close": the reply ends when the bridge
    // closes, and a hung bridge shows in the record instead of hanging the test.
    bool timedOut = false;
    // The flag is set when the limit of 20 seconds ends the exchange; the mark added below then
    // makes the record differ from a normal one.
    auto reply = exchange(port, sent, std::chrono::seconds(20), &timedOut);
    if (timedOut)
        reply += "(timed out)";

    std::string text = "## " + request.name + "\n";
    auto const end = sent.find("\r\n\r\n");
    // A raw request may lack the blank line, and is then treated as all head.
    std::istringstream head(end == std::string::npos ? sent : sent.substr(0, end));
    for (std::string line; std::getline(head, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        text += "> " + escaped(line) + "\n";
    }
    // A request without a body gets no body line. A complete reply always gets one, even when its
    // body is empty.
    if (end != std::string::npos && end + 4 < sent.size())
        text += ">body " + escaped(std::string_view(sent).substr(end + 4)) + "\n";
    text += describeReply(reply);
    // Applied to both sides at once, so the port in the Host header goes back to its placeholder
    // as well as any port in the reply.
    return withoutPort(text, port);
}

// The file's records by name, in file order.
std::vector<std::pair<std::string, std::string>> parseGolden(std::string const& text)
{
    // A vector rather than a map, so that a name recorded twice is still visible to the caller.
    std::vector<std::pair<std::string, std::string>> records;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // A heading cannot be confused with content: the other lines that record writes start with
        // > or <.
        if (line.starts_with("## "))
            records.emplace_back(line.substr(3), "");
        // The heading line itself is kept, since the text from record starts with it too. Lines
        // before the first heading are dropped, and the blank line after a record is added to that
        // record for the caller to trim.
        if (!records.empty())
            records.back().second += line + "\n";
    }
    return records;
}

std::string readFile(std::string const& path)
{
    // A missing file gives an empty string rather than an error here; the test reports it as a
    // file without records.
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

}

TEST(GoldenReplies, EveryRouteAnswersAsRecorded)
{
    // Declared before the bridge and so still there when the bridge is torn down.
    FakeNetworkPrinter printer;
    // Ready whenever asked, so prints and status reads answer at once.
    printer.setStatusAnswers(FakeNetworkPrinter::answering({ 0x12, 0x12, 0x12, 0x12 }));
    BridgeConfig config = testConfig();
    config.networkPrinterPort = printer.port();
    // Lower than the 5000 that two rows declare and large enough for the bodies that the other
    // rows send.
    config.bodyLimit = 4096;
    // A fixed list keeps the usb-printers reply independent of the devices plugged into the
    // machine that runs the test.
    config.listUsbPrinters = [] { return UsbPrinterList { { { 1, 4, "04b8", "0e15", "Maker", "Receipt Printer", "X5Q1" } } }; };
    TestBridge bridge(std::move(config));

    // Gathered in full before anything is compared or written, since both modes need the same
    // records in table order.
    std::vector<std::pair<std::string, std::string>> actual;
    for (auto const& request : requests)
        actual.emplace_back(request.name, record(request, bridge.port()));

    if (updatingReferences()) {
        // Truncating replaces the whole file, so records of rows that were removed from the table
        // disappear with it.
        std::ofstream file(goldenPath, std::ios::binary | std::ios::trunc);
        // A record already ends in a line feed, so the extra one makes the blank line between
        // records.
        for (auto const& [name, text] : actual)
            file << text << "\n";
        ASSERT_TRUE(file.good()) << goldenPath;
        // Leaves the test here, so a run that rewrote the file is reported as skipped and not as a
        // passed comparison.
        GTEST_SKIP() << "rewrote " << goldenPath;
    }

    auto const golden = parseGolden(readFile(goldenPath));
    // Fatal, so a missing or empty file gives this one message instead of a failure for every
    // request.
    ASSERT_FALSE(golden.empty()) << "no records in " << goldenPath << "; write them with PEXOLIN_UPDATE_REFERENCES=1";
    std::map<std::string, std::string> expected;
    for (auto const& [name, text] : golden) {
        // Records are separated by a blank line, which belongs to none.
        auto trimmed = text;
        // Takes off line feeds until one is left: a text ending in "x\n\n" becomes "x\n", the form
        // that record returns.
        while (trimmed.ends_with("\n\n"))
            trimmed.pop_back();
        // emplace leaves an existing entry alone and returns false, so a repeated name fails and
        // the first text is the one compared.
        EXPECT_TRUE(expected.emplace(name, trimmed).second) << "recorded twice: " << name;
    }
    for (auto const& [name, text] : actual) {
        // Looked up by name, so moving a row in the table does not count as a difference.
        auto it = expected.find(name);
        if (it == expected.end()) {
            // Not fatal, and the loop goes on, so one run shows all the differences together.
            ADD_FAILURE() << "not recorded: " << name;
            continue;
        }
        EXPECT_EQ(text, it->second) << name;
        // Removed whether or not the texts agreed, so what is left afterwards has no request. It
        // also means that a second request of the same name would be reported as not recorded.
        expected.erase(it);
    }
    // Catches rows that were deleted or renamed while their record stayed in the file.
    for (auto const& [name, text] : expected)
        ADD_FAILURE() << "recorded but no longer asked: " << name;
}
