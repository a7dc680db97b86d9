// pexolin-stand-in-browser.exe: what pexolin-admin.exe takes for Microsoft
// Edge in the Wine tests, which cannot run Edge. It reads the DevTools
// protocol on C-runtime descriptor 3 and writes on 4, as Chromium-based
// browsers do with --remote-debugging-pipe, and plays one app window: a page
// target, its main frame, the page's request (answered by the program from its
// asset table), the page's default execution context and binding calls from it.
//
// It writes what it saw, one line each, to the file named by
// PEXOLIN_STAND_IN_RECORD:
//   pid N                        its Windows process id
//   program PATH                 where it was started from
//   argument TEXT                each argument of its command line
//   pipe H3 H4                   the handles behind descriptors 3 and 4
//   inherited H:KIND[:std]...    every file, pipe or socket handle it holds at
//                                start (KIND disk, char or pipe; std when it is
//                                one of its standard handles)
//   received METHOD              every command the program sent
//   fulfilled URL STATUS BYTES   the program's answer to the page's request
//   reply EXPRESSION             the program's answer to a binding call
//   window STATE                 a window state the program set
//   pipe-acl SID...              who the access list of its pipe lets in
//   user SID                     the account it runs as
//   ended HOW                    how it ends (closed, pipe closed, exit, crash)
//
// PEXOLIN_STAND_IN_ACTIONS, comma-separated, is what it does once the page has
// loaded: "minimize" and "close" call the binding as the page's buttons do
// (each after the previous one was answered), "exit" closes its window as a
// person does (the page target goes, then the browser ends with status 0),
// "crash" ends it with status 3 and no word, but only once per record file:
// the browser started after it goes on with the next action. Without "close"
// or "exit" it serves until its pipe closes; with "linger" it stays after that
// too, until it is killed; with "slowclose" it takes 3 s to end after
// Browser.close. "handover" ends it at once with status 0, before reading
// anything, as a browser does that hands its command line to one already
// running on the same profile.
//
// pexolin-stand-in-browser.exe --alive PID exits 0 while process PID runs, 1
// once it has ended. pexolin-stand-in-browser.exe --hold FILE keeps FILE open
// without sharing until it is killed, as a running browser keeps the lock
// file of its profile.

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <windows.h>

#include <aclapi.h>
#include <io.h>
#include <sddl.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <string_view>

namespace {

std::FILE* record = nullptr;

std::string narrow(std::wstring_view wide)
{
    int const length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), length, nullptr, nullptr);
    return text;
}

void note(std::string const& line)
{
    if (!record)
        return;
    std::fprintf(record, "%s\n", line.c_str());
    std::fflush(record);
}

[[noreturn]] void end(char const* how, int status = 0)
{
    note(std::string("ended ") + how);
    std::exit(status);
}

std::string environment(char const* name);

bool recordHas(std::string const& line)
{
    auto const path = environment("PEXOLIN_STAND_IN_RECORD");
    std::FILE* file = path.empty() ? nullptr : std::fopen(path.c_str(), "rb");
    if (!file)
        return false;
    char text[4096];
    bool found = false;
    while (!found && std::fgets(text, sizeof text, file))
        found = std::string_view(text).starts_with(line);
    std::fclose(file);
    return found;
}

std::string sidText(PSID sid)
{
    wchar_t* text = nullptr;
    if (!sid || !ConvertSidToStringSidW(sid, &text))
        return "?";
    std::string const result = narrow(text);
    LocalFree(text);
    return result;
}

// Who may open the pipe the program made, and who this process is.
void noteAccess(HANDLE pipe)
{
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    std::string line = "pipe-acl";
    if (GetSecurityInfo(pipe, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
        line += " unreadable";
    } else if (!dacl) {
        line += " everyone";
    } else {
        for (DWORD i = 0; i < dacl->AceCount; ++i) {
            ACCESS_ALLOWED_ACE* ace = nullptr;
            if (GetAce(dacl, i, reinterpret_cast<void**>(&ace)) && ace->Header.AceType == ACCESS_ALLOWED_ACE_TYPE)
                line += " " + sidText(&ace->SidStart);
            else
                line += " other-entry";
        }
    }
    if (descriptor)
        LocalFree(descriptor);
    note(line);
    HANDLE token = nullptr;
    DWORD size = 0;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        std::string user(size, '\0');
        if (size && GetTokenInformation(token, TokenUser, user.data(), size, &size))
            note("user " + sidText(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid));
        CloseHandle(token);
    }
}

std::string hex(HANDLE handle)
{
    char text[32];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(handle)));
    return text;
}

// Handle values are multiples of 4; a fresh process holds few. Files, pipes
// and sockets are the kinds a parent can leak.
void noteInheritedHandles()
{
    std::string line = "inherited";
    for (std::uintptr_t value = 4; value < 0x10000; value += 4) {
        auto const handle = reinterpret_cast<HANDLE>(value);
        DWORD flags = 0;
        if (!GetHandleInformation(handle, &flags))
            continue;
        DWORD const type = GetFileType(handle);
        if (type == FILE_TYPE_UNKNOWN)
            continue;
        line += " " + hex(handle) + (type == FILE_TYPE_DISK ? ":disk" : type == FILE_TYPE_CHAR ? ":char" : ":pipe");
        for (DWORD which : { STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE })
            if (GetStdHandle(which) == handle)
                line += ":std";
    }
    note(line);
}

class Pipe {
public:
    Pipe(HANDLE in, HANDLE out)
        : m_in(in)
        , m_out(out)
    {
    }

    // The next message, or nothing once the program has closed its end.
    bool next(rapidjson::Document& message)
    {
        for (;;) {
            if (auto end = m_buffer.find('\0'); end != std::string::npos) {
                message.Parse(m_buffer.data(), end);
                m_buffer.erase(0, end + 1);
                return !message.HasParseError() && message.IsObject();
            }
            char chunk[65536];
            DWORD got = 0;
            if (!ReadFile(m_in, chunk, sizeof chunk, &got, nullptr) || got == 0)
                return false;
            m_buffer.append(chunk, got);
        }
    }

    void send(std::string const& json)
    {
        std::string const bytes = json + '\0';
        DWORD written = 0;
        if (!WriteFile(m_out, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr))
            end("pipe closed");
    }

private:
    HANDLE m_in;
    HANDLE m_out;
    std::string m_buffer;
};

std::string quote(std::string_view text)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
    return buffer.GetString();
}

std::string member(rapidjson::Value const& object, char const* name)
{
    if (!object.IsObject())
        return {};
    auto it = object.FindMember(name);
    return it != object.MemberEnd() && it->value.IsString() ? std::string(it->value.GetString(), it->value.GetStringLength()) : std::string();
}

std::size_t decodedSize(std::string const& base64)
{
    auto padding = base64.size() - std::min(base64.size(), base64.find_last_not_of('=') + 1);
    return base64.size() / 4 * 3 - padding;
}

std::string environment(char const* name)
{
    char const* value = std::getenv(name);
    return value ? value : "";
}

constexpr char session[] = "STAND-IN-SESSION";
constexpr char target[] = "STAND-IN-TARGET";
constexpr char frame[] = "STAND-IN-FRAME";
constexpr int pageContext = 7;

class Browser {
public:
    Browser(Pipe& pipe, std::string const& actions)
        : m_pipe(pipe)
        , m_slowClose(actions.find("slowclose") != std::string::npos)
    {
        std::size_t start = 0;
        while (start < actions.size()) {
            auto comma = actions.find(',', start);
            if (comma == std::string::npos)
                comma = actions.size();
            if (comma > start)
                m_actions.push_back(actions.substr(start, comma - start));
            start = comma + 1;
        }
    }

    void run(bool linger)
    {
        rapidjson::Document message;
        while (m_pipe.next(message))
            handle(message);
        if (linger) {
            note("lingering");
            Sleep(INFINITE);
        }
        end("pipe closed");
    }

private:
    void answer(int id, std::string const& result) { m_pipe.send("{\"id\":" + std::to_string(id) + ",\"result\":" + result + "}"); }
    void event(std::string const& method, std::string const& params, bool inSession)
    {
        m_pipe.send("{\"method\":" + quote(method) + ",\"params\":" + params
            + (inSession ? std::string(",\"sessionId\":\"") + session + "\"" : "") + "}");
    }

    void handle(rapidjson::Document const& message)
    {
        auto const method = member(message, "method");
        auto const id = message.HasMember("id") && message["id"].IsInt() ? message["id"].GetInt() : 0;
        rapidjson::Value const empty(rapidjson::kObjectType);
        auto const& params = message.HasMember("params") ? message["params"] : empty;
        note("received " + method);

        if (method == "Browser.getVersion") {
            answer(id, R"({"protocolVersion":"1.3","product":"StandIn/1.0","userAgent":"StandIn"})");
        } else if (method == "Target.setAutoAttach") {
            answer(id, "{}");
            event("Target.attachedToTarget",
                std::string(R"({"sessionId":")") + session + R"(","targetInfo":{"targetId":")" + target
                    + R"(","type":"page","url":"data:text/html,","attached":true},"waitingForDebugger":true})",
                false);
        } else if (method == "Page.getFrameTree") {
            answer(id, std::string(R"({"frameTree":{"frame":{"id":")") + frame + R"(","url":"data:text/html,"}}})");
        } else if (method == "Page.addScriptToEvaluateOnNewDocument") {
            answer(id, R"({"identifier":"1"})");
        } else if (method == "Browser.getWindowForTarget") {
            answer(id, R"({"windowId":1,"bounds":{"windowState":")" + m_windowState + "\"}}");
        } else if (method == "Browser.getWindowBounds") {
            answer(id, R"({"bounds":{"windowState":")" + m_windowState + "\"}}");
        } else if (method == "Browser.setWindowBounds") {
            if (params.HasMember("bounds"))
                m_windowState = member(params["bounds"], "windowState");
            note("window " + m_windowState);
            answer(id, "{}");
        } else if (method == "Page.navigate") {
            // The page's request goes to the program first, as Fetch has it.
            m_navigateId = id;
            m_requestedUrl = member(params, "url");
            event("Fetch.requestPaused",
                R"({"requestId":"R1","request":{"url":)" + quote(member(params, "url")) + R"(,"method":"GET","headers":{}},"frameId":")"
                    + frame + R"(","resourceType":"Document"})",
                true);
        } else if (method == "Fetch.fulfillRequest") {
            int const status = params.HasMember("responseCode") && params["responseCode"].IsInt() ? params["responseCode"].GetInt() : 0;
            note("fulfilled " + m_requestedUrl + " " + std::to_string(status) + " " + std::to_string(decodedSize(member(params, "body"))));
            answer(id, "{}");
            pageLoaded();
        } else if (method == "Runtime.evaluate") {
            auto const expression = member(params, "expression");
            answer(id, R"({"result":{"type":"undefined"}})");
            if (expression.find("pexolin:reply") != std::string::npos) {
                note("reply " + expression);
                nextAction();
            }
        } else if (method == "Browser.close") {
            answer(id, "{}");
            if (m_slowClose)
                Sleep(3000);
            end("closed");
        } else if (id != 0) {
            answer(id, "{}");
        }
    }

    void pageLoaded()
    {
        if (m_navigateId)
            answer(m_navigateId, std::string(R"({"frameId":")") + frame + "\"}");
        m_navigateId = 0;
        event("Page.frameNavigated", std::string(R"({"frame":{"id":")") + frame + R"(","url":)" + quote(m_requestedUrl) + "}}", true);
        event("Runtime.executionContextCreated",
            R"({"context":{"id":)" + std::to_string(pageContext)
                + R"(,"origin":"https://pexolin-admin.invalid","name":"","auxData":{"isDefault":true,"type":"default","frameId":")" + frame
                + "\"}}}",
            true);
        nextAction();
    }

    void nextAction()
    {
        if (m_actions.empty())
            return;
        auto const action = m_actions.front();
        m_actions.pop_front();
        if (action == "exit") {
            event("Target.targetDestroyed", std::string(R"({"targetId":")") + target + "\"}", false);
            end("exit");
        }
        if (action == "crash") {
            if (!recordHas("ended crash"))
                end("crash", 3);
            return nextAction();
        }
        if (action == "linger" || action == "slowclose")
            return nextAction();
        std::string command = action == "minimize" ? "plugin:window|minimize" : action == "close" ? "plugin:window|close" : action;
        std::string const payload = R"({"id":)" + std::to_string(++m_calls) + R"(,"cmd":)" + quote(command) + R"(,"args":{}})";
        event("Runtime.bindingCalled",
            R"({"name":"pexolinShell","payload":)" + quote(payload) + R"(,"executionContextId":)" + std::to_string(pageContext) + "}", true);
    }

    Pipe& m_pipe;
    std::string m_requestedUrl;
    std::deque<std::string> m_actions;
    std::string m_windowState = "fullscreen";
    int m_navigateId { 0 };
    int m_calls { 0 };
    bool m_slowClose { false };
};

}

int main()
{
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argc == 3 && std::wstring_view(argv[1]) == L"--alive") {
        HANDLE const process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)));
        bool const alive = process && WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
        return alive ? 0 : 1;
    }
    if (argc == 3 && std::wstring_view(argv[1]) == L"--hold") {
        HANDLE const file = CreateFileW(argv[2], GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE)
            return 1;
        Sleep(INFINITE);
    }

    auto const recordPath = environment("PEXOLIN_STAND_IN_RECORD");
    if (!recordPath.empty())
        record = std::fopen(recordPath.c_str(), "ab");
    note("pid " + std::to_string(GetCurrentProcessId()));
    wchar_t program[MAX_PATH] {};
    GetModuleFileNameW(nullptr, program, MAX_PATH);
    note("program " + narrow(program));
    for (int i = 1; i < argc; ++i)
        note("argument " + narrow(argv[i]));
    noteInheritedHandles();

    auto const actions = environment("PEXOLIN_STAND_IN_ACTIONS");
    if (actions == "handover")
        end("handover");

    auto const in = reinterpret_cast<HANDLE>(_get_osfhandle(3));
    auto const out = reinterpret_cast<HANDLE>(_get_osfhandle(4));
    note("pipe " + hex(in) + " " + hex(out));
    if (in == INVALID_HANDLE_VALUE || out == INVALID_HANDLE_VALUE)
        end("no pipe");
    noteAccess(in);
    Pipe pipe(in, out);
    Browser browser(pipe, actions);
    browser.run(actions.find("linger") != std::string::npos);
}
