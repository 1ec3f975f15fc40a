/*
 * Passes each event to Qt and turns a std::bad_alloc from its handling into a log line and a false
 * result; other exceptions pass through.
 */
#include "app/ServerApplication.h"

#include <new>

#include "platform/EventLog.h"

bool TServerApplication::notify(QObject* Receiver, QEvent* Event) {
    try {
        return QApplication::notify(Receiver, Event);
    } catch (const std::bad_alloc&) {
        // Building the log line allocates as well and may throw again, which must not leave notify
        // either.
        try {
            platform::EventLog::instance().writeLimited(
                platform::Severity::Error, "event-dropped reason=memory", {},
                platform::LogLine("event-dropped")
                    .word("reason", "memory")
                    .text("receiver", Receiver->metaObject()->className())
                    .number("type", static_cast<long long>(Event->type())));
        } catch (...) {
        }
        return false;
    }
}
