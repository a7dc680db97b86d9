#pragma once

#include "BrowserSession.h"

namespace pexolin {

// The app window is the browser's one page: any other page target that
// appears (a pop-up, a link to a new window, the developer tools) is closed,
// before it loads when it was caught waiting; other targets (workers) are
// let run and let go.
void keepOneWindow(BrowserSession& session, rapidjson::Value const& targetInfo, std::string_view attachedAs, bool waiting);

}
