// Arbitrary bytes as ticket text: encoding never fails, never grows the text,
// leaves it alone without a code page, and writeText queues exactly its bytes.

#include "CodePage858.h"
#include "TicketPrinter.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

class NullSink final : public pexolin::PrinterSink {
public:
    std::expected<void, pexolin::DeviceError> write(pexolin::Bytes) override { return {}; }
    std::expected<void, pexolin::DeviceError> flush() override { return {}; }
};

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const text(reinterpret_cast<char const*>(data), size);

    auto const unchanged = pexolin::encodeTicketText(text, std::nullopt);
    if (unchanged.size() != size || !std::equal(unchanged.begin(), unchanged.end(), data))
        std::abort();

    auto const encoded = pexolin::encodeTicketText(text, pexolin::CodePage::PC858);
    if (encoded.size() > size)
        std::abort();
    // ASCII maps to itself, and only ASCII maps to bytes below 0x80.
    std::size_t asciiIn = 0, asciiOut = 0;
    for (std::size_t i = 0; i < size; ++i)
        asciiIn += data[i] < 0x80;
    for (std::uint8_t const byte : encoded)
        asciiOut += byte < 0x80;
    if (asciiIn != asciiOut)
        std::abort();

    pexolin::TicketPrinter printer(std::make_unique<NullSink>());
    printer.selectCodePage(pexolin::CodePage::PC858);
    printer.writeText(text);
    auto const queued = printer.queuedCommand(1);
    if (printer.queuedCommandCount() != 2 || !std::equal(queued.begin(), queued.end(), encoded.begin(), encoded.end()))
        std::abort();
    return 0;
}
