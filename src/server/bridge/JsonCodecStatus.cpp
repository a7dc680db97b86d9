// The printer-status reply, kept apart from the request decoding so that the
// two change independently.

#include "JsonCodec.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace pexolin {

// Streams the reply into a memory buffer as one JSON object, keys in a fixed order.
std::string encodeJson(PrinterStatusReply const& reply)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    // Passing the length matters because a string_view need not end in NUL.
    auto string = [&](std::string_view text) { writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size())); };
    writer.StartObject();
    writer.Key("status");
    string(reply.status);
    // Without a state, the keys below are left out, not sent as null.
    if (reply.state) {
        auto const& state = *reply.state;
        writer.Key("online");
        writer.Bool(state.online);
        writer.Key("cover_open");
        writer.Bool(state.cover_open);
        writer.Key("paper");
        string(state.paper);
        writer.Key("error");
        // The key is already written, so a missing error still needs a value: null.
        if (state.error)
            string(*state.error);
        else
            writer.Null();
        writer.Key("drawer_sensor");
        string(state.drawer_sensor);
    }
    writer.EndObject();
    // Copies the text out before the local buffer is destroyed.
    return { buffer.GetString(), buffer.GetSize() };
}

}
