#pragma once

#include "DeviceError.h"

#include <expected>
#include <string>

#include <vips/vips8>

namespace pexolin {

// A PNG file of one print job in the system temporary directory, removed when
// this object goes away (on every path, failures included).
//
// Each job gets a new name, "temp_print_image_" + process id + a random part +
// ".png", created exclusively: concurrent jobs never share a file, and a name
// planted in the shared directory beforehand (a link to somewhere else, say)
// makes the creation fail instead of being written through.
class TemporaryImageFile {
public:
    // Fails with an I/O error naming the system's reason.
    static std::expected<TemporaryImageFile, DeviceError> create();

    TemporaryImageFile(TemporaryImageFile&& other) noexcept;
    TemporaryImageFile& operator=(TemporaryImageFile&& other) noexcept;
    ~TemporaryImageFile();

    std::string const& path() const { return m_path; }

    // Writes `picture` as PNG through the descriptor opened at creation (the
    // path is never reopened for writing). Uses no compression and no filter:
    // the file is read back at once and then deleted, so size does not matter.
    // Fails with an I/O error carrying the encoder's message.
    std::expected<void, DeviceError> savePng(vips::VImage const& picture);

private:
    TemporaryImageFile(std::string path, int descriptor)
        : m_path(std::move(path))
        , m_descriptor(descriptor)
    {
    }

    void release() noexcept;

    std::string m_path;
    int m_descriptor { -1 };
};

}
