#pragma once

#include "Failure.h"
#include "PrinterStatus.h"
#include "Records.h"

#include <expected>

namespace pexolin {

// The texts a client reads for each outcome. Failures keep only their
// outermost message, after the route's fixed prefix.

// The jobs a route runs on the blocking pool.
enum class Task { Printing, DrawerCommand, StatusQuery };

// What a job that ended by throwing is told as: "Failed to execute printing
// task", "Failed to execute drawer command" or "Failed to execute status
// query", after the route's fixed prefix like any other failure.
Failure executeFailure(Task task);

// "Printed successfully", or "Failed to print: " and the failure.
StatusReply printReply(std::expected<void, Failure> const& outcome);

// "Drawer opened successfully", or "Failed to open drawer: " and the failure.
StatusReply drawerReply(std::expected<void, Failure> const& outcome);

// "Failed to preview: " and the reason, for what a preview cannot draw (the
// other failures of a preview are told as a print's).
StatusReply previewReply(std::string const& failure);

// "Printer status read" with the state, or "Failed to read printer status: "
// and the failure.
PrinterStatusReply printerStatusReply(std::expected<PrinterStatus, Failure> const& outcome);

}
