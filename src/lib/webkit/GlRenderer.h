#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pexolin {

// The name of the OpenGL renderer that a context on GDK's default display
// gets (GL_RENDERER, e.g. "llvmpipe (LLVM 15.0.6, 256 bits)" or "Mesa Intel(R)
// UHD Graphics 620 (KBL GT2)"), read from a throwaway context on a window that
// is never shown. Nothing when the display offers no OpenGL at all. GTK must be
// initialised, and this runs on its thread.
std::optional<std::string> glRenderer();

// Whether the renderer draws on the CPU: Mesa's llvmpipe, softpipe and swrast,
// also when another driver (zink) runs on top of one of them. Compositing on
// such a renderer is slower than WebKit's own painting and costs the web
// process tens of megabytes more.
bool isSoftwareRenderer(std::string_view renderer);

}
