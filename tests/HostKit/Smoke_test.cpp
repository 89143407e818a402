/*
 * Checks two helpers other tests rely on: the Sandbox folder that lives as long as its object, and
 * the cancellation check that throws once a stop is requested.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <stop_token>

#include "HostKit/Dispatch/CancellationError.hpp"
#include "tests/support/Sandbox.hpp"

namespace tolvane {

TEST(Sandbox, RemovesItsFolder) {
    // Declared outside the block so that the path outlives the sandbox.
    std::filesystem::path kept;
    {
        test::Sandbox box;
        kept = box.path();
        box.write("a/b.txt", "x");
        EXPECT_EQ(test::Sandbox::read(box / "a/b.txt"), "x");
    }
    EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(Cancellation, ThrowsOnlyOnceStopped) {
    std::stop_source source;
    EXPECT_NO_THROW(throwIfCancelled(source.get_token()));
    source.request_stop();
    EXPECT_THROW(throwIfCancelled(source.get_token()), CancellationError);
}

}  // namespace tolvane
