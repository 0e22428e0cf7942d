#pragma once
// What a window manager sends when a person closes a window: WM_PROTOCOLS
// with WM_DELETE_WINDOW, flushed to the server.

#include <X11/Xlib.h>

inline void send_window_manager_close(Display* display, ::Window window) {
    XEvent close{};
    close.xclient.type = ClientMessage;
    close.xclient.window = window;
    close.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    close.xclient.format = 32;
    close.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    XSendEvent(display, window, False, NoEventMask, &close);
    XSync(display, False);
}
