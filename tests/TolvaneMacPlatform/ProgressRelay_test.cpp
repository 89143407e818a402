/*
 * Feeds hand-built session states to a relay and compares the exact list of progress values its
 * handler received. The fixture owns one relay and one list, and SetUp connects them, so a test
 * starts with nothing heard. The last test replaces that handler with its own.
 */
#include "TolvaneMacPlatform/Platform/ProgressRelay.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tolvane {
namespace {

RecorderSessionState sending(int percent, std::optional<UploadProgress::Retry> retry = std::nullopt,
                             RecorderOperation operation = RecorderOperation::sending) {
    RecorderSessionState state;
    state.operation = operation;
    state.upload = UploadProgress{"clip", percent, retry};
    return state;
}

struct ProgressRelayTest : ::testing::Test {
    ProgressRelay relay;
    std::vector<SendProgress> heard;

    void SetUp() override {
        relay.setHandler([this](const SendProgress& progress) { heard.push_back(progress); });
    }
};

TEST_F(ProgressRelayTest, ForwardsEachChangeOnceAndClamped) {
    // A repeat is judged against the previous value only: the second 130 is dropped, while -4
    // clamps to 0 and is heard although 0 was also the first value.
    for (int percent : {0, 5, 5, 7, 130, 130, -4}) relay.recorderSessionDidChange(sending(percent));
    EXPECT_EQ(heard, (std::vector<SendProgress>{SendProgress(0), SendProgress(5), SendProgress(7),
                                                SendProgress(100), SendProgress(0)}));

    // A change of the retry alone is news; the same retry again is not.
    heard.clear();
    const UploadProgress::Retry retry{1, 3, 2};
    // The last value heard was 0 without a retry, so only the retry differs here.
    relay.recorderSessionDidChange(sending(0, retry));
    relay.recorderSessionDidChange(sending(0, retry));
    relay.recorderSessionDidChange(sending(0, UploadProgress::Retry{2, 3, 4}));
    EXPECT_EQ(heard, (std::vector<SendProgress>{SendProgress(0, SendProgress::Retry{1, 3, 2}),
                                                SendProgress(0, SendProgress::Retry{2, 3, 4})}));
}

TEST_F(ProgressRelayTest, HearsNothingOutsideASend) {
    // Each of the three states departs from a real send in one point: another operation, no
    // operation, no upload. The 40 percent would otherwise be news to a fresh relay.
    relay.recorderSessionDidChange(sending(40, std::nullopt, RecorderOperation::refreshing));
    RecorderSessionState idle = sending(40);
    idle.operation.reset();
    relay.recorderSessionDidChange(idle);
    RecorderSessionState noUpload = sending(40);
    noUpload.upload.reset();
    relay.recorderSessionDidChange(noUpload);
    EXPECT_TRUE(heard.empty());
}

TEST_F(ProgressRelayTest, ANewHandlerHearsTheNextValueEvenIfItRepeats) {
    relay.recorderSessionDidChange(sending(50));
    std::vector<SendProgress> second;
    relay.setHandler([&second](const SendProgress& progress) { second.push_back(progress); });
    // The relay has already forwarded 50, so this arrives only because setHandler makes it forget
    // the previous value.
    relay.recorderSessionDidChange(sending(50));
    EXPECT_EQ(heard.size(), 1u);
    EXPECT_EQ(second, std::vector<SendProgress>{SendProgress(50)});
    relay.setHandler({});
    relay.recorderSessionDidChange(sending(60));  // no handler: nothing to call, no crash
}

}  // namespace
}  // namespace tolvane
