#pragma once

#include "Failure.h"
#include "PreviewCanvas.h"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace pexolin {

// The strip as a one-bit greyscale PNG (black dots on white), unfiltered: a
// ticket's PNG is a few kilobytes and costs well under a millisecond.
// Fails with libspng's message.
std::expected<std::vector<std::uint8_t>, Failure> encodePreviewPng(PreviewCanvas const& canvas);

// Reads any PNG back as dots: a pixel whose grey (after flattening onto white)
// is below half is a dot. Fails with libspng's message.
std::expected<PreviewCanvas, Failure> decodePreviewPng(std::span<std::uint8_t const> png);

}
