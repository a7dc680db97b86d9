#include "PictureCache.h"

#include <gtest/gtest.h>

using namespace pexolin;

namespace {

SharedPicture pictureOf(std::size_t bytes, std::uint8_t value)
{
    Picture picture;
    picture.width = static_cast<std::uint32_t>(bytes / 2);
    picture.height = 1;
    picture.layout = Picture::Layout::GreyAlpha;
    picture.pixels.assign(bytes, value);
    return std::make_shared<Picture const>(std::move(picture));
}

std::span<std::uint8_t const> bytesOf(std::string const& text)
{
    return { reinterpret_cast<std::uint8_t const*>(text.data()), text.size() };
}

TEST(PictureCache, LeastRecentlyUsedGoFirstAndEverythingIsCounted)
{
    PictureBudget budget(1 << 20, 2, std::chrono::milliseconds(10));
    {
        // Room for two of the pictures below, not three.
        PictureCache cache({ .totalBytes = 2 * 10'000 + 1'000, .largestInput = 100, .largestPicture = 20'000 }, budget);
        auto const a = *cache.keyFor(PictureRecipe::BlackAndWhite, bytesOf("a"));
        auto const b = *cache.keyFor(PictureRecipe::BlackAndWhite, bytesOf("b"));
        auto const c = *cache.keyFor(PictureRecipe::BlackAndWhite, bytesOf("c"));
        cache.keep(a, pictureOf(10'000, 1));
        cache.keep(b, pictureOf(10'000, 2));
        ASSERT_TRUE(cache.find(a)); // a is now the most recent
        cache.keep(c, pictureOf(10'000, 3));
        EXPECT_EQ(cache.find(a)->pixels[0], 1);
        EXPECT_FALSE(cache.find(b));
        EXPECT_EQ(cache.find(c)->pixels[0], 3);
        EXPECT_EQ(budget.inUse(), cache.keptBytes());
        EXPECT_LE(cache.keptBytes(), 2u * 10'000 + 1'000);

        // The same bytes by the other recipe are another picture.
        EXPECT_FALSE(cache.find(*cache.keyFor(PictureRecipe::LoweredColours, bytesOf("a"))));
        // Too large to be worth hashing, or to keep.
        EXPECT_FALSE(cache.keyFor(PictureRecipe::BlackAndWhite, bytesOf(std::string(101, 'x'))));
        auto const d = *cache.keyFor(PictureRecipe::BlackAndWhite, bytesOf("d"));
        cache.keep(d, pictureOf(20'002, 4));
        EXPECT_FALSE(cache.find(d));

        // An address's response and picture are one entry among the others.
        cache.keepDownload("http://127.0.0.1/logo.png", { StoredResponse { { { "ETag", "\"x\"" } }, {}, {} }, pictureOf(10'000, 5) });
        EXPECT_FALSE(cache.find(a));
        EXPECT_TRUE(cache.find(c));
        auto download = cache.findDownload("http://127.0.0.1/logo.png");
        ASSERT_TRUE(download);
        EXPECT_EQ(download->picture->pixels[0], 5);
        EXPECT_EQ(download->response.headers[0].value, "\"x\"");
        cache.forgetDownload("http://127.0.0.1/logo.png");
        EXPECT_FALSE(cache.findDownload("http://127.0.0.1/logo.png"));
        EXPECT_EQ(budget.inUse(), cache.keptBytes());
    }
    EXPECT_EQ(budget.inUse(), 0u);
}

TEST(PictureCache, KeepsNothingTheBudgetCannotSpare)
{
    PictureBudget budget(50'000, 1, std::chrono::milliseconds(10));
    auto decoding = budget.reserve(45'000);
    ASSERT_TRUE(decoding);
    PictureCache cache({}, budget);
    auto const key = *cache.keyFor(PictureRecipe::LoweredColours, bytesOf("logo"));
    cache.keep(key, pictureOf(10'000, 1));
    EXPECT_FALSE(cache.find(key));
    // Keeping takes no decoder: the one decoder is busy, and yet a picture
    // that fits is kept.
    *decoding = {};
    auto second = budget.reserve(30'000);
    ASSERT_TRUE(second);
    cache.keep(key, pictureOf(10'000, 1));
    EXPECT_TRUE(cache.find(key));
}

}
