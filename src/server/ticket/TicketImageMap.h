#pragma once

#include "Picture.h"

#include <cstddef>
#include <string>
#include <unordered_map>

namespace pexolin {

// For one print request: image key → picture at its printed size, filled
// before the job starts and read by the renderer.
using TicketImageMap = std::unordered_map<std::string, Picture>;

// The key of a picture given as base64 by the ticket element at `index`.
inline std::string base64ImageKey(std::size_t index)
{
    return "base64_image_" + std::to_string(index);
}

}
