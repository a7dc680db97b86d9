#include "PageTargets.h"

namespace pexolin {

void keepOneWindow(BrowserSession& session, rapidjson::Value const& targetInfo, std::string_view attachedAs, bool waiting)
{
    auto const targetId = stringMember(targetInfo, "targetId");
    if (targetId.empty() || targetId == session.targetId())
        return;
    auto& pipe = session.pipe();
    // F12 and the like open the developer tools as a target of their own: a
    // preference or policy that forbids them would forbid this program's
    // protocol connection too, so they are closed as they appear.
    bool const developerTools = stringMember(targetInfo, "url").starts_with("devtools://");
    if (stringMember(targetInfo, "type") != "page" && !developerTools) {
        if (!attachedAs.empty()) {
            if (waiting)
                (void)pipe.post("Runtime.runIfWaitingForDebugger", "{}", attachedAs);
            (void)pipe.post("Target.detachFromTarget", R"({"sessionId":)" + jsonQuote(attachedAs) + "}");
        }
        return;
    }
    (void)pipe.post("Target.closeTarget", R"({"targetId":)" + jsonQuote(targetId) + "}");
}

}
