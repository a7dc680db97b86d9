/*
 * Creates a short-lived GL context to read the driver's renderer string, and sorts such strings
 * into CPU or GPU drawing by substring; the two functions share no state.
 */
#include "GlRenderer.h"

#include <epoxy/gl.h>
#include <gdk/gdk.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace pexolin {

std::optional<std::string> glRenderer()
{
    GdkWindowAttr attributes {};
    attributes.width = 1;
    attributes.height = 1;
    attributes.wclass = GDK_INPUT_OUTPUT;
    attributes.window_type = GDK_WINDOW_TOPLEVEL;
    GdkWindow* window = gdk_window_new(nullptr, &attributes, 0);
    if (!window)
        return std::nullopt;
    // Stays empty if the context cannot be created or realised, or if the name comes back null.
    std::optional<std::string> renderer;
    GError* error = nullptr;
    if (GdkGLContext* context = gdk_window_create_gl_context(window, &error)) {
        if (gdk_gl_context_realize(context, &error)) {
            gdk_gl_context_make_current(context);
            // glGetString needs a current context, so the name is copied before the context is
            // cleared.
            if (auto const* name = reinterpret_cast<char const*>(glGetString(GL_RENDERER)))
                renderer = name;
            gdk_gl_context_clear_current();
        }
        g_object_unref(context);
    }
    // Does nothing when no step failed and the error is still null.
    g_clear_error(&error);
    gdk_window_destroy(window);
    return renderer;
}

bool isSoftwareRenderer(std::string_view renderer)
{
    std::string lower(renderer);
    // The unsigned char parameter keeps bytes above 127 from reaching tolower as negative values,
    // which is undefined.
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    constexpr std::array<std::string_view, 4> software { "llvmpipe", "softpipe", "swrast", "software rasterizer" };
    // Matches anywhere in the string, so "zink (LLVMpipe)" counts as software; an empty string
    // does not.
    return std::ranges::any_of(software, [&](std::string_view name) { return lower.find(name) != std::string::npos; });
}

}
