#pragma once

// Real pictures of every format, written by libvips (and ImageMagick through
// it for BMP and ICO). Users link libvips (pexolin_ticket brings it) and start
// it first (ensureVipsStarted).

#include <vips/vips8>

#include <string>

namespace pexolin::test {

// The picture encoded by the saver of `suffix` (".png", ".jpg", …).
inline std::string save(vips::VImage const& image, char const* suffix)
{
    void* data = nullptr;
    std::size_t size = 0;
    image.write_to_buffer(suffix, &data, &size);
    std::string bytes(static_cast<char const*>(data), size);
    g_free(data);
    return bytes;
}

// The picture encoded by ImageMagick as `format` ("bmp", "ico"), which libvips
// has no suffix of its own for.
inline std::string magickSave(vips::VImage const& image, char const* format)
{
    VipsBlob* blob = image.magicksave_buffer(vips::VImage::option()->set("format", format));
    std::size_t size = 0;
    auto const* data = static_cast<char const*>(vips_blob_get(blob, &size));
    std::string bytes(data, size);
    vips_area_unref(VIPS_AREA(blob));
    return bytes;
}

}
