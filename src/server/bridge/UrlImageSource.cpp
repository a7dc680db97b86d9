// Pictures by address: downloaded, kept and revalidated as a private HTTP
// cache would.

#include "UrlImageSource.h"

#include "HttpCaching.h"
#include "PictureMaking.h"
#include "PictureRecipes.h"

#include <chrono>

namespace pexolin {

namespace {

std::expected<SharedPicture, Failure> pictureOfBody(std::string const& body, PictureCache* cache)
{
    // The lambda borrows `body`, so it must run before this call returns. The recipe separates
    // these pictures from others made of the same bytes.
    return madePicture(cache, PictureRecipe::LoweredColours, body, [&]() -> std::expected<Picture, Failure> {
        auto picture = decodeTicketPicture(bytesOf(body));
        if (!picture)
            return std::unexpected(Failure("Failed to load image", std::move(picture.error())));
        return lowerColourChannels(std::move(*picture));
    });
}

Failure downloadFailure(FetchError const& error)
{
    return Failure(error.stage == FetchError::Stage::Send ? "Failed to send request" : "Failed to get bytes", Failure(error.detail));
}

}

// With a cache, a fresh entry returns without any request, a stale one is asked about with its
// validators, and an unknown url is fetched plainly. A reply other than an accepted 304 goes on to
// decoding, whatever its status.
std::expected<ResolvedImage, Failure> imageFromUrl(std::string const& url, ImageDownloader const& download, PictureCache* cache)
{
    using Clock = std::chrono::system_clock;
    if (!cache) {
        auto reply = download(url, {});
        if (!reply)
            return std::unexpected(downloadFailure(reply.error()));
        auto picture = pictureOfBody(reply->body, nullptr);
        if (!picture)
            return std::unexpected(std::move(picture.error()));
        return ResolvedImage { url, **picture };
    }

    auto kept = cache->findDownload(url);
    if (kept && isFresh(kept->response, Clock::now()))
        return ResolvedImage { url, *kept->picture };

    // The two times bracket the exchange that produced the reply, and storing or updating a
    // response needs both.
    auto requestTime = Clock::now();
    auto reply = download(url, kept ? conditionalRequestHeaders(kept->response) : HttpHeaders {});
    // A failed download leaves the kept entry in place, so a later ticket can still revalidate it.
    if (!reply)
        return std::unexpected(downloadFailure(reply.error()));
    auto responseTime = Clock::now();
    if (kept && reply->status == 304) {
        // A 304 from another address says nothing about the kept picture.
        if (!reply->redirected && describes(reply->headers, kept->response)) {
            // `kept` is read again after the entry is replaced or forgotten, so it must stay valid
            // independently of the cache's entry. Without an updated response the picture still
            // serves this ticket, but not the next.
            if (auto updated = updatedResponse(kept->response, reply->headers, requestTime, responseTime))
                cache->keepDownload(url, { std::move(*updated), kept->picture });
            else
                cache->forgetDownload(url);
            return ResolvedImage { url, *kept->picture };
        }
        // Not the kept picture's validators, or not its address: ask for the
        // picture itself.
        cache->forgetDownload(url);
        // Timed anew, or the full reply would be stored with the times of the 304 before it.
        requestTime = Clock::now();
        reply = download(url, {});
        if (!reply)
            return std::unexpected(downloadFailure(reply.error()));
        responseTime = Clock::now();
    }

    auto picture = pictureOfBody(reply->body, cache);
    if (!picture) {
        // A body that does not decode also drops the older picture, so the next ticket downloads
        // afresh.
        cache->forgetDownload(url);
        return std::unexpected(std::move(picture.error()));
    }
    // Whatever came now replaces what was kept: a newer response that may not
    // be kept leaves nothing to reuse.
    if (auto storable = storableResponse(*reply, requestTime, responseTime))
        cache->keepDownload(url, { std::move(*storable), *picture });
    else
        cache->forgetDownload(url);
    return ResolvedImage { url, **picture };
}

}
