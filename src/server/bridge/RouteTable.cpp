#include "RouteTable.h"

#include "BodyBuffers.h"
#include "JsonCodec.h"

#include <type_traits>
#include <utility>

namespace pexolin {

namespace {

template<typename Reply>
FixedReply jsonReply(Reply reply)
{
    return { 200, "application/json", encodeJson(reply), {} };
}

FixedReply pictureOrJson(PreviewReply reply)
{
    if (auto* status = std::get_if<StatusReply>(&reply))
        return jsonReply(std::move(*status));
    return { 200, "image/png", std::move(std::get<PreviewPicture>(reply).png), {} };
}

std::string_view queryOf(std::string_view target)
{
    auto const question = target.find('?');
    return question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
}

// Handlers take the decoded request and the context; a preview also reads the
// query of the request target.
template<typename Handle, typename Request>
auto callHandler(Handle handle, Request request, RouteCall const& call)
{
    if constexpr (std::is_invocable_v<Handle, Request, std::string_view, HandlerContext const&>)
        return handle(std::move(request), queryOf(call.target), call.context);
    else
        return handle(std::move(request), call.context);
}

// A handler's reply: the only kind that echoes the request's allowed origin.
FixedReply handled(FixedReply reply, RouteCall const& call)
{
    echoAllowedOrigin(reply, call.echoOrigin);
    return reply;
}

template<auto decode, auto handle, auto encode>
boost::asio::awaitable<FixedReply> jsonRoute(RouteCall call)
{
    auto decoded = decode(call.body);
    // The request now holds its own copy of everything it needs.
    BodyBuffers::process().give(std::exchange(call.body, std::string()));
    if (!decoded)
        co_return deserializeError(decoded.error().message);
    auto pending = callHandler(handle, std::move(*decoded), call);
    auto reply = co_await std::move(pending);
    co_return handled(encode(std::move(reply)), call);
}

template<auto handle, auto encode>
boost::asio::awaitable<FixedReply> bodilessRoute(RouteCall call)
{
    BodyBuffers::process().give(std::exchange(call.body, std::string()));
    auto pending = handle(call.context);
    auto reply = co_await std::move(pending);
    co_return handled(encode(std::move(reply)), call);
}

constexpr Route table[] = {
    { "print", "POST", ContentTypeRule::Json, jsonRoute<decodePrintRequestInPlace, handlePrint, jsonReply<StatusReply>> },
    { "usb-printers", "GET", ContentTypeRule::Any, bodilessRoute<handleUsbPrinters, jsonReply<UsbPrinterList>> },
    { "open-drawer", "POST", ContentTypeRule::Json, jsonRoute<decodeDrawerRequestInPlace, handleOpenDrawer, jsonReply<StatusReply>> },
    // Takes the drawer's body: it names a printer the same way.
    { "printer-status", "POST", ContentTypeRule::Json,
        jsonRoute<decodeDrawerRequestInPlace, handlePrinterStatus, jsonReply<PrinterStatusReply>> },
    // Takes the print body; its connection members are not used.
    { "preview", "POST", ContentTypeRule::Json, jsonRoute<decodePrintRequestInPlace, handlePreview, pictureOrJson> },
};

}

std::span<Route const> routeTable()
{
    return table;
}

}
