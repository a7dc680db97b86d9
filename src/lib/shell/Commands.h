#pragma once

#include "Acl.h"
#include "Failure.h"

#include <expected>
#include <string>
#include <string_view>

namespace pexolin {

// The window operations commands act on (Window implements it for both
// engines); every call happens on the window's thread.
class WindowControl {
public:
    virtual ~WindowControl() = default;

    // The label of the window whose page made the call.
    virtual std::string_view label() const = 0;
    // Both act after the reply is sent: closing the last window ends the process.
    virtual void close() = 0;
    virtual void minimize() = 0;
};

// One call from a page: the command name, its arguments as a JSON object text,
// and where the calling page comes from.
struct Invocation {
    std::string command;
    std::string arguments;
    CallerOrigin origin { CallerOrigin::Remote };
};

// The text `greet` answers with.
std::string greet(std::string_view name);

// Checks the call against the ACL and runs it. On success returns the reply as
// JSON text ("null" for commands without a result). On failure returns the text
// the page's promise is rejected with: the ACL refusal, "invalid args `name` for
// command `greet`: …", or the command's own failure.
std::expected<std::string, Failure> invokeCommand(Acl const& acl, WindowControl& window, Invocation const& call);

}
