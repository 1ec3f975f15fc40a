// The window thread's cost of the connection list under a flood of callers:
// handler threads add and delete rows at a given rate, each row held for a
// random time, while the window's model refreshes itself into a table view set
// up as the window's. Reports per-refresh times, the view's own event time,
// the window thread's CPU share and how late a 10 ms timer ran.
//   ConnectionsRefreshBench [callers-per-second] [seconds] [longest-hold-ms]
// Offscreen unless QT_QPA_PLATFORM says otherwise.
#include <time.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QTableView>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "app/ConnectionsModel.h"

namespace {

using Clock = std::chrono::steady_clock;

double ThreadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Times every event the window thread delivers, by what receives it: the
// model's refreshes (its queued call and its throttle timer) or the rest.
class TTimedApplication : public QApplication {
public:
    using QApplication::QApplication;

    QObject* Model = nullptr;
    std::vector<double> RefreshMs;
    double OtherMs = 0;

    bool notify(QObject* Receiver, QEvent* Event) override {
        if (FDepth++ > 0) {
            const bool result = QApplication::notify(Receiver, Event);
            --FDepth;
            return result;
        }
        // Asked first: the event may delete its receiver.
        const bool refresh = Receiver == Model || qobject_cast<QTimer*>(Receiver) != nullptr;
        QElapsedTimer timer;
        timer.start();
        const bool result = QApplication::notify(Receiver, Event);
        const double ms = static_cast<double>(timer.nsecsElapsed()) / 1e6;
        --FDepth;
        if (refresh) {
            RefreshMs.push_back(ms);
        } else {
            OtherMs += ms;
        }
        return result;
    }

private:
    int FDepth = 0;
};

double Percentile(std::vector<double> values, double fraction) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
    const int rate = argc > 1 ? std::atoi(argv[1]) : 5000;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
    const int longestHold = argc > 3 ? std::atoi(argv[3]) : 400;
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    TTimedApplication app(argc, argv);

    const auto list = std::make_shared<nodes::TConnectionList>();
    TConnectionsModel model(list);
    app.Model = &model;
    QTableView view;
    view.resize(273, 89);
    view.setModel(&model);
    view.setShowGrid(true);
    view.verticalHeader()->hide();
    view.verticalHeader()->setDefaultSectionSize(17);
    view.setSelectionBehavior(QAbstractItemView::SelectRows);
    view.setSelectionMode(QAbstractItemView::SingleSelection);
    view.horizontalHeader()->resizeSection(0, 75);
    view.horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
    view.show();

    // Handler threads, each with its share of the callers.
    constexpr int Handlers = 8;
    std::atomic<bool> stop{false};
    std::atomic<long> callers{0};
    std::vector<std::thread> handlers;
    for (int t = 0; t < Handlers; ++t) {
        handlers.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(t + 1));
            std::uniform_int_distribution<int> hold(0, longestHold);
            std::deque<std::pair<Clock::time_point, nodes::TConnectionList::TRowId>> online;
            const auto gap = std::chrono::nanoseconds(1'000'000'000LL * Handlers / rate);
            auto next = Clock::now();
            int node = t * 128;
            while (!stop) {
                const auto now = Clock::now();
                while (!online.empty() && online.front().first <= now) {
                    list->DeleteRow(online.front().second);
                    online.pop_front();
                }
                if (now >= next) {
                    const auto row = list->AddRow(node % 1024 + 1, "192.168.100.200");
                    ++node;
                    ++callers;
                    const auto until = now + std::chrono::milliseconds(hold(random));
                    online.insert(
                        std::upper_bound(online.begin(), online.end(), std::make_pair(until, row)),
                        {until, row});
                    next += gap;
                } else {
                    std::this_thread::sleep_until(
                        std::min(next, online.empty() ? next : online.front().first));
                }
            }
            for (const auto& [until, row] : online) {
                list->DeleteRow(row);
            }
        });
    }

    // How late a 10 ms timer fires on the window thread: what a click would wait.
    double latestTick = 0;
    QElapsedTimer sinceTick;
    sinceTick.start();
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        latestTick = std::max(latestTick, static_cast<double>(sinceTick.nsecsElapsed()) / 1e6 - 10);
        sinceTick.restart();
    });
    tick.start(10);

    int mostRows = 0;
    QTimer rows;
    QObject::connect(&rows, &QTimer::timeout,
                     [&] { mostRows = std::max(mostRows, model.rowCount()); });
    rows.start(50);

    const double cpuBefore = ThreadCpuSeconds();
    QElapsedTimer wall;
    wall.start();
    QTimer::singleShot(seconds * 1000, &app, &QCoreApplication::quit);
    app.exec();
    const double wallSeconds = static_cast<double>(wall.nsecsElapsed()) / 1e9;
    const double cpu = ThreadCpuSeconds() - cpuBefore;
    stop = true;
    for (auto& handler : handlers) {
        handler.join();
    }

    std::vector<double> refreshes;
    for (double ms : app.RefreshMs) {
        if (ms > 0.02) {  // the 10 ms tick and the row sampler are timers too, and cost nothing
            refreshes.push_back(ms);
        }
    }
    double refreshTotal = 0;
    for (double ms : refreshes) {
        refreshTotal += ms;
    }
    std::printf("callers: %ld in %.1f s (%.0f/s), rows held up to %d ms, most rows shown %d\n",
                callers.load(), wallSeconds, static_cast<double>(callers) / wallSeconds,
                longestHold, mostRows);
    std::printf("refreshes: %zu (%.1f/s), per refresh ms: median %.2f, p99 %.2f, max %.2f\n",
                refreshes.size(), static_cast<double>(refreshes.size()) / wallSeconds,
                Percentile(refreshes, 0.5), Percentile(refreshes, 0.99),
                Percentile(refreshes, 1.0));
    std::printf(
        "window thread: refreshes %.1f%%, other events (layout, paint) %.1f%%, CPU %.1f%%"
        " of one core; a 10 ms timer at most %.1f ms late\n",
        100 * refreshTotal / 1000 / wallSeconds, 100 * app.OtherMs / 1000 / wallSeconds,
        100 * cpu / wallSeconds, latestTick);
    return 0;
}
