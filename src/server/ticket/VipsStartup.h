#pragma once

#include "DeviceError.h"

#include <expected>

#include <vips/vips8>

namespace pexolin {

// Starts libvips once per process; every later call returns the first call's
// outcome. Safe to call from any thread, and cheap after the first call: call it
// before any use of vips::VImage. Fails with an I/O error carrying libvips' own
// message when the library cannot start (then no picture can be handled).
//
// Blocks every libvips loader but the buffer loaders of JPEG, GIF, WebP, TIFF
// and ImageMagick (used for BMP and ICO only), for the whole process.
//
// Also turns libvips' operation cache off: the bridge decodes each picture of a
// request once, so cached results would only hold memory, and a cached load of a
// file path that was written again would hand back the old picture.
std::expected<void, DeviceError> ensureVipsStarted();

// The I/O error for a caught libvips exception, with libvips' message trimmed
// of its trailing line break. libvips appends every message to one process-wide
// buffer and never empties it itself, so this empties it to keep later errors
// from repeating earlier ones.
DeviceError vipsError(vips::VError const& error);

}
