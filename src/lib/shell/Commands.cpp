#include "Commands.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace pexolin {

namespace {

std::string jsonString(std::string_view text)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
    return buffer.GetString();
}

Failure invalidArguments(std::string_view command, std::string_view key, std::string_view reason)
{
    return Failure("invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason));
}

// Window commands name their target by `label`; without one they act on the
// calling window. This shell has one window, so any other label is unknown.
std::expected<void, Failure> resolveWindow(rapidjson::Value const& arguments, WindowControl const& window)
{
    auto it = arguments.FindMember("label");
    if (it == arguments.MemberEnd() || it->value.IsNull())
        return {};
    if (!it->value.IsString())
        return std::unexpected(Failure("invalid args `label`: expected a string"));
    if (std::string_view(it->value.GetString(), it->value.GetStringLength()) != window.label())
        return std::unexpected(Failure("window not found: " + std::string(it->value.GetString(), it->value.GetStringLength())));
    return {};
}

}

std::string greet(std::string_view name)
{
    return "Hello, " + std::string(name) + "! You've been greeted from the native side.";
}

std::expected<std::string, Failure> invokeCommand(Acl const& acl, WindowControl& window, Invocation const& call)
{
    std::string_view const command = call.command;
    bool const isPluginCommand = command.starts_with("plugin:");

    // The program's own command is not a plugin command and needs no permission,
    // but it is still only for the embedded page.
    if (command == "greet") {
        if (call.origin != CallerOrigin::Local)
            return std::unexpected(notAllowedByAcl(command));
    } else if (!isPluginCommand) {
        return std::unexpected(notAllowedByAcl(command));
    } else if (auto allowed = acl.check(command, window.label(), call.origin); !allowed) {
        return std::unexpected(allowed.error());
    }

    rapidjson::Document arguments;
    if (call.arguments.empty())
        arguments.SetObject();
    else if (arguments.Parse(call.arguments.data(), call.arguments.size()).HasParseError())
        return std::unexpected(
            Failure("invalid args for command `" + call.command + "`: " + rapidjson::GetParseError_En(arguments.GetParseError())));
    if (!arguments.IsObject())
        return std::unexpected(Failure("invalid args for command `" + call.command + "`: expected an object"));

    if (command == "greet") {
        auto it = arguments.FindMember("name");
        if (it == arguments.MemberEnd())
            return std::unexpected(invalidArguments(command, "name", "command greet missing required key name"));
        if (!it->value.IsString())
            return std::unexpected(invalidArguments(command, "name", "expected a string"));
        return jsonString(greet(std::string_view(it->value.GetString(), it->value.GetStringLength())));
    }
    if (command == "plugin:window|close" || command == "plugin:window|minimize") {
        if (auto target = resolveWindow(arguments, window); !target)
            return std::unexpected(target.error());
        if (command == "plugin:window|close")
            window.close();
        else
            window.minimize();
        return std::string("null");
    }
    // Granted by the capability, but this shell opens no second window or web
    // view: the page never asks for one.
    return std::unexpected(Failure("Command " + call.command + " is not available in this shell"));
}

}
