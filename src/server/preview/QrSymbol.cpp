// The one place that calls libqrencode.

#include "QrSymbol.h"

#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace pexolin {

namespace {

struct QrFree {
    void operator()(QRcode* code) const { QRcode_free(code); }
};

QRecLevel toQrencode(QrLevel level)
{
    switch (level) {
    case QrLevel::L:
        return QR_ECLEVEL_L;
    case QrLevel::M:
        return QR_ECLEVEL_M;
    case QrLevel::Q:
        return QR_ECLEVEL_Q;
    case QrLevel::H:
        return QR_ECLEVEL_H;
    }
    // Reached when the value matches no enumerator, which a cast from a raw byte can produce; such
    // a level is encoded as M.
    return QR_ECLEVEL_M;
}

}

std::expected<QrModules, Failure> encodeQrSymbol(std::span<std::uint8_t const> data, QrLevel level)
{
    if (data.empty())
        return std::unexpected(Failure("a QR code needs at least one byte of data"));
    // libqrencode returns null on failure and leaves the reason in errno. Clearing it first keeps
    // an ERANGE from some earlier call from being reported as data that do not fit.
    errno = 0;
    // Version 0: the smallest symbol that holds the data.
    std::unique_ptr<QRcode, QrFree> code(QRcode_encodeData(static_cast<int>(data.size()), data.data(), 0, toQrencode(level)));
    if (!code) {
        if (errno == ERANGE)
            return std::unexpected(
                Failure("QR code data of " + std::to_string(data.size()) + " bytes do not fit a symbol at this error-correction level"));
        return std::unexpected(Failure("QR code could not be encoded: " + std::string(std::strerror(errno))));
    }
    QrModules modules;
    modules.size = static_cast<unsigned>(code->width);
    modules.dark.resize(static_cast<std::size_t>(modules.size) * modules.size);
    // libqrencode keeps the colour in the lowest bit of each module byte and uses the higher bits
    // to mark finder, timing and other patterns, so the rest is masked off to leave 0 or 1.
    for (std::size_t i = 0; i < modules.dark.size(); ++i)
        modules.dark[i] = code->data[i] & 1;
    return modules;
}

}
