#pragma once

#include <QApplication>

// The application object of the program. A failed allocation in one event's
// handler on the window's thread (an address-space limit, say) costs that
// event, not the server: Qt would otherwise take the exception through its
// event loop and end it.
class TServerApplication : public QApplication {
public:
    using QApplication::QApplication;

    bool notify(QObject* Receiver, QEvent* Event) override;
};
