/*
 * Checks the time sources and the incremental SHA-256 hasher that other code builds on. The
 * conversions to milliseconds are tested with fixed inputs, the real clocks only within a
 * tolerance, and the manual clock exactly, since it moves when a test sets it. The hasher is
 * checked against known digests and against itself, with the same input fed whole, in pieces and
 * after an early finalize.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "HostKit/Crypto/Hex.hpp"
#include "TolvaneCore/Base/ManualTimeSource.hpp"
#include "TolvaneCore/Base/MonotonicClock.hpp"
#include "TolvaneCore/Base/SHA256Hasher.hpp"
#include "TolvaneCore/Base/SystemTimeSource.hpp"

namespace tolvane {
namespace {

std::string hex(const SHA256Hasher::Digest& d) { return Hex::lower(d); }

TEST(SystemTimeSource, RoundsWallClockDownAndDropsSubMillisecondNanos) {
    // 1.9999 s is 1999.9 ms and becomes 1999. Below zero the direction shows: -0.0005 s is -0.5
    // ms, which floors to -1 where a cast would give 0.
    EXPECT_EQ(SystemTimeSource::unixMsFromSeconds(1.9999), 1999);
    EXPECT_EQ(SystemTimeSource::unixMsFromSeconds(0.0), 0);
    EXPECT_EQ(SystemTimeSource::unixMsFromSeconds(-0.0005), -1);  // floor, not truncation
    // 999'999 ns is one short of a millisecond and adds nothing to the 5000; 1'000'000 ns adds
    // exactly one.
    EXPECT_EQ(MonotonicClock::milliseconds(5, 999'999), 5000);
    EXPECT_EQ(MonotonicClock::milliseconds(5, 1'000'000), 5001);
    EXPECT_EQ(MonotonicClock::identifier, "darwin.CLOCK_MONOTONIC");
}

TEST(SystemTimeSource, ReadsTheRealClocks) {
    const SystemTimeSource clock;
    const TimeSource& source = clock;
    // Read separately from the source under test, so the two can differ by the time between the
    // calls; the tolerance is one second.
    const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    EXPECT_NEAR(static_cast<double>(source.unixMs()), static_cast<double>(wall), 1000.0);
    const auto first = source.elapsedMs();
    const auto second = source.elapsedMs();
    EXPECT_GT(first, 0);
    // Two readings may fall in the same millisecond, so equal is allowed and smaller is not.
    EXPECT_GE(second, first);
    EXPECT_NEAR(static_cast<double>(MonotonicClock::nowMs()), static_cast<double>(second), 1000.0);
}

TEST(ManualTimeSource, ReturnsExactlyWhatWasSet) {
    ManualTimeSource clock(1000, 5);
    const TimeSource& source = clock;
    EXPECT_EQ(source.unixMs(), 1000);
    EXPECT_EQ(source.elapsedMs(), 5);
    EXPECT_EQ(source.elapsedMs(), 5);
    clock.unix = -7;
    // `source` refers to the same object, so the change shows through it: 5 + 250 = 255.
    clock.elapsed += 250;
    EXPECT_EQ(source.unixMs(), -7);
    EXPECT_EQ(source.elapsedMs(), 255);
}

TEST(SHA256Hasher, SplitFeedsMatchOneShotAndThePublishedVector) {
    constexpr auto abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    SHA256Hasher one;
    one.update(std::string_view("abc"));
    SHA256Hasher split;
    split.update(std::string_view("a"));
    split.update(std::string_view("bc"));
    EXPECT_EQ(hex(one.finalize()), abc);
    // `one` was finalized just above and is asked again here and below; it has to give the same
    // digest each time.
    EXPECT_EQ(split.finalize(), one.finalize());
    EXPECT_EQ(SHA256Hasher::hash(std::string_view("abc")), one.finalize());

    // The digest of no input at all, from a hasher that was not updated.
    EXPECT_EQ(hex(SHA256Hasher{}.finalize()),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    // Finalising is a look, not an end: more input continues the same stream.
    SHA256Hasher running;
    running.update(std::string_view("ab"));
    (void)running.finalize();
    running.update(std::string_view("c"));
    EXPECT_EQ(hex(running.finalize()), abc);
}

}  // namespace
}  // namespace tolvane
