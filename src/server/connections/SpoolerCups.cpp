// The system spooler on Linux and other CUPS systems: the installed printers
// are the scheduler's queues and a RAW job goes to a queue through libcups.
// CUPS_SERVER selects the scheduler, as for every CUPS client.
#include "InstalledPrinters.h"
#include "Spooler.h"

#include <cups/cups.h>

#include <memory>
#include <optional>
#include <string>
#include <sys/socket.h>

namespace pexolin {

namespace {

struct HttpCloser {
    void operator()(http_t* http) const { httpClose(http); }
};
struct DestsFreer {
    int count { 0 };
    void operator()(cups_dest_t* dests) const { cupsFreeDests(count, dests); }
};
struct DestInfoFreer {
    void operator()(cups_dinfo_t* info) const { cupsFreeDestInfo(info); }
};

using Connection = std::unique_ptr<http_t, HttpCloser>;

constexpr int connectTimeoutMs = 30'000;

// One connection per operation, closed on every path, instead of libcups'
// per-thread default connection that would outlive the job.
Connection connectToScheduler()
{
    return Connection(httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, connectTimeoutMs, nullptr));
}

bool failed(ipp_status_t status)
{
    return status > IPP_STATUS_OK_CONFLICTING;
}

std::optional<std::string> textOption(char const* name, cups_dest_t const& dest)
{
    char const* value = cupsGetOption(name, dest.num_options, dest.options);
    if (!value || !*value)
        return std::nullopt;
    return std::string(value);
}

}

std::expected<std::vector<WindowsPrinter>, DeviceError> listInstalledPrinters()
{
    auto const http = connectToScheduler();
    if (!http)
        return std::unexpected(DeviceError::io(std::string("cannot reach the print scheduler: ") + cupsLastErrorString()));

    cups_dest_t* dests = nullptr;
    int const count = cupsGetDests2(http.get(), &dests);
    std::unique_ptr<cups_dest_t, DestsFreer> const owned(dests, DestsFreer { count });
    // A scheduler without queues answers "not found"; that is an empty list.
    if (count == 0 && failed(cupsLastError()) && cupsLastError() != IPP_STATUS_ERROR_NOT_FOUND)
        return std::unexpected(DeviceError::io(std::string("cannot list the print queues: ") + cupsLastErrorString()));

    std::vector<WindowsPrinter> printers;
    for (int i = 0; i < count; ++i) {
        cups_dest_t const& dest = dests[i];
        // Instances are option sets of a queue the user saved, not queues.
        if (dest.instance)
            continue;
        auto printer = installedPrinterFrom(std::string(dest.name), textOption("printer-make-and-model", dest));
        if (printer)
            printers.push_back(std::move(*printer));
    }
    return printers;
}

std::expected<void, DeviceError> submitRawJob(std::string const& printerName, Bytes data)
{
    auto const cannotOpen = [&] { return std::unexpected(DeviceError::io("Failed to open printer: " + printerName)); };
    // An empty name would make libcups pick the default queue.
    if (printerName.empty())
        return cannotOpen();

    auto const http = connectToScheduler();
    if (!http)
        return cannotOpen();
    std::unique_ptr<cups_dest_t, DestsFreer> const dest(cupsGetNamedDest(http.get(), printerName.c_str(), nullptr), DestsFreer { 1 });
    if (!dest)
        return cannotOpen();
    std::unique_ptr<cups_dinfo_t, DestInfoFreer> const info(cupsCopyDestInfo(http.get(), dest.get()));
    if (!info)
        return cannotOpen();

    int jobId = 0;
    if (failed(cupsCreateDestJob(http.get(), dest.get(), info.get(), &jobId, spoolerJobName, 0, nullptr)) || jobId <= 0)
        return std::unexpected(DeviceError::io("Failed to start print job"));
    // A job left behind empty would stay held in the queue.
    auto const cancelJob = [&] { cupsCancelDestJob(http.get(), dest.get(), jobId); };

    if (cupsStartDestDocument(http.get(), dest.get(), info.get(), jobId, spoolerJobName, CUPS_FORMAT_RAW, 0, nullptr, 1)
        != HTTP_STATUS_CONTINUE) {
        cancelJob();
        return std::unexpected(DeviceError::io("Failed to start print job"));
    }
    if (cupsWriteRequestData(http.get(), reinterpret_cast<char const*>(data.data()), data.size()) != HTTP_STATUS_CONTINUE) {
        cupsFinishDestDocument(http.get(), dest.get(), info.get());
        cancelJob();
        return std::unexpected(DeviceError::io("Failed to write to printer"));
    }
    // The scheduler only accepts the document once it has all of it; a
    // refusal here means the job did not get the whole ticket.
    if (failed(cupsFinishDestDocument(http.get(), dest.get(), info.get()))) {
        cancelJob();
        return std::unexpected(DeviceError::io("Failed to write to printer"));
    }
    return {};
}

}
