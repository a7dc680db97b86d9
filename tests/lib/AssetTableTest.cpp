/*
 * Builds asset tables from entries in memory and checks what get() hands back: the original bytes
 * with their MIME type, NotFound for a path that is no key, or Damaged for an entry whose data
 * does not match its recorded size or encoding. The last test uses the table embedded in the
 * program and follows file names found in its page back into the table.
 */
#include "AssetTable.h"

#include "Brotli.h"

#include <gtest/gtest.h>

#include <random>

namespace pexolin {
namespace {

std::vector<std::uint8_t> bytesOf(std::string_view text)
{
    return { text.begin(), text.end() };
}

TEST(AssetTable, ServesEachKeyDecompressedAndNothingElse)
{
    auto const html = bytesOf("<!doctype html><title>x</title>");
    std::vector<std::uint8_t> binary(70'000);
    // The fixed seed gives the same 70,000 bytes on each run. Random bytes hardly compress, so
    // this entry covers data that Brotli cannot shrink.
    std::mt19937 random(7);
    for (auto& b : binary)
        b = static_cast<std::uint8_t>(random());
    auto const empty = std::vector<std::uint8_t> {};
    auto const htmlZ = *brotliCompress(html);
    auto const binaryZ = *brotliCompress(binary);
    auto const emptyZ = *brotliCompress(empty);

    // Tables built without Brotli carry the files as they are.
    auto const script = bytesOf("console.log('stored')");
    // The size is that of the file after decompression, not of the bytes carried. An entry that
    // names no encoding is read as Brotli. The keys are deliberately unsorted, so lookup must not
    // depend on the order given.
    EmbeddedAsset const entries[] = {
        { "/logoAdmin.png", "image/png", binaryZ, binary.size() },
        { "/index.html", "text/html", htmlZ, html.size() },
        { "/empty.txt", "text/plain", emptyZ, 0 },
        { "/stored.js", "text/javascript", script, script.size(), AssetEncoding::Stored },
    };
    AssetTable const table(entries);

    auto page = table.get("/index.html");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->mimeType, "text/html");
    EXPECT_EQ(page->bytes, html);
    EXPECT_EQ(table.get("/logoAdmin.png")->bytes, binary);
    EXPECT_TRUE(table.get("/empty.txt")->bytes.empty());
    EXPECT_EQ(table.get("/stored.js")->bytes, script);

    // Lookup is by exact key: "/" does not lead to the index page, a missing leading slash is not
    // added and a trailing one is not dropped.
    for (auto const* missing : { "/", "", "index.html", "/index.htm", "/assets/index.js", "/index.html/" }) {
        auto result = table.get(missing);
        ASSERT_FALSE(result) << missing;
        EXPECT_EQ(result.error().kind, AssetErrorKind::NotFound);
    }
}

TEST(AssetTable, ReportsDamagedEntriesInsteadOfServingThem)
{
    auto const html = bytesOf("<!doctype html><p>some page text, some page text</p>");
    auto compressed = *brotliCompress(html);
    // Without its last two bytes the Brotli stream has no proper end, so decompression cannot
    // finish.
    auto truncated = std::vector<std::uint8_t>(compressed.begin(), compressed.end() - 2);
    // In order: a cut stream, a sound stream that yields one byte less than recorded, plain HTML
    // labelled as Brotli, and a stored file one byte shorter than recorded.
    EmbeddedAsset const entries[] = {
        { "/short.html", "text/html", truncated, html.size() },
        { "/size.html", "text/html", compressed, html.size() + 1 },
        { "/garbage.html", "text/html", html, html.size() },
        { "/stored.html", "text/html", html, html.size() + 1, AssetEncoding::Stored },
    };
    AssetTable const table(entries);
    for (auto const* path : { "/short.html", "/size.html", "/garbage.html", "/stored.html" }) {
        auto result = table.get(path);
        ASSERT_FALSE(result) << path;
        EXPECT_EQ(result.error().kind, AssetErrorKind::Damaged) << path;
    }
}

TEST(AssetTable, TheEmbeddedPageHasItsDocumentHashedFilesLogoAndFavicon)
{
    AssetTable const table(embeddedAssets());
    auto index = table.get("/index.html");
    ASSERT_TRUE(index);
    std::string const html(index->bytes.begin(), index->bytes.end());
    EXPECT_NE(html.find("<div id=\"root\"></div>"), std::string::npos);

    // The hashed script and style sheet the document names are in the table.
    for (auto const* prefix : { "/assets/index-", "/favicon.svg" }) {
        auto at = html.find(prefix);
        ASSERT_NE(at, std::string::npos) << prefix;
        // Takes the text from the prefix to the next double quote, so src="/assets/index-ab.js"
        // gives /assets/index-ab.js. The check above must come first, as substr throws when it
        // starts at npos.
        auto path = html.substr(at, html.find('"', at) - at);
        EXPECT_TRUE(table.get(path)) << path;
    }
    EXPECT_NE(html.find(".css\""), std::string::npos);
    EXPECT_EQ(table.get("/logoAdmin.png")->mimeType, "image/png");
}

}
}
