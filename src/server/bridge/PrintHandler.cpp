#include "Handlers.h"

#include "Blocking.h"
#include "ConnectionSelection.h"
#include "HttpFetch.h"
#include "PrinterChoice.h"
#include "Replies.h"
#include "TicketImageSource.h"
#include "TicketRenderer.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

namespace pexolin {

namespace {

// The ticket as one job owns it. The rendering callback may be copied by the
// connection layer, so the ticket sits behind a pointer and is moved out once.
struct Ticket {
    std::vector<TicketElement> elements;
    TicketImageMap images;
    std::uint64_t lineWidth;
};

struct PrintJob {
    PrinterAddress printer;
    std::shared_ptr<Ticket> ticket;
    Transports transports;
    ReadinessCheck readiness;
};

std::expected<void, Failure> runPrintJob(PrintJob const& job)
{
    RenderTicket render = [ticket = job.ticket](std::unique_ptr<PrinterSink> sink) {
        return renderTicket(std::move(sink), ticket->elements, std::move(ticket->images), ticket->lineWidth);
    };
    if (auto const* usb = std::get_if<UsbPrinterAddress>(&job.printer))
        return usbPrintOperation(usb->vendorId, usb->productId, job.transports, render, job.readiness);
    auto const& network = std::get<NetworkPrinterAddress>(job.printer);
    return networkPrintOperation(network.host, network.port, std::nullopt, job.transports, render, job.readiness);
}

constexpr std::uint64_t defaultLineWidth = 50;

}

boost::asio::awaitable<StatusReply> handlePrint(PrintRequest request, HandlerContext const& context)
{
    auto ticket = std::make_shared<Ticket>(Ticket { std::move(request.ticket_data), {}, request.max_length.value_or(defaultLineWidth) });

    // Checked now but reported only after the images: a wrong connection type
    // still has its images resolved first.
    auto printer = choosePrinter(request.connection_type, request.ip_address, request.vendor_id, request.product_id,
        context.config.defaultNetworkHost, context.config.networkPrinterPort);
    bool const hasImages = std::ranges::any_of(ticket->elements, [](auto const& e) { return std::holds_alternative<Image>(e); });
    if (!hasImages && !printer)
        co_return printReply(std::unexpected(printer.error()));
    auto const* usb = printer ? std::get_if<UsbPrinterAddress>(&*printer) : nullptr;

    // Downloads and decoding block and may take long for big pictures: they run
    // on the pool, one image after another, before any printer is touched.
    // A USB printer (or its serial port) serves one of our jobs at a time, and
    // its turn is awaited off the pool: its pictures are resolved by a job of
    // their own first, so that a slow download holds no device. Any other
    // printer's ticket is printed by the job that resolves its pictures: a
    // second job would wake a second pool thread for every ticket with a
    // picture.
    if (usb && hasImages) {
        // The awaitable has a statement of its own: see runBlocking.
        auto resolving = runBlocking(context.blocking,
            [ticket, limits = context.config.imageDownloads] { return resolveTicketImages(ticket->elements, httpDownloader(limits)); });
        auto images = co_await std::move(resolving);
        if (!images)
            co_return printReply(std::unexpected(executeFailure(Task::Printing)));
        if (!*images)
            co_return printReply(std::unexpected(images->error()));
        ticket->images = std::move(**images);
    }
    std::optional<DeviceTurns::Turn> turn;
    if (usb) {
        turn.emplace(context.config.deviceTurns->take(usbPrinterKey(usb->vendorId, usb->productId)));
        auto waiting = turn->wait();
        co_await std::move(waiting);
    }

    bool const resolveInJob = hasImages && !usb;
    auto job = [ticket, printer = std::move(printer), limits = context.config.imageDownloads, transports = context.config.transports,
                   readiness = context.config.readiness, resolveInJob]() -> std::expected<void, Failure> {
        if (resolveInJob) {
            auto images = resolveTicketImages(ticket->elements, httpDownloader(limits));
            if (!images)
                return std::unexpected(std::move(images.error()));
            ticket->images.swap(*images);
        }
        if (!printer)
            return std::unexpected(printer.error());
        return runPrintJob(PrintJob { *printer, ticket, transports, readiness });
    };
    auto printing = runBlocking(context.blocking, std::move(job));
    auto outcome = co_await std::move(printing);
    if (!outcome)
        co_return printReply(std::unexpected(executeFailure(Task::Printing)));
    co_return printReply(*outcome);
}

}
