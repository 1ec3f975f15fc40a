#pragma once

class QWidget;

// On X11, makes the next map of a withdrawn (hidden) top-level window a normal one: sets the
// initial state in its WM_HINTS to NormalState. Qt sets IconicState for a minimise and puts it
// back only through its own state changes, which a hide of the minimised window bypasses; the
// window manager would then map the window iconic when it is shown again. Does nothing on other
// platforms or for a window without a native handle.
void StartNormalAtNextMap(QWidget* Window);
