#include "TemporaryImageFile.h"

#include "VipsStartup.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace pexolin {

namespace {

constexpr std::string_view suffix = ".png";

}

std::expected<TemporaryImageFile, DeviceError> TemporaryImageFile::create()
{
    std::error_code error;
    std::filesystem::path const directory = std::filesystem::temp_directory_path(error);
    if (error)
        return std::unexpected(DeviceError::io("no temporary directory: " + error.message()));

    std::string path = (directory / ("temp_print_image_" + std::to_string(::getpid()) + "_XXXXXX")).string();
    path += suffix;
    // mkostemps opens with O_CREAT | O_EXCL, which never follows a link at the
    // final name, and retries with another random part when the name is taken.
    int const descriptor = ::mkostemps(path.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
    if (descriptor < 0)
        return std::unexpected(DeviceError::io("cannot create temporary image file: " + std::string(std::strerror(errno))));
    return TemporaryImageFile(std::move(path), descriptor);
}

TemporaryImageFile::TemporaryImageFile(TemporaryImageFile&& other) noexcept
    : m_path(std::exchange(other.m_path, {}))
    , m_descriptor(std::exchange(other.m_descriptor, -1))
{
}

TemporaryImageFile& TemporaryImageFile::operator=(TemporaryImageFile&& other) noexcept
{
    if (this != &other) {
        release();
        m_path = std::exchange(other.m_path, {});
        m_descriptor = std::exchange(other.m_descriptor, -1);
    }
    return *this;
}

TemporaryImageFile::~TemporaryImageFile()
{
    release();
}

void TemporaryImageFile::release() noexcept
{
    if (m_descriptor >= 0)
        ::close(m_descriptor);
    m_descriptor = -1;
    // Failing to delete only leaves a stray file behind; nothing to report.
    if (!m_path.empty())
        ::unlink(m_path.c_str());
    m_path.clear();
}

std::expected<void, DeviceError> TemporaryImageFile::savePng(vips::VImage const& picture)
{
    if (auto started = ensureVipsStarted(); !started)
        return std::unexpected(started.error());
    // A second save replaces the first rather than appending to it.
    if (::ftruncate(m_descriptor, 0) != 0 || ::lseek(m_descriptor, 0, SEEK_SET) != 0)
        return std::unexpected(DeviceError::io("cannot rewrite temporary image file: " + std::string(std::strerror(errno))));
    try {
        // The target works on its own duplicate of the descriptor. Made before
        // the options, which would leak if this threw after them.
        auto const target = vips::VTarget::new_to_descriptor(m_descriptor);
        picture.write_to_target(suffix.data(), target,
            vips::VImage::option()->set("compression", 0)->set("filter", VIPS_FOREIGN_PNG_FILTER_NONE));
    } catch (vips::VError const& error) {
        return std::unexpected(vipsError(error));
    }
    return {};
}

}
