#pragma once
// The user interface's back ends. Headless (the default) draws nothing; the
// screen back end shows each top-level window of the process as an X11
// window on $DISPLAY, drawn by the layer's painter, and delivers a person's
// mouse, keyboard, expose and close events to the windows as the layer's
// messages. The choice is made once per process: VX_UI (`headless` or
// `screen`) when set, else machine.ini's `[ui] Backend`, else headless.

namespace ui {

// The back end chosen for this process is the screen.
bool screen_chosen();
// The screen back end runs (its display opened); false before the first
// top-level window is shown, under headless, or when the display could not
// be opened (said once on stderr; the process then stays headless).
bool screen_running();

}  // namespace ui
