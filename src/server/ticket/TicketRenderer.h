#pragma once

#include "Failure.h"
#include "PrinterSink.h"
#include "RasterImage.h"
#include "TicketElements.h"
#include "TicketImageMap.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

namespace pexolin {

// The widest order line the layout accepts, in bytes. Receipt paper holds well
// under a hundred characters per line; far larger widths are client mistakes
// whose padding could not even be held in memory.
inline constexpr std::uint64_t maxOrderLineLength = 4096;

// How ticket pictures are printed: at most 144 dots wide, never enlarged.
// Image sources sample pictures to this printed size as they decode them.
RasterOptions const& ticketImageOptions();

// Lays out one ticket and prints it through `sink`, which it owns from now on:
// the whole ticket is built in memory first, then written, cut and flushed.
//
// Images are looked up in `images` (by url, or by "base64_image_" + the index of
// the first identical base64 image); an image that is missing or cannot be
// printed leaves only its blank line. `maxLength` is the order lines' width in
// bytes.
//
// Fails, with nothing sent to the printer, when an element cannot be built: a QR
// code of 7090 bytes or more, or an order list with `maxLength` above
// maxOrderLineLength. Fails with the sink's error when writing or flushing
// fails; what was written before that has reached the printer.
//
// Blocking; runs on the print job's thread. Several tickets may be rendered at
// the same time, each with its own sink.
std::expected<void, Failure> renderTicket(
    std::unique_ptr<PrinterSink> sink, std::vector<TicketElement> const& elements, TicketImageMap images, std::uint64_t maxLength);

}
