#include "app/QtMessageLog.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/EventLog.h"

namespace {

const char* TypeName(QtMsgType type) {
    switch (type) {
        case QtDebugMsg:
            return "debug";
        case QtInfoMsg:
            return "info";
        case QtWarningMsg:
            return "warning";
        case QtCriticalMsg:
            return "critical";
        case QtFatalMsg:
            return "fatal";
    }
    return "warning";
}

// Qt's fallback for an unset runtime directory; its other runtime directory
// warnings (wrong owner, wrong mode) still pass.
bool IsUnsetRuntimeDirectory(QtMsgType type, const QByteArray& text) {
    return type == QtWarningMsg && text.startsWith("QStandardPaths: XDG_RUNTIME_DIR not set");
}

void OnQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    const QByteArray text = message.toUtf8();
    if (IsUnsetRuntimeDirectory(type, text)) {
        return;
    }
    const platform::Severity severity = type == QtDebugMsg || type == QtInfoMsg
                                            ? platform::Severity::Info
                                            : platform::Severity::Error;
    platform::EventLog& log = platform::EventLog::instance();
    platform::LogLine line("qt-message");
    line.word("type", TypeName(type));
    if (context.category != nullptr && std::strcmp(context.category, "default") != 0) {
        line.text("category", context.category);
    }
    line.text("text", std::string_view(text.constData(), static_cast<std::size_t>(text.size())));
    log.write(severity, line);
    if (type == QtFatalMsg) {
        // Qt aborts when this returns: the line must be out first, and a
        // sysop who turned the log off still learns why the program ended.
        if (!log.enabled(platform::Severity::Error)) {
            std::fprintf(stderr, "VornTelSrv: %s\n", text.constData());
        }
        log.flush(std::chrono::seconds(2));
    }
}

}  // namespace

void RouteQtMessagesToTheLog() {
    qInstallMessageHandler(OnQtMessage);
}
