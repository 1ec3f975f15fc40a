/*
 * Runs the linked tests with a QApplication alive throughout, on the offscreen platform unless the
 * environment names another.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

#include "platform/ProcessHygiene.h"

int main(int argc, char** argv) {
    platform::prepareProcess();
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    QApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
