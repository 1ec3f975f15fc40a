// Started by PaintThreadsTest as a user with no other processes: paints with
// Qt's raster engine after making sure that no thread can be started any
// more. Prints "painted" once done; with "prestart" the painting threads are
// started first, as the server starts them.
//   paint_probe [prestart]
#include <pthread.h>
#include <sys/resource.h>

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "app/PaintThreads.h"

namespace {

long ownThreads() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) {
            return std::stol(line.substr(8));
        }
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    const bool prestart = argc > 1 && std::strcmp(argv[1], "prestart") == 0;
    QGuiApplication application(argc, argv);
    if (prestart && !StartPaintThreads()) {
        std::puts("no painting threads");
        return 3;
    }
    // The user's tasks are this process's threads: not one more.
    const rlimit none{static_cast<rlim_t>(ownThreads()), static_cast<rlim_t>(ownThreads())};
    ::setrlimit(RLIMIT_NPROC, &none);
    pthread_t thread;
    if (::pthread_create(
            &thread, nullptr, [](void*) -> void* { return nullptr; }, nullptr) == 0) {
        std::puts("threads can still be started");
        return 4;
    }
    std::puts("no thread can be started");
    std::fflush(stdout);

    // Large fills, which the raster engine cuts into parts for its threads.
    QImage image(800, 800, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setPen(QPen(Qt::black, 3));
    for (int y = 0; y < 800; y += 8) {
        painter.drawLine(0, y, 799, 799 - y);
    }
    painter.setBrush(QColor(0, 0, 255, 128));
    painter.drawEllipse(50, 50, 700, 700);
    painter.end();
    const QImage converted = image.convertToFormat(QImage::Format_RGB16);
    std::printf("painted %dx%d\n", converted.width(), converted.height());
    return 0;
}
