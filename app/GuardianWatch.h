#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <memory>

// Watches the child guardian from the event loop, at no cost while it runs:
// should it end (killed by someone), its loss is logged as an error and a new
// guardian takes over the table of running BBSes.
class TGuardianWatch : public QObject {
public:
    explicit TGuardianWatch(QObject* parent = nullptr);

private:
    void Watch();
    void GuardianEnded();

    std::unique_ptr<QSocketNotifier> FNotifier;
};
