#!/usr/bin/env python3
"""What a person does to a window, done through Xlib and XTest on $DISPLAY.

  xinput.py activate WINDOW   ask the window manager to show and focus WINDOW (restores it when minimised)
  xinput.py close WINDOW      ask the window manager to close WINDOW, as its close button does
  xinput.py click X Y ...     press and release the first mouse button at X,Y (and each further X Y)
  xinput.py key KEYSYM        press and release a key (F12, F11 ...)

WINDOW is an X window id such as 0x1400003. Uses the libraries Debian's X
server and Chromium bring (libX11, libXtst) through ctypes, so the tests need
no tool beyond python3.
"""

import ctypes
import sys

x11 = ctypes.CDLL("libX11.so.6")
xtst = ctypes.CDLL("libXtst.so.6")

Display = ctypes.c_void_p
Window = ctypes.c_ulong
Atom = ctypes.c_ulong

CLIENT_MESSAGE = 33
SUBSTRUCTURE_NOTIFY = 1 << 19
SUBSTRUCTURE_REDIRECT = 1 << 20


class ClientMessage(ctypes.Structure):
    _fields_ = [
        ("type", ctypes.c_int),
        ("serial", ctypes.c_ulong),
        ("send_event", ctypes.c_int),
        ("display", Display),
        ("window", Window),
        ("message_type", Atom),
        ("format", ctypes.c_int),
        ("data", ctypes.c_long * 5),
    ]


class Event(ctypes.Union):
    _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]


x11.XOpenDisplay.restype = Display
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XDefaultRootWindow.restype = Window
x11.XDefaultRootWindow.argtypes = [Display]
x11.XInternAtom.restype = Atom
x11.XInternAtom.argtypes = [Display, ctypes.c_char_p, ctypes.c_int]
x11.XSendEvent.argtypes = [Display, Window, ctypes.c_int, ctypes.c_long, ctypes.POINTER(Event)]
x11.XStringToKeysym.restype = ctypes.c_ulong
x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
x11.XKeysymToKeycode.restype = ctypes.c_ubyte
x11.XKeysymToKeycode.argtypes = [Display, ctypes.c_ulong]
x11.XFlush.argtypes = [Display]
x11.XSync.argtypes = [Display, ctypes.c_int]
x11.XCloseDisplay.argtypes = [Display]
xtst.XTestFakeMotionEvent.argtypes = [Display, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
xtst.XTestFakeButtonEvent.argtypes = [Display, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
xtst.XTestFakeKeyEvent.argtypes = [Display, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]


def ask_window_manager(display, window, message):
    event = Event()
    event.xclient.type = CLIENT_MESSAGE
    event.xclient.send_event = 1
    event.xclient.display = display
    event.xclient.window = window
    event.xclient.message_type = x11.XInternAtom(display, message, 0)
    event.xclient.format = 32
    event.xclient.data[0] = 2  # the request comes from a pager, i.e. the user
    event.xclient.data[1] = 0  # CurrentTime
    root = x11.XDefaultRootWindow(display)
    x11.XSendEvent(display, root, 0, SUBSTRUCTURE_REDIRECT | SUBSTRUCTURE_NOTIFY, ctypes.byref(event))


def main(argv):
    if len(argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    display = x11.XOpenDisplay(None)
    if not display:
        print("xinput.py: cannot open the display", file=sys.stderr)
        return 1
    action = argv[1]
    if action == "activate":
        ask_window_manager(display, int(argv[2], 16), b"_NET_ACTIVE_WINDOW")
    elif action == "close":
        ask_window_manager(display, int(argv[2], 16), b"_NET_CLOSE_WINDOW")
    elif action == "click":
        points = argv[2:]
        for i in range(0, len(points) - 1, 2):
            xtst.XTestFakeMotionEvent(display, -1, int(points[i]), int(points[i + 1]), 0)
            x11.XSync(display, 0)
            xtst.XTestFakeButtonEvent(display, 1, 1, 0)
            xtst.XTestFakeButtonEvent(display, 1, 0, 0)
            x11.XSync(display, 0)
    elif action == "key":
        code = x11.XKeysymToKeycode(display, x11.XStringToKeysym(argv[2].encode()))
        xtst.XTestFakeKeyEvent(display, code, 1, 0)
        xtst.XTestFakeKeyEvent(display, code, 0, 0)
    else:
        print(f"xinput.py: unknown action {action}", file=sys.stderr)
        return 2
    x11.XSync(display, 0)
    x11.XCloseDisplay(display)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
