#pragma once

#include "Failure.h"
#include "InstalledPrinters.h"
#include "PrinterReadiness.h"
#include "RenderTicket.h"
#include "Transports.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pexolin {

// The two print operations a print job runs on the blocking pool. Each opens
// its sink through the given transports and hands it to `render`, which owns
// it from then on; the result of the rendering is the job's outcome. Through
// a printer that can answer (network, USB, a serial port) the ticket is
// rendered only when `readiness` finds it ready (checkReadiness); its
// refusal is the outcome then. The spooler is never asked.

// Fails with "Failed to open network driver" (the transport's error kept as
// the cause, never shown) when the printer cannot be connected.
std::expected<void, Failure> networkPrintOperation(std::string const& host, std::uint16_t port,
    std::optional<std::chrono::milliseconds> connectTimeout, Transports const& transports, RenderTicket const& render,
    ReadinessCheck const& readiness = {});

// Prints through the USB printer with this pair. Only when it cannot be opened
// does the job fall back: to a serial port of the same USB device if there is
// one, else to an installed printer chosen by the vendor's name. Once a sink
// is open there is no further fallback; its failure is the outcome.
// With no serial port and no installed printer the failure is
// "USB failed and no Windows printer available: " + the USB error's display text.
std::expected<void, Failure> usbPrintOperation(std::uint16_t vendorId, std::uint16_t productId, Transports const& transports,
    RenderTicket const& render, ReadinessCheck const& readiness = {});

// Lower-case words that name the maker of USB vendor `vendorId` in an
// installed printer's name, in the order they are tried; empty when unknown.
std::span<std::string_view const> vendorKeywords(std::uint16_t vendorId);

// The index of the installed printer the fallback prints to: the first
// printer whose lower-cased `Name` contains one of the vendor's keywords
// (printers tried in list order, each against every keyword), else the first
// printer. nullopt only for an empty list.
std::optional<std::size_t> chooseInstalledPrinter(std::vector<WindowsPrinter> const& printers, std::uint16_t vendorId);

}
