/*
 * Writes small synthetic movies through the MP4 writer and reads them back with MovieReader to
 * check what reached the disk. Two helpers make the samples, picture frames and a sine tone, with
 * timestamps in nanoseconds. Each test adds inputs, starts writing, opens a session at 0, appends,
 * ends the session and waits for the finish callback before it looks at the status or the file.
 * The first test covers track layout and durations, the second what happens when frames are
 * offered faster than they are encoded.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <future>

#include "HostKit/Media/AssetWriter.hpp"
#include "HostKit/Media/MovieReader.hpp"
#include "tests/support/PatientAssetWriter.hpp"
#include "tests/support/Sandbox.hpp"

namespace tolvane {
namespace {

constexpr std::int64_t nanos = 1'000'000'000;

// The picture depends on `index`, so successive frames differ and the encoder has real changes to
// code. Rows are packed at w * 4 bytes, and each frame lasts 33,333,333 ns.
SampleBuffer frame(int w, int h, int index, std::int64_t ptsNs) {
    auto px = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(w * h * 4));
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            auto* p = px->data() + (y * w + x) * 4;
            // The cast keeps the low 8 bits: x = 64 with index 0 gives 256, stored as 0.
            p[0] = static_cast<std::uint8_t>(x * 4 + index * 3);
            p[1] = static_cast<std::uint8_t>(y * 4);
            p[2] = static_cast<std::uint8_t>(index * 5);
            p[3] = 255;
        }
    }
    return *SampleBuffer::makeVideo({w, h, w * 4}, px, ptsNs, nanos / 30);
}

// The phase runs from `startFrame`, not from the start of the block, so consecutive blocks join
// without a jump. Rate and timestamp both assume 48 kHz: startFrame 960 is stamped 20,000,000 ns.
SampleBuffer tone(const AudioStreamBasicDescription& f, std::int64_t startFrame, int frames) {
    const std::size_t bytes =
        static_cast<std::size_t>(frames) * f.channelsPerFrame * (f.bitsPerChannel / 8);
    auto data = std::make_shared<std::vector<std::uint8_t>>(bytes);
    for (int i = 0; i < frames; ++i) {
        const double s =
            0.3 * std::sin(2 * M_PI * 440 * static_cast<double>(startFrame + i) / 48'000);
        for (std::uint32_t c = 0; c < f.channelsPerFrame; ++c) {
            if ((f.formatFlags & kAudioFormatFlagIsFloat) != 0) {
                auto* out = reinterpret_cast<float*>(data->data());
                const bool planar = (f.formatFlags & kAudioFormatFlagIsNonInterleaved) != 0;
                // Planar data holds one whole channel after the other. With 960 frames, the first
                // sample of channel 1 is at index 960; interleaved it would be at index 1.
                out[planar ? c * frames + i : i * f.channelsPerFrame + c] = static_cast<float>(s);
            } else {
                reinterpret_cast<std::int16_t*>(data->data())[i * f.channelsPerFrame + c] =
                    static_cast<std::int16_t>(s * 32767);
            }
        }
    }
    return *SampleBuffer::makeAudio(f, data, frames, startFrame * nanos / 48'000);
}

const AudioStreamBasicDescription mono{48'000, kAudioFormatLinearPCM, 0xC, 2, 1, 2, 1, 16, 0};
// Float and non-interleaved, so `tone` takes its planar branch; the 4 bytes per frame therefore
// count one channel, not both.
const AudioStreamBasicDescription stereo{48'000, kAudioFormatLinearPCM, 0x29, 4, 1, 4, 2, 32, 0};

TEST(MP4AssetWriter, WritesFragmentedH264AndTwoAACTracksInOrder) {
    test::Sandbox box;
    const auto path = box / "movie.mp4";
    auto writer = std::make_unique<test::PatientAssetWriter>(
        makeMP4AssetWriter(path, MP4WriterOptions{1, false, "veryfast"}));
    EXPECT_FALSE(writer->canAddInput(VideoInputSettings{1, 49, 500'000, 60, false, true}));
    EXPECT_FALSE(writer->canAddInput(AudioInputSettings{48'000, 3, 64'000, true}));
    // The index returned here is what `append` takes, and the tracks are expected in the same
    // order in the file. The odd 65x49 comes out as 64x48 below.
    ASSERT_EQ(writer->addInput(VideoInputSettings{65, 49, 500'000, 60, false, true}), 0);
    ASSERT_EQ(writer->addInput(AudioInputSettings{48'000, 1, 64'000, true}), 1);
    ASSERT_EQ(writer->addInput(AudioInputSettings{48'000, 2, 128'000, true}), 2);
    ASSERT_TRUE(writer->startWriting());
    writer->startSession(0);
    const int frames = 60;
    for (int i = 0; i < frames; ++i) {
        ASSERT_TRUE(writer->append(0, frame(65, 49, i, i * nanos / 30))) << i;
    }
    // 100 blocks of 960 frames make 96,000 frames, or 2 s, matching the 60 video frames at 30 per
    // second.
    for (std::int64_t at = 0; at < 96'000; at += 960) {
        ASSERT_TRUE(writer->append(1, tone(mono, at, 960)));
        ASSERT_TRUE(writer->append(2, tone(stereo, at, 960)));
    }
    // 64x48 is the size of the encoded track, yet it is refused: a frame must match the size given
    // to `addInput`.
    EXPECT_FALSE(writer->append(0, frame(64, 48, 99, 3 * nanos)))
        << "a frame of another size is refused";
    writer->endSession(2 * nanos);
    bool done = false;
    std::promise<void> finished;
    writer->finishWriting([&] {
        // Set before the promise, so the waiting thread is sure to see it even if the callback
        // runs on another thread.
        done = true;
        finished.set_value();
    });
    finished.get_future().wait();
    ASSERT_TRUE(done);
    ASSERT_EQ(writer->status(), AssetWriterStatus::completed)
        << (writer->error() ? writer->error()->description : "");

    const auto info = MovieReader::read(path);
    ASSERT_TRUE(info);
    ASSERT_EQ(info->tracks.size(), 3u);
    EXPECT_EQ(info->tracks[0].codecName, "h264");
    EXPECT_EQ(info->tracks[0].profile, "High");
    EXPECT_EQ(info->tracks[0].width, 64);
    EXPECT_EQ(info->tracks[0].height, 48);
    EXPECT_EQ(info->tracks[0].packetCount, frames);
    EXPECT_FALSE(info->tracks[0].reordered);
    EXPECT_EQ(info->tracks[1].codecName, "aac");
    EXPECT_EQ(info->tracks[1].channels, 1);
    EXPECT_EQ(info->tracks[2].channels, 2);
    EXPECT_EQ(info->tracks[2].sampleRate, 48'000);
    for (const auto& t : info->tracks) {
        // The 30 ms tolerance leaves room for an AAC packet of 1024 frames (about 21 ms) but is
        // shorter than one video frame (33 ms).
        EXPECT_NEAR(static_cast<double>(t.durationNs), 2e9, 3e7) << t.codecName;
    }
    EXPECT_EQ(info->durationNs, 2 * nanos);
    // 1 s fragments plus a fragment at each key frame.
    EXPECT_GE(info->movieFragments, 2);
}

}  // namespace
}  // namespace tolvane

namespace tolvane {
namespace {

TEST(MP4AssetWriter, AnInputIsNotReadyWhileTheEncoderIsBehind) {
    test::Sandbox box;
    // A slow preset: frames are converted as they are offered, so offering
    // must stay far quicker than encoding even on a machine with many cores.
    auto writer = makeMP4AssetWriter(box / "movie.mp4", MP4WriterOptions{10, false, "slower"});
    ASSERT_EQ(writer->addInput(VideoInputSettings{640, 360, 2'000'000, 60, false, true}), 0);
    ASSERT_TRUE(writer->startWriting());
    writer->startSession(0);
    // Made first, so that offering them is far quicker than encoding them.
    std::vector<SampleBuffer> frames;
    for (int i = 0; i < 40; ++i) frames.push_back(frame(640, 360, i, i * nanos / 30));
    int accepted = 0;
    int refused = 0;
    for (int i = 0; i < 40; ++i) {
        // A refused frame is dropped, not offered again, so the movie may have gaps in its
        // timestamps.
        const bool appended = writer->append(0, frames[i]);
        (appended ? accepted : refused) += 1;
    }
    EXPECT_GE(accepted, 8) << "a few frames may wait to be encoded";
    EXPECT_GT(refused, 0) << "a backlog makes the input not ready instead of growing";
    writer->endSession(2 * nanos);
    std::promise<void> done;
    writer->finishWriting([&] { done.set_value(); });
    done.get_future().wait();
    // Refusing frames is not an error: the writer still completes, and only then stops being ready
    // for good.
    EXPECT_EQ(writer->status(), AssetWriterStatus::completed);
    EXPECT_FALSE(writer->isReadyForMoreMediaData(0));
    const auto info = MovieReader::read(box / "movie.mp4");
    ASSERT_TRUE(info);
    // Each accepted frame must give exactly one packet, which shows that none was lost in the
    // backlog and no refused one slipped in.
    EXPECT_EQ(info->tracks.at(0).packetCount, accepted);
}

}  // namespace
}  // namespace tolvane
