#pragma once

// What the bridge sends to open a cash drawer, as the tests expect it.

#include "ByteVector.h"

namespace pexolin::test {

// ESC p 0 25 250: pulse pin 2, 50 ms on, 500 ms off.
inline ByteVector const drawerPulse { 0x1B, 0x70, 0x00, 0x19, 0xFA };

}
