#include "Handlers.h"

#include "Replies.h"

namespace pexolin {

// Previews draw with libqrencode and a font drawn into the program at build
// time; neither is part of the Windows build yet.
boost::asio::awaitable<PreviewReply> handlePreview(PrintRequest, std::string_view, HandlerContext const&)
{
    co_return previewReply("previews are not supported by this build of the bridge yet");
}

}
