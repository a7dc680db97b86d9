#pragma once

// GoogleTest's failure messages show a DeviceError by its text instead of its
// bytes. In namespace pexolin, where GoogleTest looks for it.

#include "DeviceError.h"

#include <ostream>

namespace pexolin {

inline void PrintTo(DeviceError const& error, std::ostream* out)
{
    *out << error.display();
}

}
