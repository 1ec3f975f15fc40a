#include "app/PaintThreads.h"

#include <QSemaphore>
#include <QThreadPool>
#include <memory>

namespace {

// Plenty for a window of this size; each one counts against the task limits.
constexpr int PaintThreadCount = 2;
constexpr int StartTimeoutMs = 5000;

}  // namespace

// Qt's raster engine cuts a large fill (a line, a scroll bar, a table's rows)
// and an image conversion into parts, hands them to the global thread pool and
// waits on a semaphore until every part has run. When the pool cannot create
// a thread ("QThread::start: Thread creation error") it does not notice: the
// part stays with a thread that never runs, the semaphore is never released,
// and the window's thread waits for good, with every close request queued
// behind it. The pool creates a thread when none of its own is idle, and again
// for one that has expired (after 30 s idle by default). So the pool's threads
// are started here, while threads can still be had, and never expire: with
// all of them started, later work waits for one of them and no thread is ever
// created again. Nothing else of ours uses the global pool.
bool StartPaintThreads() {
    QThreadPool* pool = QThreadPool::globalInstance();
    pool->setExpiryTimeout(-1);
    pool->setMaxThreadCount(PaintThreadCount);
    // Each part holds its thread until all have started, so that each one
    // gets a thread of its own; shared, as a thread may still be leaving them
    // when this returns.
    const auto started = std::make_shared<QSemaphore>();
    const auto leave = std::make_shared<QSemaphore>();
    for (int i = 0; i < PaintThreadCount; ++i) {
        pool->start([started, leave] {
            started->release();
            leave->acquire();
        });
    }
    const bool all = started->tryAcquire(PaintThreadCount, StartTimeoutMs);
    leave->release(PaintThreadCount);
    return all;
}
