#pragma once

#include <string>
#include <unordered_map>

#include <vips/vips8>

namespace pexolin {

// For one print request: image key → decoded picture, filled before the job
// starts and read by the renderer.
using TicketImageMap = std::unordered_map<std::string, vips::VImage>;

}
