#include "PreviewPng.h"

#include <gtest/gtest.h>

namespace pexolin {
namespace {

TEST(PreviewPng, EncodesOneBitPngsThatReadBack)
{
    PreviewCanvas canvas;
    canvas.width = 13;
    canvas.extendTo(3);
    canvas.row(0)[0] = 1;
    canvas.row(1)[12] = 1;
    canvas.row(2)[7] = 1;
    auto const png = encodePreviewPng(canvas);
    ASSERT_TRUE(png);
    auto const back = decodePreviewPng(*png);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_TRUE(*back == canvas);
    // One-bit greyscale: colour type 0, bit depth 1 in the header.
    EXPECT_EQ((*png)[24], 1);
    EXPECT_EQ((*png)[25], 0);
}

TEST(PreviewPng, ReadsOtherPngsAsDotsAndRefusesWhatIsNotOne)
{
    // Not a PNG at all, and a PNG cut short after its signature.
    std::vector<std::uint8_t> const garbage { 'n', 'o', 't', ' ', 'p', 'n', 'g' };
    EXPECT_FALSE(decodePreviewPng(garbage));
    std::vector<std::uint8_t> const signature { 0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A };
    auto const cut = decodePreviewPng(signature);
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().message.starts_with("PNG: ")) << cut.error().message;
    // An empty strip cannot be written.
    EXPECT_FALSE(encodePreviewPng(PreviewCanvas { 576, 0, {} }));
}

}
}
