#include "TicketPreview.h"

#include "SampleTicket.h"

#include "ReferenceFiles.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace pexolin {
namespace {

std::vector<std::uint8_t> readFile(std::string const& path)
{
    std::ifstream file(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>() };
}

// The README shows docs/ticket-preview.png; the build draws the same ticket
// at every build. They must stay the same picture, byte for byte: after a
// deliberate change of the drawing, running this test with
// PEXOLIN_UPDATE_REFERENCES=1 (see ReferenceFiles.h) writes the new one over.
TEST(TicketPreview, TheReadmePictureIsWhatTheProgramDraws)
{
    auto sample = tableOrderSample();
    auto const png = previewTicket(sample.elements, std::move(sample.images), sample.maxLength, PaperWidth::Mm80);
    ASSERT_TRUE(png) << png.error().message;
    test::updateReference(PEXOLIN_SOURCE_DIR "/docs/ticket-preview.png", *png);
    auto const committed = readFile(PEXOLIN_SOURCE_DIR "/docs/ticket-preview.png");
    ASSERT_FALSE(committed.empty()) << "docs/ticket-preview.png is missing";
    EXPECT_TRUE(committed == *png) << "docs/ticket-preview.png is stale: run this test with PEXOLIN_UPDATE_REFERENCES=1";
    auto const built = readFile(PEXOLIN_BINARY_DIR "/docs/ticket-preview.png");
    EXPECT_TRUE(built == *png) << "the build's picture differs from the one drawn here";
}

TEST(TicketPreview, ReportsWhichStageFailed)
{
    // Too long for the renderer: a print fails the same way.
    auto const tooLong = previewTicket({ QrCode { std::string(7090, 'x') } }, {}, 50, PaperWidth::Mm80);
    ASSERT_FALSE(tooLong);
    EXPECT_EQ(tooLong.error().stage, PreviewFailure::Stage::Render);
    EXPECT_EQ(tooLong.error().message, "Input error: QR code data is too long (7090), its length should be smaller than 7090");

    // A bell in the text reaches the printer as it is, but cannot be drawn.
    auto const bell = previewTicket({ Text { "Mesa \a4", std::nullopt } }, {}, 50, PaperWidth::Mm80);
    ASSERT_FALSE(bell);
    EXPECT_EQ(bell.error().stage, PreviewFailure::Stage::Draw);
    EXPECT_EQ(bell.error().message, "unknown byte 0x07 at offset 22");
}

}
}
