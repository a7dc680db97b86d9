/*
 * Follows a temporary picture file through its life: created under TMPDIR with a unique name,
 * overwritten by a second save, handed over by a move and deleted with its owner.
 */
#include "TemporaryImageFile.h"

#include "Pictures.h"

#include <unistd.h>

#include <gtest/gtest.h>

namespace pexolin {
namespace {

TEST(TemporaryImageFile, UniqueExclusiveAndRemoved)
{
    // Created before TMPDIR is changed, so the directory itself goes to the usual place.
    testing::ScratchDirectory scratch;
    ::setenv("TMPDIR", scratch.path().c_str(), 1);
    std::string firstPath;
    {
        auto first = TemporaryImageFile::create();
        auto second = TemporaryImageFile::create();
        ASSERT_TRUE(first && second);
        firstPath = first->path();
        std::string const prefix = (scratch.path() / ("temp_print_image_" + std::to_string(::getpid()) + "_")).string();
        EXPECT_EQ(first->path().rfind(prefix, 0), 0u) << first->path();
        EXPECT_TRUE(first->path().ends_with(".png"));
        EXPECT_NE(first->path(), second->path());

        ASSERT_TRUE(first->savePng(testing::toVips(testing::Pixels(3, 2, 4, 7))));
        ASSERT_TRUE(first->savePng(testing::toVips(testing::Pixels(5, 1, 3, 7)))); // replaces, not appends
        auto const read = vips::VImage::new_from_file(first->path().c_str());
        EXPECT_EQ(read.width(), 5);
        EXPECT_EQ(read.height(), 1);

        // Moving hands the file over; only the last owner removes it.
        TemporaryImageFile moved = std::move(*first);
        EXPECT_TRUE(std::filesystem::exists(moved.path()));
    }
    // `moved` owned this file when the block ended, and the empty listing shows that the second
    // file went too.
    EXPECT_FALSE(std::filesystem::exists(firstPath));
    EXPECT_EQ(scratch.entries(), std::vector<std::string> {});

    ::setenv("TMPDIR", (scratch.path() / "gone").c_str(), 1);
    // TMPDIR now names a directory that does not exist, so creation must report an Io error.
    auto const missing = TemporaryImageFile::create();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, DeviceError::Kind::Io);
    ::unsetenv("TMPDIR");
}

}
}
