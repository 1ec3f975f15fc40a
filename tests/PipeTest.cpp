/*
 * Checks that openPipe gives two valid ends that close on exec, carry the extra flags and pass
 * bytes, and that a failure comes back as a std::system_error. The two helpers ask the kernel for
 * the flags through fcntl.
 */
#include "platform/Pipe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

namespace {

bool closeOnExec(int fd) {
    return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

// O_NONBLOCK is a status flag and is read with F_GETFL, while close-on-exec is a descriptor flag
// that only F_GETFD shows.
bool nonBlocking(int fd) {
    return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
}

TEST(OpenPipe, BothEndsCloseOnExecAndCarryTheExtraFlags) {
    for (const int extra : {0, O_NONBLOCK}) {
        platform::PipeEnds ends = platform::openPipe(extra);
        ASSERT_TRUE(ends.readEnd.valid());
        ASSERT_TRUE(ends.writeEnd.valid());
        EXPECT_TRUE(closeOnExec(ends.readEnd.get()));
        EXPECT_TRUE(closeOnExec(ends.writeEnd.get()));
        EXPECT_EQ(nonBlocking(ends.readEnd.get()), extra != 0);
        EXPECT_EQ(nonBlocking(ends.writeEnd.get()), extra != 0);
        ASSERT_EQ(::write(ends.writeEnd.get(), "x", 1), 1);
        char byte = 0;
        ASSERT_EQ(::read(ends.readEnd.get(), &byte, 1), 1);
        EXPECT_EQ(byte, 'x');
        // The read end's owner sees the end of the stream once the write end's owner is gone.
        ends.writeEnd.reset();
        EXPECT_EQ(::read(ends.readEnd.get(), &byte, 1), 0);
    }
}

TEST(OpenPipe, AFailureComesBackWithTheCallsNameAndError) {
    EXPECT_THROW(
        {
            try {
                platform::openPipe(O_RDWR);  // not a flag pipe2 takes
            } catch (const std::system_error& error) {
                EXPECT_EQ(error.code().value(), EINVAL);
                EXPECT_NE(std::string(error.what()).find("pipe2"), std::string::npos);
                // Thrown again so that EXPECT_THROW sees it; the inner catch only looks at number
                // and text.
                throw;
            }
        },
        std::system_error);
}

}  // namespace
