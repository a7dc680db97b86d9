#include "BrowserProcess.h"
#include "WindowsText.h"

#include <windows.h>

#include <bcrypt.h>
#include <sddl.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <utility>
#include <vector>

namespace pexolin {

namespace {

bool isFile(std::wstring const& path)
{
    DWORD const attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::wstring environment(wchar_t const* name)
{
    wchar_t value[MAX_PATH * 2];
    DWORD const length = GetEnvironmentVariableW(name, value, MAX_PATH * 2);
    return length > 0 && length < MAX_PATH * 2 ? std::wstring(value, length) : std::wstring();
}

// The default value of "…\App Paths\NAME" under `root`: where the browser's
// installer says it is. The value may be quoted; REG_EXPAND_SZ values come
// expanded (RRF_RT_REG_SZ alone asks for that).
std::wstring appPath(HKEY root, std::wstring const& name)
{
    auto const key = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\" + name;
    wchar_t value[MAX_PATH * 2] {};
    DWORD size = sizeof value;
    if (RegGetValueW(root, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS)
        return {};
    std::wstring path(value);
    if (path.size() >= 2 && path.front() == L'"' && path.back() == L'"')
        path = path.substr(1, path.size() - 2);
    return path;
}

struct KnownBrowser {
    wchar_t const* executable;
    wchar_t const* installFolder; // under Program Files and the user's LocalAppData
};

// Microsoft Edge comes with every Windows 10 and 11; Chrome is the second choice.
constexpr KnownBrowser knownBrowsers[] = {
    { L"msedge.exe", L"Microsoft\\Edge\\Application" },
    { L"chrome.exe", L"Google\\Chrome\\Application" },
};

// One argument as CommandLineToArgvW and the C runtime read it back.
std::wstring quoteArgument(std::wstring const& argument)
{
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos)
        return argument;
    std::wstring quoted = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes before a quote are doubled, and the quote escaped.
        quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, L'\\');
    return quoted + L"\"";
}

class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE handle)
        : m_handle(handle == INVALID_HANDLE_VALUE ? nullptr : handle)
    {
    }
    ~Handle() { reset(); }
    Handle(Handle&& other) noexcept
        : m_handle(other.release())
    {
    }
    Handle& operator=(Handle&& other) noexcept
    {
        if (this != &other) {
            reset();
            m_handle = other.release();
        }
        return *this;
    }
    HANDLE get() const { return m_handle; }
    HANDLE release() { return std::exchange(m_handle, nullptr); }
    void reset()
    {
        if (m_handle)
            CloseHandle(std::exchange(m_handle, nullptr));
    }
    explicit operator bool() const { return m_handle != nullptr; }

private:
    HANDLE m_handle { nullptr };
};

struct PipePair {
    Handle ours;   // not inheritable
    Handle theirs; // inheritable, for the browser
};

// A name nobody can guess, so no other process can create or open the pipe
// before the browser does.
std::expected<std::wstring, Failure> unguessablePipeName()
{
    unsigned char random[16];
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, random, sizeof random, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
        return std::unexpected(Failure("cannot name a pipe for the browser: no random numbers"));
    std::wstring name = L"\\\\.\\pipe\\pexolin-devtools-";
    for (unsigned char byte : random) {
        wchar_t digits[3];
        std::swprintf(digits, 3, L"%02x", byte);
        name += digits;
    }
    return name;
}

// Full access for this account alone (no inherited or default entries): the
// pipe carries the window's remote control, which no other account's
// process may open.
class OwnerOnly {
public:
    static std::expected<OwnerOnly, Failure> make()
    {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
            return std::unexpected(Failure("cannot read this program's account: " + systemErrorText(GetLastError())));
        DWORD size = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        std::vector<BYTE> user(size);
        bool const read = size && GetTokenInformation(token, TokenUser, user.data(), size, &size);
        CloseHandle(token);
        if (!read)
            return std::unexpected(Failure("cannot read this program's account: " + systemErrorText(GetLastError())));
        wchar_t* sid = nullptr;
        if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid))
            return std::unexpected(Failure("cannot read this program's account: " + systemErrorText(GetLastError())));
        std::wstring const sddl = L"D:P(A;;GA;;;" + std::wstring(sid) + L")";
        LocalFree(sid);
        OwnerOnly result;
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &result.m_descriptor, nullptr))
            return std::unexpected(Failure("cannot protect the browser's pipe: " + systemErrorText(GetLastError())));
        return result;
    }
    OwnerOnly(OwnerOnly&& other) noexcept
        : m_descriptor(std::exchange(other.m_descriptor, nullptr))
    {
    }
    ~OwnerOnly()
    {
        if (m_descriptor)
            LocalFree(m_descriptor);
    }
    SECURITY_ATTRIBUTES attributes(bool inheritable) { return { sizeof(SECURITY_ATTRIBUTES), m_descriptor, inheritable ? TRUE : FALSE }; }

private:
    OwnerOnly() = default;
    PSECURITY_DESCRIPTOR m_descriptor { nullptr };
};

// A pipe whose end kept here is a named-pipe server, overlapped so that
// reading and writing it have a time limit, and whose other end, the only
// inheritable one, is handed to the browser.
std::expected<PipePair, Failure> makePipe(bool weRead)
{
    auto name = unguessablePipeName();
    if (!name)
        return std::unexpected(name.error());
    auto access = OwnerOnly::make();
    if (!access)
        return std::unexpected(access.error());
    DWORD const mode = (weRead ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND) | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE;
    auto ours = access->attributes(false);
    PipePair pair;
    pair.ours = Handle(CreateNamedPipeW(
        name->c_str(), mode, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 1 << 16, 1 << 16, 0, &ours));
    if (!pair.ours)
        return std::unexpected(Failure("cannot create a pipe for the browser: " + systemErrorText(GetLastError())));
    auto inheritable = access->attributes(true);
    pair.theirs = Handle(CreateFileW(name->c_str(), weRead ? GENERIC_WRITE : GENERIC_READ, 0, &inheritable, OPEN_EXISTING, 0, nullptr));
    if (!pair.theirs)
        return std::unexpected(Failure("cannot create a pipe for the browser: " + systemErrorText(GetLastError())));
    return pair;
}

// The C runtime's descriptors for the child, as it reads them from
// STARTUPINFO.lpReserved2: a count, one flag byte per descriptor, then one
// HANDLE per descriptor, packed. Descriptors 0–2 stay unset (the browser is a
// GUI program with no standard streams of ours); 3 and 4 are the pipe.
std::vector<BYTE> runtimeDescriptors(HANDLE commandsIn, HANDLE eventsOut)
{
    constexpr BYTE open = 0x01;
    constexpr BYTE pipe = 0x08;
    constexpr int count = 5;
    HANDLE const handles[count] = { INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE, commandsIn, eventsOut };
    BYTE const flags[count] = { 0, 0, 0, open | pipe, open | pipe };
    std::vector<BYTE> block(sizeof(int) + count + count * sizeof(HANDLE));
    std::memcpy(block.data(), &count, sizeof count);
    std::memcpy(block.data() + sizeof count, flags, count);
    std::memcpy(block.data() + sizeof count + count, handles, sizeof handles);
    return block;
}

}

std::expected<std::pair<PipeEnd, PipeEnd>, Failure> makeBrowserPipe(bool weRead)
{
    auto pipe = makePipe(weRead);
    if (!pipe)
        return std::unexpected(pipe.error());
    return std::pair<PipeEnd, PipeEnd> { pipe->ours.release(), pipe->theirs.release() };
}

struct BrowserProcess::Platform {
    Handle process;
    Handle job;
    Handle toBrowser;
    Handle fromBrowser;
};

BrowserProcess::BrowserProcess()
    : m_platform(std::make_unique<Platform>())
{
}

// What the browsers' installers registered comes first, for either browser;
// their usual folders are the fallback for an installation that registered
// nothing.
std::expected<std::string, Failure> findBrowser()
{
    for (auto const& browser : knownBrowsers) {
        for (HKEY root : { HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER }) {
            if (auto path = appPath(root, browser.executable); !path.empty() && isFile(path))
                return toUtf8(path);
        }
    }
    std::string tried;
    for (auto const& browser : knownBrowsers) {
        for (auto const* base : { L"ProgramFiles", L"ProgramFiles(x86)", L"LOCALAPPDATA" }) {
            auto const folder = environment(base);
            if (folder.empty())
                continue;
            auto const path = folder + L"\\" + browser.installFolder + L"\\" + browser.executable;
            if (isFile(path))
                return toUtf8(path);
        }
        tried += tried.empty() ? "" : ", ";
        tried += toUtf8(browser.executable);
    }
    return std::unexpected(
        Failure("no Chromium-based browser is installed (looked for " + tried + " in App Paths and their install folders)"));
}

std::expected<std::unique_ptr<BrowserProcess>, Failure> BrowserProcess::start(
    std::string const& executable, std::vector<std::string> const& arguments)
{
    auto commands = makePipe(false);
    if (!commands)
        return std::unexpected(commands.error());
    auto events = makePipe(true);
    if (!events)
        return std::unexpected(events.error());

    auto const path = toWide(executable);
    std::wstring commandLine = quoteArgument(path);
    for (auto const& argument : arguments)
        commandLine += L" " + quoteArgument(toWide(argument));

    // Only the two pipe ends go with the browser: without the list every
    // inheritable handle of this process would, the bridge's listening socket
    // among them, and the port would stay taken for as long as the browser ran.
    HANDLE inherited[] = { commands->theirs.get(), events->theirs.get() };
    SIZE_T listSize = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &listSize);
    std::vector<BYTE> listStorage(listSize);
    auto* const list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listStorage.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &listSize))
        return std::unexpected(Failure("cannot prepare the browser's process: " + systemErrorText(GetLastError())));
    struct ListGuard {
        LPPROC_THREAD_ATTRIBUTE_LIST list;
        ~ListGuard() { DeleteProcThreadAttributeList(list); }
    } listGuard { list };
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr, nullptr))
        return std::unexpected(Failure("cannot prepare the browser's process: " + systemErrorText(GetLastError())));

    auto descriptors = runtimeDescriptors(commands->theirs.get(), events->theirs.get());
    STARTUPINFOEXW startup {};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.cbReserved2 = static_cast<WORD>(descriptors.size());
    startup.StartupInfo.lpReserved2 = descriptors.data();
    startup.lpAttributeList = list;

    // The job is made before the process, which starts suspended and runs
    // only once it is in the job: nothing it starts can escape it.
    Handle job(CreateJobObjectW(nullptr, nullptr));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits {};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!job || !SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits))
        return std::unexpected(Failure("cannot prepare the browser's process: " + systemErrorText(GetLastError())));

    PROCESS_INFORMATION created {};
    if (!CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, TRUE, EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED, nullptr,
            nullptr, &startup.StartupInfo, &created))
        return std::unexpected(Failure(executable + " could not be run: " + systemErrorText(GetLastError())));
    Handle process(created.hProcess);
    Handle thread(created.hThread);
    if (!AssignProcessToJobObject(job.get(), process.get())) {
        DWORD const error = GetLastError();
        TerminateProcess(process.get(), 1);
        return std::unexpected(Failure("cannot tie the browser to this program: " + systemErrorText(error)));
    }
    ResumeThread(thread.get());

    std::unique_ptr<BrowserProcess> browser(new BrowserProcess);
    browser->m_platform->process = std::move(process);
    browser->m_platform->job = std::move(job);
    browser->m_platform->toBrowser = std::move(commands->ours);
    browser->m_platform->fromBrowser = std::move(events->ours);
    return browser;
}

BrowserProcess::~BrowserProcess()
{
    m_platform->toBrowser.reset();
    m_platform->fromBrowser.reset();
    end();
}

PipeEnd BrowserProcess::takeToBrowser()
{
    return m_platform->toBrowser.release();
}

PipeEnd BrowserProcess::takeFromBrowser()
{
    return m_platform->fromBrowser.release();
}

bool BrowserProcess::waitForExit(std::chrono::milliseconds timeout)
{
    if (m_exited)
        return true;
    if (WaitForSingleObject(m_platform->process.get(), static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0)
        return false;
    m_exited = true;
    DWORD status = 0;
    if (!GetExitCodeProcess(m_platform->process.get(), &status)) {
        m_exitDescription = "an unknown status";
        return true;
    }
    // Exceptions (access violations and the like) end a process with an
    // NTSTATUS of error severity; programs that end by themselves do not.
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(status));
    if (status < 0xC0000000) {
        m_exitCode = static_cast<int>(status);
        m_exitDescription = "exit status " + std::to_string(status);
    } else {
        m_exitDescription = std::string("exception ") + hex;
    }
    return true;
}

// Windows gives the foreground only to the program the person started last
// (this one, or a second start that handed over); the browser's window can
// come forward only when allowed.
void BrowserProcess::allowForeground()
{
    if (m_platform->process)
        AllowSetForegroundWindow(GetProcessId(m_platform->process.get()));
}

// The browser ends by itself once its pipe has closed; its helpers (renderers,
// GPU) and a browser that does not end go with the job.
void BrowserProcess::end()
{
    if (!m_platform->process)
        return;
    waitForExit(std::chrono::seconds(5));
    if (m_platform->job)
        TerminateJobObject(m_platform->job.get(), 1);
    m_platform->job.reset();
}

}
