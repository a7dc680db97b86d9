#pragma once

#include "Failure.h"
#include "PrinterSink.h"

#include <expected>
#include <functional>
#include <memory>

namespace pexolin {

// Writes one ticket through an opened sink, flushes it and releases it before
// returning. The connection layer treats the ticket as opaque: the caller binds
// the ticket's elements, images and line width into this callback, so this
// folder never depends on ticket/.
using RenderTicket = std::function<std::expected<void, Failure>(std::unique_ptr<PrinterSink>)>;

}
