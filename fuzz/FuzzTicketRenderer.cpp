// Arbitrary tickets, built straight from the fuzz bytes, through the whole
// renderer into a recording sink that may fail on any write. A ticket either
// prints whole (ESC @ first, the cut last, one flush), fails before anything
// reaches the printer, or fails at the injected write without a flush.

#include "RecordingSink.h"
#include "TicketRenderer.h"
#include "VipsStartup.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using namespace pexolin;

// A cursor over the fuzz bytes that cannot fail: at the end, numbers read as zero and text as
// empty, so every input yields some ticket. The position never passes the size.
class Reader {
public:
    Reader(std::uint8_t const* data, std::size_t size)
        : m_data(data)
        , m_size(size)
    {
    }

    bool empty() const { return m_position >= m_size; }

    std::uint8_t byte() { return empty() ? 0 : m_data[m_position++]; }

    // Big-endian, at most 8 bytes. Missing bytes count as zero: with only 01 left, number(2) gives
    // 0x0100 = 256.
    std::uint64_t number(int bytes)
    {
        std::uint64_t value = 0;
        for (int i = 0; i < bytes; ++i)
            value = value << 8 | byte();
        return value;
    }

    std::string text()
    {
        // One length byte covers 0 to 254. 0xFF takes two more bytes instead: FF 20 00 is 8192 %
        // 8000 = 192.
        std::size_t length = byte();
        if (length == 0xFF)
            length = number(2) % 8000; // now and then long enough for the QR limit
        // Cut to what is left, so a length of 200 with 5 bytes remaining gives those 5 and the
        // copy stays inside the input.
        length = std::min(length, m_size - std::min(m_position, m_size));
        std::string value(reinterpret_cast<char const*>(m_data + m_position), length);
        m_position += length;
        return value;
    }

    std::optional<std::vector<std::string>> format()
    {
        static char const* const words[] = { "bold", "underline", "center", "Bold", "" };
        // Bit 7 means no format at all, which differs from mask 0, an empty list. Bits 0 to 4 each
        // pick a word: 0x05 gives "bold" and "center".
        std::uint8_t const mask = byte();
        if (mask & 0x80)
            return std::nullopt;
        std::vector<std::string> list;
        for (int i = 0; i < 5; ++i) {
            if (mask & (1 << i))
                list.emplace_back(words[i]);
        }
        return list;
    }

    double amount()
    {
        auto const bits = number(8);
        double value;
        // The bytes are taken as the double's bit pattern, so extreme, negative and tiny amounts
        // occur too. Infinity, 0x7FF0000000000000, falls back to its last five decimal digits,
        // 05312, as 53.12.
        std::memcpy(&value, &bits, sizeof value);
        // JSON carries neither NaN nor infinities.
        return std::isfinite(value) ? value : static_cast<double>(bits % 100000) / 100;
    }

private:
    // Not owned: the input must outlive the reader.
    std::uint8_t const* m_data;
    std::size_t m_size;
    std::size_t m_position { 0 };
};

Picture picture(Reader& in)
{
    Picture made;
    made.width = 1 + in.byte() % 200;
    made.height = 1 + in.byte() % 40;
    made.layout = in.byte() % 2 ? Picture::Layout::Rgba : Picture::Layout::GreyAlpha;
    // byteSize() follows from the dimensions and layout, so those are set first. One byte fills
    // the whole picture.
    made.pixels.assign(made.byteSize(), in.byte());
    return made;
}

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (!ensureVipsStarted())
        std::abort();
    Reader in(data, size);
    std::uint8_t const widthChoice = in.byte();
    // 0 to 254 serve as the length directly; 0xFF reads a full 64-bit value, to reach huge
    // lengths.
    std::uint64_t const maxLength = widthChoice == 0xFF ? in.number(8) : widthChoice;
    std::size_t const failWrite = in.byte();

    std::vector<TicketElement> elements;
    TicketImageMap images;
    // Pictures do not count towards the 64 elements, but each round uses up at least one byte, so
    // the loop ends.
    while (!in.empty() && elements.size() < 64) {
        switch (in.byte() % 8) {
        case 0:
            elements.push_back(NewLine {});
            break;
        case 1: {
            Image image;
            // Two independent bits, so an image may have a URL, base64 data, both or neither.
            std::uint8_t const members = in.byte();
            if (members & 1)
                image.url = in.text();
            if (members & 2)
                image.base64_data = in.text();
            elements.push_back(image);
            break;
        }
        case 2:
            // Braces evaluate left to right, so the text's bytes are read before the format's.
            // Parentheses would leave that order open, and a saved input could mean different
            // tickets under different compilers.
            elements.push_back(Heading1 { in.text(), in.format() });
            break;
        case 3:
            elements.push_back(Heading2 { in.text(), in.format() });
            break;
        case 4:
            elements.push_back(Text { in.text(), in.format() });
            break;
        case 5: {
            ListOrders list;
            for (int count = in.byte() % 4; count > 0; --count) {
                Order order { in.text(), static_cast<std::uint32_t>(in.number(4)), in.amount(), in.amount(), {} };
                for (int lines = in.byte() % 3; lines > 0; --lines)
                    order.description.push_back(in.text());
                list.orders.push_back(std::move(order));
            }
            elements.push_back(std::move(list));
            break;
        }
        case 6:
            elements.push_back(QrCode { in.text() });
            break;
        case 7: {
            // A picture under a key that an image element may name.
            std::string key = in.byte() % 2 ? in.text() : "base64_image_" + std::to_string(in.byte() % 8);
            // A repeated key keeps the later picture.
            images.insert_or_assign(std::move(key), picture(in));
            break;
        }
        }
    }

    // Shared with the sink, so the record can still be read after renderTicket() has destroyed the
    // sink.
    auto const record = std::make_shared<test::SinkRecord>();
    test::SinkFaults faults;
    // Writes count from 1; 0 injects no fault.
    if (failWrite != 0)
        faults.failWrite = failWrite;
    auto const result = renderTicket(test::RecordingSink::open(record, faults), std::move(elements), std::move(images), maxLength);

    if (result) {
        // A fault numbered beyond the last write is never reached, so a ticket may succeed with
        // failWrite set.
        auto const& writes = record->writes;
        if (writes.size() < 4 || writes.front() != std::vector<std::uint8_t> { 0x1B, 0x40 }
            || writes.back() != std::vector<std::uint8_t> { 0x1D, 0x56, 0x41, 0x00 } || record->flushCalls != 1)
            std::abort();
    } else if (record->flushCalls != 0 || (record->writeCalls != 0 && record->writeCalls != failWrite)) {
        // With failWrite 3, a failed ticket must have made 0 or 3 writes; with failWrite 0, none.
        std::abort();
    }
    // The sink must be gone once rendering returns, whether it succeeded or failed.
    if (!record->destroyed)
        std::abort();
    return 0;
}
