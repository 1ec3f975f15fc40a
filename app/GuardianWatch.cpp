/*
 * Keeps a socket notifier on the child guardian's end notice; when it fires, the loss is logged,
 * the guardian restarted and the new one watched in turn. The cycle between Watch and
 * GuardianEnded stops when there is no notice to watch or a restart fails.
 */
#include "app/GuardianWatch.h"

#include <system_error>

#include "platform/ChildGuardian.h"
#include "platform/EventLog.h"

TGuardianWatch::TGuardianWatch(QObject* parent) : QObject(parent) {
    Watch();
}

void TGuardianWatch::Watch() {
    const int notice = platform::ChildGuardian::endNotice();
    if (notice < 0) {
        return;  // none runs; its failure was logged at the start
    }
    FNotifier = std::make_unique<QSocketNotifier>(notice, QSocketNotifier::Read);
    connect(FNotifier.get(), &QSocketNotifier::activated, this, &TGuardianWatch::GuardianEnded);
}

void TGuardianWatch::GuardianEnded() {
    // Before the restart closes the descriptor it watches.
    FNotifier.reset();
    platform::logError(platform::LogLine("guardian-lost")
                           .number("pid", platform::ChildGuardian::pid())
                           .word("action", "restart"));
    try {
        platform::ChildGuardian::restart();
    } catch (const std::system_error& error) {
        platform::logError(platform::LogLine("guardian-failed")
                               .text("error", error.what())
                               .text("note", "a BBS may outlive a crash of the server"));
        // No notifier is left at this point, so a failed restart is not tried again.
        return;
    }
    platform::logInfo(
        platform::LogLine("guardian-started").number("pid", platform::ChildGuardian::pid()));
    Watch();
}
