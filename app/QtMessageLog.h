#pragma once

// Qt's own messages (warnings of its platform plugins and the like) go into
// the event log instead of straight to standard error: debug and info
// messages as info lines, the rest as errors. Only one known warning is
// dropped: that XDG_RUNTIME_DIR is unset, which every headless service sees
// and which nothing of ours depends on. Install before the QApplication.
void RouteQtMessagesToTheLog();
