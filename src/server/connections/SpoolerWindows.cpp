// The Windows print spooler (winspool) for RAW jobs and WMI for the list of
// installed printers. Everything here reports failure by return value; the
// sink's guard turns anything thrown into its own failure.
#include "SpoolerWindows.h"
#include "InstalledPrinters.h"
#include "Spooler.h"
#include "WindowsCom.h"
#include "WindowsText.h"

#include <windows.h>

#include <objbase.h>
#include <oleauto.h>
#include <wbemidl.h>
#include <winspool.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <utility>

namespace pexolin {

namespace {

// Owns one BSTR.
class Bstr {
public:
    // SysAllocString copies the text into a length-prefixed block, which the WMI calls below
    // expect in place of a plain wide literal.
    explicit Bstr(wchar_t const* text)
        : m_text(SysAllocString(text))
    {
    }
    // Not copyable, since two owners would free the same string twice.
    Bstr(Bstr const&) = delete;
    Bstr& operator=(Bstr const&) = delete;
    ~Bstr() { SysFreeString(m_text); }

    BSTR get() const { return m_text; }

private:
    BSTR m_text;
};

// Owns one property value read from a WMI object; empty (VT_EMPTY) when the
// object has no such property.
class Property {
public:
    Property(IWbemClassObject& object, wchar_t const* name)
    {
        VariantInit(&m_value);
        // A failed Get is turned into an empty value rather than an error, so one printer without
        // the property is skipped by textOfVariant's type check and the listing goes on.
        if (FAILED(object.Get(name, 0, &m_value, nullptr, nullptr))) {
            VariantClear(&m_value);
            VariantInit(&m_value);
        }
    }
    Property(Property const&) = delete;
    Property& operator=(Property const&) = delete;
    ~Property() { VariantClear(&m_value); }

    VARIANT const& value() const { return m_value; }

private:
    VARIANT m_value;
};

DeviceError comError(char const* step, HRESULT result)
{
    // "0x", eight hex digits and the terminator take 11 of the 16 characters. An access-denied
    // result from ConnectServer, for instance, reads "ConnectServer failed (0x80070005)".
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(result));
    return DeviceError::io(std::string(step) + " failed (" + code + ")");
}

}

std::optional<std::string> textOfVariant(VARIANT const& value)
{
    // The type tag is checked first because bstrVal shares a union with the other value kinds and
    // is a pointer only under VT_BSTR.
    if (value.vt != VT_BSTR || !value.bstrVal)
        return std::nullopt;
    // The length comes from the BSTR's own prefix, so the text is not cut at an embedded NUL.
    return toUtf8(std::wstring_view(value.bstrVal, SysStringLen(value.bstrVal)));
}

std::optional<WindowsPrinter> printerFromProperties(VARIANT const& name, VARIANT const& driverName)
{
    return installedPrinterFrom(textOfVariant(name), textOfVariant(driverName));
}

std::expected<std::vector<WindowsPrinter>, DeviceError> listInstalledPrinters()
{
    // COM stays initialised on this pool thread: later fallbacks on the same
    // thread reuse it, and uninitialising under other COM users is unsafe.
    if (HRESULT const result = CoInitializeEx(nullptr, COINIT_MULTITHREADED); FAILED(result))
        return std::unexpected(comError("CoInitializeEx", result));
    // Security is set once per process. RPC_E_TOO_LATE means it is already settled, by an earlier
    // listing or by other COM use, so the listing carries on with the settings in force.
    if (HRESULT const result = CoInitializeSecurity(
            nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
        FAILED(result) && result != RPC_E_TOO_LATE)
        return std::unexpected(comError("CoInitializeSecurity", result));

    ComPtr<IWbemLocator> locator;
    if (HRESULT const result = CoCreateInstance(
            CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator, reinterpret_cast<void**>(locator.out()));
        FAILED(result))
        return std::unexpected(comError("CoCreateInstance(WbemLocator)", result));

    ComPtr<IWbemServices> services;
    Bstr const wmiNamespace(L"ROOT\\CIMV2");
    if (HRESULT const result = locator->ConnectServer(wmiNamespace.get(), nullptr, nullptr, nullptr, 0, nullptr, nullptr, services.out());
        FAILED(result))
        return std::unexpected(comError("ConnectServer", result));
    // The proxy needs its own authentication and impersonation levels before the query, because
    // WMI runs the request under the caller's identity.
    if (HRESULT const result = CoSetProxyBlanket(services.get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
            RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
        FAILED(result))
        return std::unexpected(comError("CoSetProxyBlanket", result));

    ComPtr<IEnumWbemClassObject> results;
    Bstr const language(L"WQL");
    Bstr const query(L"SELECT Name, DriverName FROM Win32_Printer");
    // With WBEM_FLAG_RETURN_IMMEDIATELY the call returns before the query has run, so a failure of
    // the query itself may only show up in Next below. Forward-only lets WMI drop each object once
    // it is delivered, which suits the single pass made here.
    if (HRESULT const result = services->ExecQuery(
            language.get(), query.get(), WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr, results.out());
        FAILED(result))
        return std::unexpected(comError("ExecQuery", result));

    std::vector<WindowsPrinter> printers;
    for (;;) {
        ComPtr<IWbemClassObject> object;
        ULONG returned = 0;
        HRESULT const result = results->Next(WBEM_INFINITE, 1, object.out(), &returned);
        // An error in mid-list discards the printers gathered so far; the caller gets the whole
        // list or a failure, never a part of it.
        if (FAILED(result))
            return std::unexpected(comError("IEnumWbemClassObject::Next", result));
        // The end of the list is a success code with no object returned, so FAILED does not catch
        // it and the count has to end the loop.
        if (returned == 0)
            break;
        // Both values are declared after the object and so are cleared before it is released. The
        // printer built from them holds its own converted text.
        Property const name(*object.get(), L"Name");
        Property const driverName(*object.get(), L"DriverName");
        if (auto printer = printerFromProperties(name.value(), driverName.value()))
            printers.push_back(std::move(*printer));
    }
    return printers;
}

std::expected<void, DeviceError> submitRawJob(std::string const& printerName, Bytes data)
{
    // WritePrinter takes a 32-bit count; a job it cannot take whole is not
    // split into several, it fails like a write the printer refused.
    if (data.size() > std::numeric_limits<DWORD>::max())
        return std::unexpected(DeviceError::io("Failed to write to printer"));

    // OpenPrinterW and DOC_INFO_1W take pointers to mutable characters, which is why this name and
    // the two strings below are non-const locals. They also have to stay alive until the calls
    // that read them return.
    std::wstring name = toWide(printerName);
    HANDLE printer = nullptr;
    if (!OpenPrinterW(name.data(), &printer, nullptr))
        return std::unexpected(DeviceError::io("Failed to open printer: " + printerName));

    std::wstring documentName = toWide(spoolerJobName);
    std::wstring dataType = L"RAW";
    DOC_INFO_1W document {};
    document.pDocName = documentName.data();
    document.pOutputFile = nullptr;
    document.pDatatype = dataType.data();

    // StartDocPrinterW returns the job's number, with zero meaning failure. Each early return from
    // here on undoes just the steps that succeeded, in reverse order: here only the handle is
    // open, after a failed StartPagePrinter the document is too.
    if (StartDocPrinterW(printer, 1, reinterpret_cast<LPBYTE>(&document)) == 0) {
        ClosePrinter(printer);
        return std::unexpected(DeviceError::io("Failed to start print job"));
    }
    if (!StartPagePrinter(printer)) {
        EndDocPrinter(printer);
        ClosePrinter(printer);
        return std::unexpected(DeviceError::io("Failed to start page"));
    }
    DWORD const count = static_cast<DWORD>(data.size());
    DWORD written = 0;
    // The outcome is kept and judged only after page, document and handle are closed, so a failed
    // write leaves none of them open. If 500 bytes are given and 300 are accepted, the call may
    // succeed, yet the count check below still reports a failure.
    BOOL const wrote = WritePrinter(printer, const_cast<std::uint8_t*>(data.data()), count, &written);
    EndPagePrinter(printer);
    EndDocPrinter(printer);
    ClosePrinter(printer);

    // A short write leaves the printer with part of a ticket: not a success.
    if (!wrote || written != count)
        return std::unexpected(DeviceError::io("Failed to write to printer"));
    return {};
}

}
