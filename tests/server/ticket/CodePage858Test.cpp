#include "CodePage858.h"

#include "HexBytes.h"

#include <cerrno>
#include <optional>

#include <gtest/gtest.h>
#include <iconv.h>

namespace pexolin {
namespace {

using test::bytesOf;
using test::hex;
using test::toHex;

TEST(CodePage858, EncodesTicketText)
{
    struct Case {
        char const* text;
        char const* bytes;
    };
    Case const cases[] = {
        { "Piña", "50 69 A4 61" }, { "12,50 €", "31 32 2C 35 30 20 D5" }, { "¿Algo más?", "A8 41 6C 67 6F 20 6D A0 73 3F" }, { "-", "2D" },
        { "®", "A9" }, { "Ò", "E3" }, { "Ô", "E2" },
        { "Café\nsin azúcar", "43 61 66 82 0A 73 69 6E 20 61 7A A3 63 61 72" }, // LF passes through
        { "", "" },
        // not in the code page: the UTF-8 bytes, 2 to 4 of them
        { "“OK”", "E2 80 9C 4F 4B E2 80 9D" }, { "ı", "C4 B1" },              // code page 850's 0xD5, replaced by € in 858
        { "ŵ", "C5 B5" }, { "🍕x", "F0 9F 8D 95 78" }, { "\u0085", "C2 85" }, // C1 controls are not in the upper half
        // malformed UTF-8 is passed on byte for byte
        { "a\xFF"
          "b",
            "61 FF 62" },
        { "\xC3", "C3" }, // truncated
        { "\xE2\x82"
          "x",
            "E2 82 78" },
        { "\xC0\xAF", "C0 AF" },        // overlong
        { "\xED\xA0\x80", "ED A0 80" }, // surrogate
    };
    for (auto const& c : cases)
        EXPECT_EQ(toHex(encodeTicketText(c.text, CodePage::PC858)), c.bytes) << c.text;
}

TEST(CodePage858, WithoutCodePageTextStaysUtf8)
{
    for (char const* text : { "Piña", "12,50 €", "“OK”",
             "a\xFF"
             "b" })
        EXPECT_EQ(encodeTicketText(text, std::nullopt), bytesOf(text)) << text;
}

// glibc's converter is an independent table of the same code page.
class Iconv {
public:
    Iconv(char const* to, char const* from)
        : m_handle(iconv_open(to, from))
    {
    }
    ~Iconv()
    {
        if (valid())
            iconv_close(m_handle);
    }
    bool valid() const { return m_handle != reinterpret_cast<iconv_t>(-1); }

    // The converted bytes, or nothing when the input has no conversion.
    std::optional<std::string> convert(std::string input)
    {
        iconv(m_handle, nullptr, nullptr, nullptr, nullptr);
        std::string output(16, '\0');
        char* in = input.data();
        std::size_t inLeft = input.size();
        char* out = output.data();
        std::size_t outLeft = output.size();
        if (iconv(m_handle, &in, &inLeft, &out, &outLeft) == static_cast<std::size_t>(-1))
            return std::nullopt;
        output.resize(output.size() - outLeft);
        return output;
    }

private:
    iconv_t m_handle;
};

std::string utf8Of(char32_t c)
{
    std::string text;
    if (c < 0x80) {
        text += static_cast<char>(c);
    } else if (c < 0x800) {
        text += static_cast<char>(0xC0 | (c >> 6));
        text += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        text += static_cast<char>(0xE0 | (c >> 12));
        text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        text += static_cast<char>(0xF0 | (c >> 18));
        text += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (c & 0x3F));
    }
    return text;
}

TEST(CodePage858, UpperHalfMatchesIconv)
{
    Iconv toUtf8("UTF-8", "IBM858");
    ASSERT_TRUE(toUtf8.valid()) << "glibc lacks IBM858";
    for (unsigned byte = 0x80; byte <= 0xFF; ++byte) {
        auto const character = toUtf8.convert(std::string(1, static_cast<char>(byte)));
        ASSERT_TRUE(character) << std::hex << byte;
        EXPECT_EQ(encodeTicketText(*character, CodePage::PC858), std::vector<std::uint8_t> { static_cast<std::uint8_t>(byte) }) << *character;
        // The other way, as the preview draws the byte.
        EXPECT_EQ(utf8Of(codePage858Character(static_cast<std::uint8_t>(byte))), *character) << std::hex << byte;
    }
}

TEST(CodePage858, EveryOtherCharacterStaysUtf8)
{
    // Also catches a character mapped to the wrong byte or one mapped twice.
    Iconv fromUtf8("IBM858", "UTF-8");
    ASSERT_TRUE(fromUtf8.valid());
    std::size_t mapped = 0;
    for (char32_t c = 0x80; c <= 0x10FFFF; c = c == 0xFFFF ? 0x1F300 : c + 1) {
        if (c >= 0xD800 && c <= 0xDFFF)
            continue;
        if (c > 0x1F3FF)
            break; // the planes above the BMP hold nothing of the code page; one block is enough
        std::string const text = utf8Of(c);
        auto const single = fromUtf8.convert(text);
        auto const encoded = encodeTicketText(text, CodePage::PC858);
        if (single && single->size() == 1 && static_cast<std::uint8_t>((*single)[0]) >= 0x80) {
            ++mapped;
            EXPECT_EQ(encoded, bytesOf(*single)) << std::hex << static_cast<std::uint32_t>(c);
        } else {
            EXPECT_EQ(encoded, bytesOf(text)) << std::hex << static_cast<std::uint32_t>(c);
        }
    }
    EXPECT_EQ(mapped, 128u);
}

}
}
