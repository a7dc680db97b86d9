/*
 * Turns the outcome of a bridge job into the reply record its client reads. Prints and drawer
 * commands tell success from failure by the status text alone, while a printer status also carries
 * a state when it was read. Failures from executeFailure take the same path as any other.
 */
#include "Replies.h"

#include <utility>

namespace pexolin {

Failure executeFailure(Task task)
{
    switch (task) {
    case Task::Printing:
        return Failure("Failed to execute printing task");
    case Task::DrawerCommand:
        return Failure("Failed to execute drawer command");
    case Task::StatusQuery:
        return Failure("Failed to execute status query");
    }
    // Reached only by a value outside the enumerators. The switch has no default, so compilers can
    // warn when a new task lacks its case.
    return Failure("Failed to execute task");
}

StatusReply printReply(std::expected<void, Failure> const& outcome)
{
    if (outcome)
        return { "Printed successfully" };
    return { "Failed to print: " + outcome.error().message };
}

StatusReply drawerReply(std::expected<void, Failure> const& outcome)
{
    if (outcome)
        return { "Drawer opened successfully" };
    return { "Failed to open drawer: " + outcome.error().message };
}

StatusReply previewReply(std::string const& failure)
{
    return { "Failed to preview: " + failure };
}

PrinterStatusReply printerStatusReply(std::expected<PrinterStatus, Failure> const& outcome)
{
    if (!outcome)
        return { "Failed to read printer status: " + outcome.error().message, std::nullopt };
    PrinterState state;
    state.online = outcome->online;
    state.cover_open = outcome->coverOpen;
    state.paper = paperText(outcome->paper);
    // Left as nullopt when the printer reports no error, which encodeJson writes as null.
    if (auto const& error = outcome->error)
        state.error = errorCauseText(*error);
    state.drawer_sensor = drawerSensorText(outcome->drawerSensor);
    return { "Printer status read", std::move(state) };
}
}
