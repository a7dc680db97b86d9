// Reply documents: compact JSON, members in declaration order.

#include "ReplyEncoder.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace pexolin {

namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// The length is passed along, so the text needs no terminator and an embedded NUL is escaped
// instead of cutting the string short.
void writeString(Writer& writer, std::string_view text)
{
    writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

}

std::string encodeJson(StatusReply const& reply)
{
    rapidjson::StringBuffer buffer;
    Writer writer(buffer);
    writer.StartObject();
    writer.Key("status");
    writeString(writer, reply.status);
    writer.EndObject();
    // Copied by size into a string of its own, because the buffer's memory ends with this
    // function.
    return { buffer.GetString(), buffer.GetSize() };
}

// The array is opened and closed outside the loop, so an empty list still gives {"printers":[]}.
std::string encodeJson(UsbPrinterList const& list)
{
    rapidjson::StringBuffer buffer;
    Writer writer(buffer);
    writer.StartObject();
    writer.Key("printers");
    writer.StartArray();
    for (auto const& printer : list.printers) {
        writer.StartObject();
        writer.Key("bus_number");
        writer.Uint(printer.bus_number);
        writer.Key("device_address");
        writer.Uint(printer.device_address);
        // The ids are text in the record and go out quoted, unlike the two numbers before them.
        writer.Key("vendor_id");
        writeString(writer, printer.vendor_id);
        writer.Key("product_id");
        writeString(writer, printer.product_id);
        writer.Key("manufacturer");
        writeString(writer, printer.manufacturer);
        writer.Key("product");
        writeString(writer, printer.product);
        writer.Key("serial_number");
        writeString(writer, printer.serial_number);
        writer.EndObject();
    }
    writer.EndArray();
    writer.EndObject();
    return { buffer.GetString(), buffer.GetSize() };
}

// The state's members stand beside status in one flat object, not nested under a name. Without a
// state the document holds status alone.
std::string encodeJson(PrinterStatusReply const& reply)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    auto string = [&](std::string_view text) { writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size())); };
    writer.StartObject();
    writer.Key("status");
    string(reply.status);
    if (reply.state) {
        auto const& state = *reply.state;
        writer.Key("online");
        writer.Bool(state.online);
        writer.Key("cover_open");
        writer.Bool(state.cover_open);
        writer.Key("paper");
        string(state.paper);
        // The key is written before the choice, so each branch must write exactly one value: a
        // client finds error as null, not absent, when there is none. Leaving out the Null would
        // break the alternation of keys and values.
        writer.Key("error");
        if (state.error)
            string(*state.error);
        else
            writer.Null();
        writer.Key("drawer_sensor");
        string(state.drawer_sensor);
    }
    writer.EndObject();
    return { buffer.GetString(), buffer.GetSize() };
}

}
