#pragma once

#include "BrowserSession.h"
#include "Window.h"

#include <functional>

namespace pexolin {

// Answers a request the browser paused (Fetch.requestPaused): the page's
// origin from `assetFor` (which refuses every frame but the main one), and
// any document request that would take the main frame elsewhere is aborted,
// so the page stays; everything else goes on to the network.
void answerPausedRequest(BrowserSession& session, rapidjson::Value const& params, std::string const& pageOrigin,
    std::function<AssetReply(std::string_view url, FrameKind frame)> const& assetFor);

}
