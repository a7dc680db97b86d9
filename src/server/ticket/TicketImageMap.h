#pragma once

#include "Picture.h"

#include <string>
#include <unordered_map>

namespace pexolin {

// For one print request: image key → picture at its printed size, filled
// before the job starts and read by the renderer.
using TicketImageMap = std::unordered_map<std::string, Picture>;

}
