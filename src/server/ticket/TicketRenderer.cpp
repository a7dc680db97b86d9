#include "TicketRenderer.h"

#include "RasterImage.h"
#include "TicketPrinter.h"
#include "Utf8.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace pexolin {

namespace {

constexpr QrOptions ticketQrOptions { QrModel::Model1, 4, QrErrorCorrection::M };

bool hasWord(std::optional<std::vector<std::string>> const& format, std::string_view word)
{
    return format && std::find(format->begin(), format->end(), word) != format->end();
}

// What every text element starts from: its size and no underline, no emphasis,
// left-aligned, whatever the element before it left behind.
void startTextBlock(TicketPrinter& printer, unsigned width, unsigned height)
{
    // Sizes here are fixed and valid, so this cannot fail.
    (void)printer.setCharacterSize(width, height);
    printer.setUnderline(UnderlineStyle::None);
    printer.setEmphasis(Emphasis::Off);
    printer.setJustification(Justification::Left);
}

enum class FormatOrder {
    BoldUnderlineCenter,
    CenterBoldUnderline,
};

void renderText(TicketPrinter& printer, std::string const& text, std::optional<std::vector<std::string>> const& format, unsigned size,
    FormatOrder order)
{
    startTextBlock(printer, size, size);
    auto const bold = [&] {
        if (hasWord(format, "bold"))
            printer.setEmphasis(Emphasis::On);
    };
    auto const underline = [&] {
        if (hasWord(format, "underline"))
            printer.setUnderline(UnderlineStyle::Single);
    };
    auto const center = [&] {
        if (hasWord(format, "center"))
            printer.setJustification(Justification::Center);
    };
    if (order == FormatOrder::BoldUnderlineCenter) {
        bold();
        underline();
        center();
    } else {
        center();
        bold();
        underline();
    }
    printer.writeLine(text);
    printer.sendReset();
}

// Two decimals with a point, whatever the process locale. std::to_chars rounds
// the double's exact binary value to nearest, so 2.675 (stored just below) gives
// 2.67, and a value exactly halfway (0.125) goes to the even hundredth, 0.12.
void appendAmount(std::string& out, double amount)
{
    char digits[400]; // room for the 309 integer digits of the largest double
    auto const [end, error] = std::to_chars(digits, digits + sizeof digits, amount, std::chars_format::fixed, 2);
    if (error == std::errc {})
        out.append(digits, end);
    out += "€";
}

std::expected<void, DeviceError> renderOrders(
    TicketPrinter& printer, std::vector<Order> const& orders, std::uint64_t maxLength, std::string& line)
{
    startTextBlock(printer, 1, 1);
    if (!orders.empty() && maxLength > maxOrderLineLength) {
        return std::unexpected(DeviceError::input(
            "max_length " + std::to_string(maxLength) + " is too large, it should be at most " + std::to_string(maxOrderLineLength)));
    }

    std::string right;
    for (Order const& order : orders) {
        right.clear();
        appendAmount(right, order.price);
        right += "   ";
        appendAmount(right, order.total);

        line.assign("  ");
        char quantity[16];
        line.append(quantity, std::to_chars(quantity, quantity + sizeof quantity, order.quantity).ptr);
        line += ' ';
        line += order.text;

        // The width test counts bytes, the padding counts characters: a line
        // with non-ASCII text prints a little shorter than maxLength, never longer.
        std::uint64_t const reserved = right.size() + 3;
        std::uint64_t const width = maxLength >= reserved ? maxLength - reserved : 0;
        if (line.size() >= width)
            line.resize(utf8::prefixWithin(line, width >= 3 ? width - 3 : 0).size());
        std::size_t const characters = utf8::characterCount(line);
        if (characters < width)
            line.append(width - characters, ' ');
        line += "   ";
        line += right;
        printer.writeLine(line);

        for (std::string const& description : order.description) {
            line.assign("    ");
            line += description;
            printer.writeLine(line);
        }
        printer.writeLine(" ");
    }
    return {};
}

// Prints the picture centred, or nothing when it cannot be printed: an image
// that cannot be printed must not cost the customer the rest of the ticket.
void renderPicture(TicketPrinter& printer, Picture const& picture)
{
    printer.setJustification(Justification::Center);
    (void)printer.printPicture(picture, ticketImageOptions());
}

// Maps each base64 image to the index of the first element with the same data,
// built on the first image that needs it.
class Base64ImageKeys {
public:
    explicit Base64ImageKeys(std::vector<TicketElement> const& elements)
        : m_elements(elements)
    {
    }

    std::string keyFor(std::string const& data)
    {
        if (m_firstIndex.empty()) {
            for (std::size_t i = 0; i < m_elements.size(); ++i) {
                auto const* image = std::get_if<Image>(&m_elements[i]);
                if (image && !image->url && image->base64_data)
                    m_firstIndex.try_emplace(*image->base64_data, i);
            }
        }
        return base64ImageKey(m_firstIndex.at(data));
    }

private:
    std::vector<TicketElement> const& m_elements;
    std::unordered_map<std::string_view, std::size_t> m_firstIndex;
};

}

// Pictures are printed at most 144 dots wide (18 mm on a 203 dpi printer).
RasterOptions const& ticketImageOptions()
{
    static RasterOptions const options = *RasterOptions::create(144, std::nullopt, RasterScale::Normal);
    return options;
}

std::expected<void, Failure> renderTicket(
    std::unique_ptr<PrinterSink> sink, std::vector<TicketElement> const& elements, TicketImageMap images, std::uint64_t maxLength)
{
    TicketPrinter printer(std::move(sink));
    // Queueing ESC @ cannot fail; a printer that cannot be reached shows up at
    // the writes of cutAndFlush.
    printer.initialize();
    printer.selectCodePage(CodePage::PC858);

    Base64ImageKeys base64Keys(elements);
    std::string line;
    for (TicketElement const& element : elements) {
        std::expected<void, DeviceError> rendered;
        if (auto const* heading1 = std::get_if<Heading1>(&element)) {
            renderText(printer, heading1->text, heading1->format, 2, FormatOrder::BoldUnderlineCenter);
        } else if (auto const* heading2 = std::get_if<Heading2>(&element)) {
            renderText(printer, heading2->text, heading2->format, 3, FormatOrder::CenterBoldUnderline);
        } else if (auto const* text = std::get_if<Text>(&element)) {
            renderText(printer, text->text, text->format, 1, FormatOrder::BoldUnderlineCenter);
        } else if (auto const* list = std::get_if<ListOrders>(&element)) {
            rendered = renderOrders(printer, list->orders, maxLength, line);
        } else if (auto const* qr = std::get_if<QrCode>(&element)) {
            auto const* data = reinterpret_cast<std::uint8_t const*>(qr->content.data());
            rendered = printer.printQrCode({ data, qr->content.size() }, ticketQrOptions);
        } else if (std::holds_alternative<NewLine>(element)) {
            printer.feedLines(1);
        } else if (auto const* image = std::get_if<Image>(&element)) {
            // An image with neither member was refused before rendering; should
            // one get here, it is skipped, blank line included.
            if (!image->url && !image->base64_data)
                continue;
            auto const found = images.find(image->url ? *image->url : base64Keys.keyFor(*image->base64_data));
            if (found != images.end())
                renderPicture(printer, found->second);
            printer.writeLine(" ");
        }
        if (!rendered)
            return std::unexpected(Failure::from(rendered.error()));
    }

    printer.feedLines(1);
    if (auto printed = printer.cutAndFlush(); !printed)
        return std::unexpected(Failure::from(printed.error()));
    return {};
}

}
