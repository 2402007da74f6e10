/*
 * Checks that FileDescriptor closes its descriptor exactly once, when its last owner lets go, and
 * that release hands the descriptor back unclosed. is_open asks fcntl, which fails on a closed
 * descriptor, and open_null supplies fresh descriptors to own.
 */
#include "core/file_descriptor.h"

#include <fcntl.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace odb {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int open_null() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(FileDescriptorTest, OnlyTheLastOwnerClosesIt) {
    const int raw = open_null();
    ASSERT_GE(raw, 0);
    std::vector<FileDescriptor> owners;
    {
        FileDescriptor first(raw);
        owners.push_back(std::move(first));
        // Moving empties the source, so its destructor has nothing to close.
        EXPECT_FALSE(first.valid());
    }
    EXPECT_TRUE(is_open(raw)) << "the one moved from must not close it";
    FileDescriptor last;
    last = std::move(owners.front());
    owners.clear();
    EXPECT_TRUE(is_open(raw));
    EXPECT_EQ(last.get(), raw);
    last = FileDescriptor();
    EXPECT_FALSE(is_open(raw)) << "taking another closes the one held";
}

TEST(FileDescriptorTest, ResetClosesTheOldOneAndReleaseGivesItUp) {
    const int a = open_null();
    const int b = open_null();
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    FileDescriptor fd(a);
    fd.reset(b);
    EXPECT_FALSE(is_open(a));
    EXPECT_TRUE(is_open(b));
    fd.reset(b);  // the same one again stays open
    EXPECT_TRUE(is_open(b));
    // release gives up ownership without closing and leaves fd empty, so the later reset keeps b
    // open and the test closes it itself.
    const int released = fd.release();
    EXPECT_EQ(released, b);
    EXPECT_FALSE(fd);
    fd.reset();
    EXPECT_TRUE(is_open(b));
    EXPECT_EQ(::close(b), 0);
}

}  // namespace
}  // namespace odb
