/*
 * Runs the linked tests in a process prepared before GoogleTest starts.
 */
#include <gtest/gtest.h>

#include "platform/ProcessHygiene.h"

int main(int argc, char** argv) {
    platform::prepareProcess();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
