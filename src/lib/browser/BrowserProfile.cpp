/*
 * Edits the JSON preferences in the profile's Default folder so that the last run reads as cleanly
 * ended. Existing preferences are parsed, changed in two members and written back with the rest
 * kept; where there is no file, the built-in first preferences are the starting point. Failures
 * are not reported to the caller.
 */
#include "BrowserProfile.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace pexolin {

namespace {

// The char8_t string marks the bytes as UTF-8; a plain char string would be read in the system's
// own encoding on Windows.
std::filesystem::path pathFromUtf8(std::string const& text)
{
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// A member of another type is replaced by an empty object, so the caller can add to the result.
// After an insertion the member is looked up again, since adding may move the members.
rapidjson::Value& objectMemberFor(rapidjson::Value& object, char const* name, rapidjson::Document::AllocatorType& allocator)
{
    auto it = object.FindMember(name);
    if (it == object.MemberEnd()) {
        object.AddMember(rapidjson::Value(name, allocator), rapidjson::Value(rapidjson::kObjectType), allocator);
        it = object.FindMember(name);
    } else if (!it->value.IsObject()) {
        it->value.SetObject();
    }
    return it->value;
}

// AddMember does not look for duplicates, so an existing name is assigned instead. Assignment in
// RapidJSON moves the value.
void setMember(rapidjson::Value& object, char const* name, rapidjson::Value value, rapidjson::Document::AllocatorType& allocator)
{
    if (auto it = object.FindMember(name); it != object.MemberEnd())
        it->value = value;
    else
        object.AddMember(rapidjson::Value(name, allocator), value, allocator);
}

// A fresh profile starts with what a kiosk needs: the framed application's
// cookies are third-party to the page and must be kept (its login lives in
// them), developer tools are off, and nothing offers to save passwords,
// translate or become the default browser.
constexpr char const* firstPreferences = R"({"profile":{"cookie_controls_mode":0,"block_third_party_cookies":false,"password_manager_enabled":false,)"
                                         R"("default_content_setting_values":{"cookies":1}},)"
                                         R"("credentials_enable_service":false,"translate":{"enabled":false},)"
                                         R"("browser":{"check_default_browser":false,"has_seen_welcome_page":true}})";

}

// A preferences file that cannot be read is left for the browser.
void preparePreferences(std::string const& profile)
{
    auto const directory = pathFromUtf8(profile) / "Default";
    auto const file = directory / "Preferences";
    std::error_code error;
    rapidjson::Document preferences;
    if (std::filesystem::exists(file, error)) {
        std::ifstream in(file, std::ios::binary);
        std::string const text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        preferences.Parse(text.data(), text.size());
        // An empty file is a parse error too, and so is left as it is.
        if (preferences.HasParseError() || !preferences.IsObject())
            return;
    } else {
        std::filesystem::create_directories(directory, error);
        preferences.Parse(firstPreferences);
    }
    auto& allocator = preferences.GetAllocator();
    // {"profile":{"exit_type":"Crashed","a":1}} becomes
    // {"profile":{"exit_type":"Normal","a":1,"exited_cleanly":true}}.
    auto& profileSection = objectMemberFor(preferences, "profile", allocator);
    setMember(profileSection, "exit_type", rapidjson::Value("Normal"), allocator);
    setMember(profileSection, "exited_cleanly", rapidjson::Value(true), allocator);
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    preferences.Accept(writer);
    std::ofstream(file, std::ios::binary | std::ios::trunc).write(buffer.GetString(), static_cast<std::streamsize>(buffer.GetSize()));
}

}
