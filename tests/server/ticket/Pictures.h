#pragma once

// Pictures built in code for the raster and renderer tests, and a private
// temporary directory so that tests can see which files were left behind.

#include "Picture.h"
#include "VipsStartup.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <vips/vips8>

namespace pexolin::test {

// 8-bit pixels, row by row, `bands` bytes each (1 grey, 2 grey + alpha,
// 3 RGB, 4 RGBA).
struct Pixels {
    int width {};
    int height {};
    int bands {};
    std::vector<std::uint8_t> data;

    Pixels(int width_, int height_, int bands_, std::uint8_t fill)
        : width(width_)
        , height(height_)
        , bands(bands_)
        , data(static_cast<std::size_t>(width_) * height_ * bands_, fill)
    {
    }

    std::uint8_t* at(int x, int y) { return data.data() + (static_cast<std::size_t>(y) * width + x) * bands; }
    std::uint8_t const* at(int x, int y) const { return data.data() + (static_cast<std::size_t>(y) * width + x) * bands; }
};

inline vips::VImage toVips(Pixels const& pixels)
{
    if (!ensureVipsStarted())
        throw std::runtime_error("libvips did not start");
    void* copy = std::malloc(pixels.data.size());
    std::memcpy(copy, pixels.data.data(), pixels.data.size());
    auto image = vips::VImage::new_from_memory_steal(copy, pixels.data.size(), pixels.width, pixels.height, pixels.bands, VIPS_FORMAT_UCHAR);
    return image.copy(vips::VImage::option()->set("interpretation", pixels.bands <= 2 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB));
}

// The same pixels as the printer's own picture type: grey and grey + alpha
// as grey + alpha, RGB and RGBA as RGBA.
inline Picture toPicture(Pixels const& pixels)
{
    Picture picture;
    picture.width = static_cast<std::uint32_t>(pixels.width);
    picture.height = static_cast<std::uint32_t>(pixels.height);
    picture.layout = pixels.bands <= 2 ? Picture::Layout::GreyAlpha : Picture::Layout::Rgba;
    picture.pixels.reserve(picture.byteSize());
    for (int y = 0; y < pixels.height; ++y) {
        for (int x = 0; x < pixels.width; ++x) {
            std::uint8_t const* p = pixels.at(x, y);
            bool const alpha = pixels.bands == 2 || pixels.bands == 4;
            int const colours = alpha ? pixels.bands - 1 : pixels.bands;
            picture.pixels.insert(picture.pixels.end(), p, p + colours);
            picture.pixels.push_back(alpha ? p[colours] : 255);
        }
    }
    return picture;
}

// A fresh directory under the system's temporary directory, removed with its
// contents at the end.
class ScratchDirectory {
public:
    ScratchDirectory()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "pexolin-ticket-test-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
    }
    ~ScratchDirectory()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    std::filesystem::path const& path() const { return m_path; }

    std::vector<std::string> entries() const
    {
        std::vector<std::string> names;
        for (auto const& entry : std::filesystem::directory_iterator(m_path))
            names.push_back(entry.path().filename().string());
        return names;
    }

    std::string savePng(Pixels const& pixels, std::string const& name) const
    {
        std::string const file = (m_path / name).string();
        toVips(pixels).write_to_file(file.c_str());
        return file;
    }

private:
    std::filesystem::path m_path;
};

}
