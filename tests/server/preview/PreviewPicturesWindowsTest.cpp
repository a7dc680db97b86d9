#include "TicketPreview.h"

#include "EscPosInterpreter.h"
#include "MemoryPrinterSink.h"
#include "PreviewPng.h"
#include "ReferencePictures.h"
#include "SampleTicket.h"
#include "TableOrderTicket.h"
#include "TicketRenderer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

// The previews' reference pictures were drawn and encoded on Linux; the
// Windows build draws them with the same interpreter, glyph cells, QR encoder
// and PNG encoder, so its pictures must be the same bytes. The references are
// built into the program, so the test reads no file through Wine's drives.

namespace pexolin {
namespace {

std::vector<std::uint8_t> asVector(std::span<std::uint8_t const> bytes)
{
    return { bytes.begin(), bytes.end() };
}

TEST(PreviewPicturesWindows, TheReadmePictureIsDrawnByteForByte)
{
    auto sample = tableOrderSample();
    auto const png = previewTicket(sample.elements, std::move(sample.images), sample.maxLength, PaperWidth::Mm80);
    ASSERT_TRUE(png) << png.error().message;
    EXPECT_TRUE(*png == asVector(test::readmePreviewPicture())) << "the sample ticket's preview differs from docs/ticket-preview.png";
}

TEST(PreviewPicturesWindows, TheTableOrderTicketIsDrawnByteForByte)
{
    std::vector<std::uint8_t> bytes;
    auto rendered = renderTicket(MemoryPrinterSink::open(bytes), test::tableOrderElements(), {}, 32);
    ASSERT_TRUE(rendered) << rendered.error().message;
    auto const canvas = drawEscPos(bytes, PaperWidth::Mm80);
    ASSERT_TRUE(canvas) << canvas.error().message;
    auto const png = encodePreviewPng(*canvas);
    ASSERT_TRUE(png);
    EXPECT_TRUE(*png == asVector(test::tableOrderPicture())) << "the table order's drawing differs from its reference picture";
}

}
}
