#include "Handlers.h"

#include "Blocking.h"
#include "HttpFetch.h"
#include "Replies.h"
#include "TicketImageSource.h"
#include "TicketPreview.h"

#include <algorithm>
#include <memory>
#include <utility>

namespace pexolin {

namespace {

constexpr std::uint64_t defaultLineWidth = 50;

// A failure that printing would meet too reads as /print would tell it.
StatusReply printFailure(Failure failure)
{
    return printReply(std::unexpected(std::move(failure)));
}

// "paper=58" or "paper=80" among the query's &-separated parameters; the last
// one given counts, and any other value is an error.
std::expected<PaperWidth, Failure> paperOf(std::string_view query)
{
    PaperWidth paper = PaperWidth::Mm80;
    while (!query.empty()) {
        auto const amp = query.find('&');
        std::string_view const parameter = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (!parameter.starts_with("paper="))
            continue;
        std::string_view const value = parameter.substr(6);
        if (value == "58")
            paper = PaperWidth::Mm58;
        else if (value == "80")
            paper = PaperWidth::Mm80;
        else
            // The value is not echoed: it is the client's raw bytes, not
            // necessarily text.
            return std::unexpected(Failure("paper must be 58 or 80 (millimetres)"));
    }
    return paper;
}

}

boost::asio::awaitable<PreviewReply> handlePreview(PrintRequest request, std::string_view query, HandlerContext const& context)
{
    auto const paper = paperOf(query);
    if (!paper)
        co_return previewReply(paper.error().message);

    // The same images a print would fetch and decode, resolved the same way
    // and on the same pool, so a picture that would fail to print fails here
    // with the same words.
    auto elements = std::make_shared<std::vector<TicketElement>>(std::move(request.ticket_data));
    TicketImageMap images;
    bool const hasImages = std::ranges::any_of(*elements, [](auto const& e) { return std::holds_alternative<Image>(e); });
    if (hasImages) {
        auto resolving = runBlocking(context.blocking,
            [elements, limits = context.config.imageDownloads] { return resolveTicketImages(*elements, httpDownloader(limits)); });
        auto resolved = co_await std::move(resolving);
        if (!resolved)
            co_return printFailure(executeFailure(Task::Printing));
        if (!*resolved)
            co_return printFailure(resolved->error());
        images = std::move(**resolved);
    }

    // Drawing is CPU work of a millisecond or more: it runs on the pool like a
    // print job, and a fault in it is reported as a print job's would be.
    auto drawing = runBlocking(context.blocking,
        [elements, images = std::move(images), lineWidth = request.max_length.value_or(defaultLineWidth), paper = *paper]() mutable {
            return previewTicket(*elements, std::move(images), lineWidth, paper);
        });
    auto drawn = co_await std::move(drawing);
    if (!drawn)
        co_return printFailure(executeFailure(Task::Printing));
    if (!*drawn) {
        auto const& failure = drawn->error();
        if (failure.stage == PreviewFailure::Stage::Render)
            co_return printFailure(Failure(failure.message));
        co_return previewReply(failure.message);
    }
    auto const& png = **drawn;
    co_return PreviewPicture { std::string(png.begin(), png.end()) };
}

}
