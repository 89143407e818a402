// Fragmented MP4 writer over FFmpeg: H.264 through libx264, AAC through
// FFmpeg's own encoder, BGRA converted with libswscale, PCM with libswresample.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "HostKit/Media/AssetWriter.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/buffer.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace tolvane {

namespace {

constexpr std::int64_t nanos = 1'000'000'000;
// Video time base 1/90,000 s: fine enough for any capture rate, and the usual
// MPEG clock that players expect.
constexpr AVRational videoTimeBase{1, 90'000};
// 64 KiB: large enough to keep write calls few, small enough that a crash
// loses little beyond the fragment in progress.
constexpr int ioBufferBytes = 64 * 1024;
// AAC frames are 1,024 samples long.
constexpr int aacFrameSamples = 1024;

std::string ffmpegText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

int even(int x) { return x < 3 ? 2 : (x & ~1); }

// libx264 frame threads: half the cores, from 2 to 6.
int encoderThreads() {
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    return std::clamp(cores / 2, 2, 6);
}

// Colour conversion threads: one per 270 rows (4 at 1080p), at most the
// machine's cores; a slice of fewer rows costs more in hand-over than it saves.
int conversionThreads(int height) {
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    return std::clamp(height / 270, 1, std::min(cores, 4));
}

// The PCM sample format of a stream description, or AV_SAMPLE_FMT_NONE.
AVSampleFormat sampleFormatOf(const AudioStreamBasicDescription& f) {
    if (f.formatID != kAudioFormatLinearPCM) return AV_SAMPLE_FMT_NONE;
    const bool planar = (f.formatFlags & kAudioFormatFlagIsNonInterleaved) != 0;
    if ((f.formatFlags & kAudioFormatFlagIsFloat) != 0) {
        if (f.bitsPerChannel == 32) return planar ? AV_SAMPLE_FMT_FLTP : AV_SAMPLE_FMT_FLT;
        if (f.bitsPerChannel == 64) return planar ? AV_SAMPLE_FMT_DBLP : AV_SAMPLE_FMT_DBL;
        return AV_SAMPLE_FMT_NONE;
    }
    if ((f.formatFlags & kAudioFormatFlagIsSignedInteger) == 0) return AV_SAMPLE_FMT_NONE;
    if (f.bitsPerChannel == 16) return planar ? AV_SAMPLE_FMT_S16P : AV_SAMPLE_FMT_S16;
    if (f.bitsPerChannel == 32) return planar ? AV_SAMPLE_FMT_S32P : AV_SAMPLE_FMT_S32;
    return AV_SAMPLE_FMT_NONE;
}

struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;

// The FFmpeg side of the writer; every call runs on one thread at a time.
class MP4Encoder final : public AssetWriter {
public:
    MP4Encoder(const std::filesystem::path& path, const MP4WriterOptions& options)
        : options_(options) {
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0) {
            const int e = errno;
            throw AssetWriterError(std::strerror(e), "POSIX", e);
        }
        int rc = avformat_alloc_output_context2(&format_, nullptr, "mp4", path.c_str());
        if (rc < 0 || format_ == nullptr) {
            ::close(fd_);
            fd_ = -1;
            throw AssetWriterError(ffmpegText(rc), "FFmpeg", rc);
        }
        auto* buffer = static_cast<unsigned char*>(av_malloc(ioBufferBytes));
        io_ = avio_alloc_context(buffer, ioBufferBytes, 1, this, nullptr,
                                 &MP4Encoder::writeCallback, &MP4Encoder::seekCallback);
        if (io_ == nullptr) {
            av_free(buffer);
            releaseAll();
            throw AssetWriterError("cannot allocate the output buffer", "FFmpeg", AVERROR(ENOMEM));
        }
        format_->pb = io_;
        format_->flags |= AVFMT_FLAG_CUSTOM_IO;
    }

    ~MP4Encoder() override { releaseAll(); }

    // The checks of append that need no encoder state, so they can run on
    // the caller's thread: the input, the time and the sample's format.
    bool accepts(InputId id, const SampleBuffer& sample, std::int64_t sessionStartNs) const {
        if (!validInput(id)) return false;
        const auto pts = sample.presentationTimeNs();
        if (!pts || *pts < sessionStartNs) return false;
        const Input& input = *inputs_[id];
        if (const auto* v = std::get_if<VideoInputSettings>(&input.settings)) {
            const auto* f = sample.videoFormat();
            // The encoder is set up for one frame size; a frame of another size is refused.
            return f != nullptr && f->width == v->width && f->height == v->height;
        }
        const auto* f = sample.audioFormat();
        if (f == nullptr || sample.numSamples() <= 0 ||
            sample.numSamples() > std::numeric_limits<int>::max() / 8) {
            return false;
        }
        // Rates are not converted here: the movie writer keeps every track at the encoder's rate.
        return sampleFormatOf(*f) != AV_SAMPLE_FMT_NONE && f->channelsPerFrame > 0 &&
               f->channelsPerFrame <= 8 &&
               f->sampleRate == std::get<AudioInputSettings>(input.settings).sampleRate;
    }

    bool isVideo(InputId id) const {
        return validInput(id) && std::holds_alternative<VideoInputSettings>(inputs_[id]->settings);
    }

    static std::int64_t videoTick(std::int64_t relNs) {
        return av_rescale_q_rnd(relNs, AVRational{1, static_cast<int>(nanos)}, videoTimeBase,
                                static_cast<AVRounding>(AV_ROUND_NEAR_INF));
    }

    bool canAddInput(const AssetWriterInputSettings& settings) const override {
        if (status_ != AssetWriterStatus::unknown) return false;
        if (const auto* v = std::get_if<VideoInputSettings>(&settings)) {
            // The encoder needs even sizes of at least 2; a 1-pixel source would
            // be read past its end when rounded up.
            return v->width >= 2 && v->height >= 2 && v->averageBitRate > 0 &&
                   v->maxKeyFrameInterval > 0 && avcodec_find_encoder_by_name("libx264") != nullptr;
        }
        const auto& a = std::get<AudioInputSettings>(settings);
        return a.sampleRate > 0 && (a.channels == 1 || a.channels == 2) && a.bitRate > 0 &&
               avcodec_find_encoder(AV_CODEC_ID_AAC) != nullptr;
    }

    InputId addInput(const AssetWriterInputSettings& settings) override {
        if (!canAddInput(settings)) return -1;
        auto input = std::make_unique<Input>();
        input->settings = settings;
        inputs_.push_back(std::move(input));
        return static_cast<InputId>(inputs_.size() - 1);
    }

    bool startWriting() override {
        if (status_ != AssetWriterStatus::unknown) return false;
        for (auto& input : inputs_) {
            const bool ok = std::holds_alternative<VideoInputSettings>(input->settings)
                                ? openVideo(*input)
                                : openAudio(*input);
            if (!ok) return false;
        }
        AVDictionary* options = nullptr;
        av_dict_set(&options, "movflags", "+frag_keyframe+empty_moov+default_base_moof", 0);
        av_dict_set_int(
            &options, "frag_duration",
            static_cast<std::int64_t>(std::max(options_.fragmentIntervalSeconds, 1)) * 1'000'000,
            0);
        const int rc = avformat_write_header(format_, &options);
        av_dict_free(&options);
        if (rc < 0) return fail(rc);
        if (ioErrno_ != 0) return failIO();
        status_ = AssetWriterStatus::writing;
        return true;
    }

    void startSession(std::int64_t sourceTimeNs) override {
        if (!sessionStartNs_) sessionStartNs_ = sourceTimeNs;
    }

    bool isReadyForMoreMediaData(InputId input) const override {
        return status_ == AssetWriterStatus::writing && validInput(input) &&
               !inputs_[input]->finished;
    }

    // Sound only: video arrives already converted, through appendFrame.
    bool append(InputId id, const SampleBuffer& sample) override {
        if (!isReadyForMoreMediaData(id) || !sessionStartNs_ || isVideo(id)) return false;
        const auto pts = sample.presentationTimeNs();
        if (!pts) return false;
        const std::int64_t relNs = *pts - *sessionStartNs_;
        if (relNs < 0) return false;
        return appendAudio(*inputs_[id], sample, relNs);
    }

    // A video frame in the encoder's pixel format and size, shown at `ptsNs`.
    bool appendFrame(InputId id, AVFrame* frame, std::int64_t ptsNs) {
        if (!isReadyForMoreMediaData(id) || !sessionStartNs_ || !isVideo(id)) return false;
        const std::int64_t relNs = ptsNs - *sessionStartNs_;
        if (relNs < 0) return false;
        return appendVideo(*inputs_[id], frame, relNs);
    }

    // The encoder's frame size of a video input (even, as the encoder needs).
    std::pair<int, int> videoSize(InputId id) const {
        const auto& v = std::get<VideoInputSettings>(inputs_[id]->settings);
        return {even(v.width), even(v.height)};
    }

    void markAsFinished(InputId id) override {
        if (!validInput(id) || inputs_[id]->finished) return;
        Input& input = *inputs_[id];
        input.finished = true;
        if (status_ != AssetWriterStatus::writing) return;
        if (std::holds_alternative<AudioInputSettings>(input.settings)) {
            // The last, shorter frame: the AAC encoder takes a small last frame.
            if (!drainFifo(input, true)) return;
        }
        const int rc = avcodec_send_frame(input.codec, nullptr);
        if (rc < 0 && rc != AVERROR_EOF) {
            fail(rc);
            return;
        }
        receivePackets(input);
    }

    void endSession(std::int64_t sourceTimeNs) override {
        if (sessionStartNs_) endNs_ = sourceTimeNs - *sessionStartNs_;
    }

    void finishWriting(std::function<void()> completion) override {
        if (status_ == AssetWriterStatus::writing) {
            for (std::size_t i = 0; i < inputs_.size(); ++i)
                markAsFinished(static_cast<InputId>(i));
        }
        if (status_ == AssetWriterStatus::writing) {
            for (auto& input : inputs_) {
                if (input->heldVideo && !writeHeldVideo(*input, true)) break;
            }
        }
        if (status_ == AssetWriterStatus::writing) {
            const int rc = av_write_trailer(format_);
            if (rc < 0) {
                fail(rc);
            } else {
                avio_flush(io_);
                if (ioErrno_ != 0) {
                    failIO();
                } else if (::fdatasync(fd_) != 0 && errno != EINVAL) {
                    ioErrno_ = errno;
                    failIO();
                } else {
                    status_ = AssetWriterStatus::completed;
                }
            }
        } else if (status_ == AssetWriterStatus::unknown) {
            status_ = AssetWriterStatus::failed;
            if (!error_)
                error_ = AssetWriterError("writing never started", "FFmpeg", AVERROR(EINVAL));
        }
        releaseAll();
        if (completion) completion();
    }

    void cancelWriting() override {
        if (status_ == AssetWriterStatus::completed || status_ == AssetWriterStatus::cancelled)
            return;
        status_ = AssetWriterStatus::cancelled;
        releaseAll();
    }

    AssetWriterStatus status() const override { return status_; }
    std::optional<AssetWriterError> error() const override { return error_; }

private:
    struct Input {
        AssetWriterInputSettings settings;
        AVStream* stream = nullptr;
        AVCodecContext* codec = nullptr;
        bool finished = false;
        // video
        std::int64_t lastVideoPts = std::numeric_limits<std::int64_t>::min();
        PacketPtr heldVideo;
        // audio
        SwrContext* swr = nullptr;
        std::optional<AudioStreamBasicDescription> swrInput;
        AVAudioFifo* fifo = nullptr;
        std::optional<std::int64_t> nextSamplePts;
        int primingToSkip = 0;
        std::vector<std::uint8_t*> convertPlanes;
        std::vector<std::uint8_t> convertStorage;
    };

    static int writeCallback(void* opaque, std::uint8_t* buf, int size) {
        auto* self = static_cast<MP4Encoder*>(opaque);
        if (self->ioErrno_ != 0) return AVERROR(self->ioErrno_);
        int done = 0;
        while (done < size) {
            const ssize_t n = ::write(self->fd_, buf + done, static_cast<std::size_t>(size - done));
            if (n < 0) {
                if (errno == EINTR) continue;
                self->ioErrno_ = errno;
                return AVERROR(self->ioErrno_);
            }
            done += static_cast<int>(n);
        }
        return size;
    }

    static std::int64_t seekCallback(void* opaque, std::int64_t offset, int whence) {
        auto* self = static_cast<MP4Encoder*>(opaque);
        if (whence == AVSEEK_SIZE) {
            struct stat st {};
            return ::fstat(self->fd_, &st) == 0 ? st.st_size : AVERROR(errno);
        }
        const off_t r = ::lseek(self->fd_, offset, whence & ~AVSEEK_FORCE);
        return r < 0 ? AVERROR(errno) : r;
    }

    bool validInput(InputId id) const {
        return id >= 0 && static_cast<std::size_t>(id) < inputs_.size();
    }

    bool fail(int code) {
        if (ioErrno_ != 0) return failIO();
        if (!error_) error_ = AssetWriterError(ffmpegText(code), "FFmpeg", code);
        status_ = AssetWriterStatus::failed;
        return false;
    }

    bool failIO() {
        if (!error_) error_ = AssetWriterError(std::strerror(ioErrno_), "POSIX", ioErrno_);
        status_ = AssetWriterStatus::failed;
        return false;
    }

    bool openVideo(Input& input) {
        const auto& s = std::get<VideoInputSettings>(input.settings);
        const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
        if (codec == nullptr) return fail(AVERROR_ENCODER_NOT_FOUND);
        input.stream = avformat_new_stream(format_, nullptr);
        input.codec = avcodec_alloc_context3(codec);
        if (input.stream == nullptr || input.codec == nullptr) return fail(AVERROR(ENOMEM));
        AVCodecContext* c = input.codec;
        c->width = even(s.width);
        c->height = even(s.height);
        c->pix_fmt = AV_PIX_FMT_YUV420P;
        c->time_base = videoTimeBase;
        // The nominal capture rate; rate control spends the bit rate per frame at it.
        c->framerate = AVRational{30, 1};
        c->bit_rate = s.averageBitRate;
        c->gop_size = s.maxKeyFrameInterval;
        c->max_b_frames = s.allowFrameReordering ? 2 : 0;
        c->profile = FF_PROFILE_H264_HIGH;
        c->colorspace = AVCOL_SPC_BT709;
        c->color_primaries = AVCOL_PRI_BT709;
        c->color_trc = AVCOL_TRC_BT709;
        c->color_range = AVCOL_RANGE_MPEG;
        // Frame threads, each encoding one frame: one thread cannot keep a
        // 1080p capture at 30 frames a second. Not libx264's own choice of
        // 1.5 per core (22 on 15 cores): so many threads wait on each other's
        // rows and on the scheduler, which at 1080p costs about 40% more CPU
        // per frame and, with other programs busy, more wall time than 6.
        // Each thread delays the output by one frame (200 ms at 6), which a
        // file does not mind.
        c->thread_count = encoderThreads();
        c->thread_type = FF_THREAD_FRAME;
        if ((format_->oformat->flags & AVFMT_GLOBALHEADER) != 0)
            c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        AVDictionary* options = nullptr;
        av_dict_set(&options, "preset", options_.videoPreset.c_str(), 0);
        av_dict_set(&options, "profile", "high", 0);
        // Real-time input: no look-ahead and no frame delay in the encoder.
        if (s.expectsMediaDataInRealTime) av_dict_set(&options, "tune", "zerolatency", 0);
        const int rc = avcodec_open2(c, codec, &options);
        av_dict_free(&options);
        if (rc < 0) return fail(rc);
        if (const int prc = avcodec_parameters_from_context(input.stream->codecpar, c); prc < 0)
            return fail(prc);
        input.stream->time_base = videoTimeBase;
        return true;
    }

    bool openAudio(Input& input) {
        const auto& s = std::get<AudioInputSettings>(input.settings);
        const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
        if (codec == nullptr) return fail(AVERROR_ENCODER_NOT_FOUND);
        input.stream = avformat_new_stream(format_, nullptr);
        input.codec = avcodec_alloc_context3(codec);
        if (input.stream == nullptr || input.codec == nullptr) return fail(AVERROR(ENOMEM));
        AVCodecContext* c = input.codec;
        c->sample_fmt = AV_SAMPLE_FMT_FLTP;
        c->sample_rate = s.sampleRate;
        av_channel_layout_default(&c->ch_layout, s.channels);
        c->bit_rate = s.bitRate;
        c->time_base = AVRational{1, s.sampleRate};
        if ((format_->oformat->flags & AVFMT_GLOBALHEADER) != 0)
            c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        const int rc = avcodec_open2(c, codec, nullptr);
        if (rc < 0) return fail(rc);
        if (const int prc = avcodec_parameters_from_context(input.stream->codecpar, c); prc < 0)
            return fail(prc);
        input.stream->time_base = c->time_base;
        input.fifo = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, s.channels, 4 * aacFrameSamples);
        // The encoder puts initial_padding samples (1,024) of priming before the
        // first input sample. A fragmented movie written header-first has no
        // edit list to hide them, so the same number of input samples is left
        // out at the start instead: decoded sound then lines up with the video
        // at every time, and only the first 21 ms of sound are lost.
        input.primingToSkip = std::max(c->initial_padding, 0);
        if (input.fifo == nullptr) return fail(AVERROR(ENOMEM));
        return true;
    }

    bool appendVideo(Input& input, AVFrame* frame, std::int64_t relNs) {
        const std::int64_t pts = videoTick(relNs);
        if (pts <= input.lastVideoPts) return false;
        frame->pts = pts;
        const int rc = avcodec_send_frame(input.codec, frame);
        if (rc < 0) return fail(rc);
        input.lastVideoPts = pts;
        return receivePackets(input);
    }

    bool ensureResampler(Input& input, const AudioStreamBasicDescription& f, AVSampleFormat fmt) {
        if (input.swr != nullptr && input.swrInput && *input.swrInput == f) return true;
        swr_free(&input.swr);
        input.swrInput.reset();
        AVChannelLayout inLayout{};
        av_channel_layout_default(&inLayout, static_cast<int>(f.channelsPerFrame));
        const int rate = input.codec->sample_rate;
        int rc = swr_alloc_set_opts2(&input.swr, &input.codec->ch_layout, AV_SAMPLE_FMT_FLTP, rate,
                                     &inLayout, fmt, rate, 0, nullptr);
        av_channel_layout_uninit(&inLayout);
        if (rc < 0) return fail(rc);
        rc = swr_init(input.swr);
        if (rc < 0) return fail(rc);
        input.swrInput = f;
        return true;
    }

    bool appendAudio(Input& input, const SampleBuffer& sample, std::int64_t relNs) {
        const auto* f = sample.audioFormat();
        if (f == nullptr || sample.numSamples() <= 0 ||
            sample.numSamples() > std::numeric_limits<int>::max() / 8) {
            return false;
        }
        const AVSampleFormat fmt = sampleFormatOf(*f);
        // Rates are not converted here: the movie writer keeps every track at the encoder's rate.
        if (fmt == AV_SAMPLE_FMT_NONE || f->channelsPerFrame == 0 || f->channelsPerFrame > 8 ||
            f->sampleRate != input.codec->sample_rate) {
            return false;
        }
        if (!ensureResampler(input, *f, fmt)) return false;
        const int frames = static_cast<int>(sample.numSamples());
        std::vector<const std::uint8_t*> in(sample.planeCount());
        for (std::size_t p = 0; p < in.size(); ++p) in[p] = sample.plane(p).data();
        const int channels = input.codec->ch_layout.nb_channels;
        const std::size_t planeBytes = static_cast<std::size_t>(frames) * sizeof(float);
        input.convertStorage.resize(planeBytes * static_cast<std::size_t>(channels));
        input.convertPlanes.resize(static_cast<std::size_t>(channels));
        for (int c = 0; c < channels; ++c)
            input.convertPlanes[c] = input.convertStorage.data() + c * planeBytes;
        const int converted =
            swr_convert(input.swr, input.convertPlanes.data(), frames, in.data(), frames);
        if (converted < 0) return fail(converted);
        if (!input.nextSamplePts) {
            input.nextSamplePts = av_rescale(relNs, input.codec->sample_rate, nanos);
        }
        int skip = std::min(input.primingToSkip, converted);
        input.primingToSkip -= skip;
        if (skip > 0) {
            // Skipped samples still advance the clock: the priming stands in for them.
            *input.nextSamplePts += skip;
        }
        if (converted > skip) {
            for (auto& plane : input.convertPlanes)
                plane += static_cast<std::size_t>(skip) * sizeof(float);
            const int keep = converted - skip;
            if (av_audio_fifo_write(input.fifo,
                                    reinterpret_cast<void**>(input.convertPlanes.data()),
                                    keep) < keep) {
                return fail(AVERROR(ENOMEM));
            }
        }
        return drainFifo(input, false);
    }

    // Encodes whole AAC frames from the FIFO; with `all` also the last partial one.
    bool drainFifo(Input& input, bool all) {
        if (input.fifo == nullptr) return true;
        while (av_audio_fifo_size(input.fifo) >= aacFrameSamples ||
               (all && av_audio_fifo_size(input.fifo) > 0)) {
            const int n = std::min(av_audio_fifo_size(input.fifo), aacFrameSamples);
            AVFrame* frame = av_frame_alloc();
            if (frame == nullptr) return fail(AVERROR(ENOMEM));
            frame->nb_samples = n;
            frame->format = AV_SAMPLE_FMT_FLTP;
            frame->sample_rate = input.codec->sample_rate;
            av_channel_layout_copy(&frame->ch_layout, &input.codec->ch_layout);
            int rc = av_frame_get_buffer(frame, 0);
            if (rc >= 0 &&
                av_audio_fifo_read(input.fifo, reinterpret_cast<void**>(frame->data), n) < n) {
                rc = AVERROR(EIO);
            }
            if (rc >= 0) {
                frame->pts = input.nextSamplePts.value_or(0);
                input.nextSamplePts = frame->pts + n;
                rc = avcodec_send_frame(input.codec, frame);
            }
            av_frame_free(&frame);
            if (rc < 0) return fail(rc);
            if (!receivePackets(input)) return false;
        }
        return true;
    }

    bool receivePackets(Input& input) {
        for (;;) {
            PacketPtr packet(av_packet_alloc());
            if (!packet) return fail(AVERROR(ENOMEM));
            const int rc = avcodec_receive_packet(input.codec, packet.get());
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
            if (rc < 0) return fail(rc);
            packet->stream_index = input.stream->index;
            if (std::holds_alternative<VideoInputSettings>(input.settings)) {
                // A frame's duration is known only when the next one arrives, so
                // each video packet waits for its successor (the last one for the
                // session's end time).
                if (input.heldVideo) {
                    input.heldVideo->duration =
                        std::max<std::int64_t>(packet->pts - input.heldVideo->pts, 1);
                    if (!writeHeldVideo(input, false)) return false;
                }
                input.heldVideo = std::move(packet);
                continue;
            }
            // The encoder rounds the end up to a whole frame; the track ends
            // where its last input sample ends.
            if (input.nextSamplePts && packet->pts != AV_NOPTS_VALUE) {
                const std::int64_t endPts = *input.nextSamplePts;
                if (packet->pts >= endPts) continue;
                packet->duration = std::min(packet->duration, endPts - packet->pts);
            }
            av_packet_rescale_ts(packet.get(), input.codec->time_base, input.stream->time_base);
            if (!writePacket(packet.get())) return false;
        }
    }

    bool writeHeldVideo(Input& input, bool last) {
        PacketPtr packet = std::move(input.heldVideo);
        if (last) {
            const std::int64_t end =
                endNs_
                    ? av_rescale_q(*endNs_, AVRational{1, static_cast<int>(nanos)}, videoTimeBase)
                    : packet->pts +
                          av_rescale_q(1, av_inv_q(input.codec->framerate), videoTimeBase);
            packet->duration = std::max<std::int64_t>(end - packet->pts, 1);
        }
        av_packet_rescale_ts(packet.get(), input.codec->time_base, input.stream->time_base);
        return writePacket(packet.get());
    }

    bool writePacket(AVPacket* packet) {
        const int rc = av_interleaved_write_frame(format_, packet);
        if (rc < 0) return fail(rc);
        if (ioErrno_ != 0) return failIO();
        return true;
    }

    void releaseAll() {
        for (auto& input : inputs_) {
            avcodec_free_context(&input->codec);
            swr_free(&input->swr);
            if (input->fifo != nullptr) av_audio_fifo_free(input->fifo);
            input->fifo = nullptr;
            input->heldVideo.reset();
        }
        if (io_ != nullptr) {
            av_freep(&io_->buffer);
            avio_context_free(&io_);
        }
        if (format_ != nullptr) {
            format_->pb = nullptr;
            avformat_free_context(format_);
            format_ = nullptr;
        }
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

    MP4WriterOptions options_;
    int fd_ = -1;
    int ioErrno_ = 0;
    AVFormatContext* format_ = nullptr;
    AVIOContext* io_ = nullptr;
    std::vector<std::unique_ptr<Input>> inputs_;
    AssetWriterStatus status_ = AssetWriterStatus::unknown;
    std::optional<AssetWriterError> error_;
    std::optional<std::int64_t> sessionStartNs_;
    std::optional<std::int64_t> endNs_;
};

// Converts BGRA frames to the encoder's 4:2:0 on the appending thread, as
// each frame arrives, into buffers of a small pool. What then waits for the
// encoder is the 3 MB converted frame, not the 8 MB source (1080p): the
// source is read once, while a capture or a pipe has just written it and it
// is still in the cache, and its buffer goes back to the caller at once. A
// queue of source frames (up to 12, 100 MB) waiting for a converter on the
// encoder's side made every new frame land in memory that had long left the
// cache: copying a frame in from a pipe then took 3.6 times as long.
class FrameConverter {
public:
    FrameConverter(int width, int height) : width_(width), height_(height) {
        const int bytes = av_image_get_buffer_size(AV_PIX_FMT_YUV420P, width, height, planeAlign);
        // Buffers come back to the pool once the encoder has taken the frame
        // in, so the pool holds only as many as wait in the queue.
        if (bytes > 0)
            pool_ = av_buffer_pool_init(static_cast<std::size_t>(bytes), av_buffer_alloc);
        source_ = av_frame_alloc();
        sws_ = sws_alloc_context();
        if (pool_ == nullptr || source_ == nullptr || sws_ == nullptr) return;
        // Odd source sizes are cropped by a row or column, never scaled.
        av_opt_set_int(sws_, "srcw", width, 0);
        av_opt_set_int(sws_, "srch", height, 0);
        av_opt_set_int(sws_, "src_format", AV_PIX_FMT_BGRA, 0);
        av_opt_set_int(sws_, "dstw", width, 0);
        av_opt_set_int(sws_, "dsth", height, 0);
        av_opt_set_int(sws_, "dst_format", AV_PIX_FMT_YUV420P, 0);
        av_opt_set_int(sws_, "sws_flags", SWS_BILINEAR, 0);
        // The conversion runs in horizontal slices on threads of its own: on
        // one thread it takes about 8 ms of a 1080p frame's 33 ms.
        av_opt_set_int(sws_, "threads", conversionThreads(height), 0);
        if (sws_init_context(sws_, nullptr, nullptr) < 0) {
            sws_freeContext(sws_);
            sws_ = nullptr;
            return;
        }
        sws_setColorspaceDetails(sws_, sws_getCoefficients(SWS_CS_DEFAULT), 1,
                                 sws_getCoefficients(SWS_CS_ITU709), 0, 0, 1 << 16, 1 << 16);
    }

    ~FrameConverter() {
        sws_freeContext(sws_);
        av_frame_free(&source_);
        // Frames still held elsewhere keep their buffers; the pool goes with the last.
        av_buffer_pool_uninit(&pool_);
    }

    bool usable() const { return sws_ != nullptr; }

    FrameConverter(const FrameConverter&) = delete;
    FrameConverter& operator=(const FrameConverter&) = delete;

    // The frame converted, or null when memory ran out. The caller has
    // checked the size; one call at a time.
    std::shared_ptr<AVFrame> convert(const SampleBuffer& sample) {
        if (!usable()) return nullptr;
        std::shared_ptr<AVFrame> out(av_frame_alloc(), [](AVFrame* f) { av_frame_free(&f); });
        if (!out) return nullptr;
        out->format = AV_PIX_FMT_YUV420P;
        out->width = width_;
        out->height = height_;
        out->buf[0] = av_buffer_pool_get(pool_);
        if (out->buf[0] == nullptr ||
            av_image_fill_arrays(out->data, out->linesize, out->buf[0]->data, AV_PIX_FMT_YUV420P,
                                 width_, height_, planeAlign) < 0) {
            return nullptr;
        }
        const auto pixels = sample.plane(0);
        // The frame's pixels are lent to the converter, not copied: the buffer
        // frees nothing, and the sample outlives the call.
        av_frame_unref(source_);
        source_->format = AV_PIX_FMT_BGRA;
        source_->width = width_;
        source_->height = height_;
        source_->data[0] = const_cast<std::uint8_t*>(pixels.data());
        source_->linesize[0] = sample.videoFormat()->bytesPerRow;
        source_->buf[0] = av_buffer_create(
            source_->data[0], pixels.size(), [](void*, std::uint8_t*) {}, nullptr,
            AV_BUFFER_FLAG_READONLY);
        if (source_->buf[0] == nullptr) return nullptr;
        const int scaled = sws_scale_frame(sws_, out.get(), source_);
        av_frame_unref(source_);
        if (scaled < 0) return nullptr;
        return out;
    }

private:
    // Rows start on 64-byte boundaries, as the encoder's SIMD reads them.
    static constexpr int planeAlign = 64;
    int width_;
    int height_;
    AVBufferPool* pool_ = nullptr;
    AVFrame* source_ = nullptr;
    SwsContext* sws_ = nullptr;
};

// Encodes on a thread of its own, so appends return at once and readiness
// tells whether the encoder keeps up: an input is ready while fewer than its
// limit of samples wait to be encoded. The caller's queue then never holds
// more than a few frames, and a machine too slow for real time drops frames
// instead of piling them up in memory.
class ThreadedMP4AssetWriter final : public AssetWriter {
public:
    ThreadedMP4AssetWriter(const std::filesystem::path& path, const MP4WriterOptions& options)
        : shared_(std::make_shared<Shared>(path, options)) {}

    ~ThreadedMP4AssetWriter() override {
        {
            std::lock_guard lock(shared_->mutex);
            shared_->stopping = true;
        }
        shared_->wake.notify_all();
        if (!thread_.joinable()) return;
        // The last owner may let go inside a completion on the encoder's own
        // thread, which cannot join itself: it then winds down on its own.
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }

    bool canAddInput(const AssetWriterInputSettings& settings) const override {
        std::lock_guard lock(shared_->mutex);
        return !started_ && shared_->encoder.canAddInput(settings);
    }

    InputId addInput(const AssetWriterInputSettings& settings) override {
        std::lock_guard lock(shared_->mutex);
        if (started_) return -1;
        const InputId id = shared_->encoder.addInput(settings);
        if (id >= 0) {
            // 400 ms of 30 fps video, so a busy machine's stall of a few
            // frames is absorbed rather than dropped (at most 37 MB of 1080p
            // 4:2:0 frames wait); 640 ms of 10 ms audio buffers.
            shared_->limit.push_back(std::holds_alternative<VideoInputSettings>(settings) ? 12
                                                                                          : 64);
            shared_->pending.push_back(0);
            shared_->finished.push_back(false);
            shared_->lastTick.push_back(std::numeric_limits<std::int64_t>::min());
        }
        return id;
    }

    bool startWriting() override {
        std::lock_guard lock(shared_->mutex);
        if (started_) return false;
        started_ = true;
        shared_->converters.resize(shared_->limit.size());
        for (std::size_t i = 0; i < shared_->limit.size(); ++i) {
            const auto id = static_cast<InputId>(i);
            if (!shared_->encoder.isVideo(id)) continue;
            const auto [width, height] = shared_->encoder.videoSize(id);
            shared_->converters[i] = std::make_unique<FrameConverter>(width, height);
            if (!shared_->converters[i]->usable()) {
                shared_->status = AssetWriterStatus::failed;
                shared_->error = AssetWriterError("cannot set up the colour conversion", "FFmpeg",
                                                  AVERROR(ENOMEM));
                return false;
            }
        }
        const bool ok = shared_->encoder.startWriting();
        shared_->refresh();
        if (ok) thread_ = std::thread(&ThreadedMP4AssetWriter::run, shared_);
        return ok;
    }

    void startSession(std::int64_t sourceTimeNs) override {
        std::lock_guard lock(shared_->mutex);
        if (shared_->sessionStartNs) return;
        shared_->sessionStartNs = sourceTimeNs;
        enqueue([sourceTimeNs](MP4Encoder& e) { e.startSession(sourceTimeNs); });
    }

    bool isReadyForMoreMediaData(InputId input) const override {
        std::lock_guard lock(shared_->mutex);
        return shared_->ready(input);
    }

    bool append(InputId input, const SampleBuffer& sample) override {
        // Video frames are converted here, one at a time and in order, with
        // the encoder's lock let go meanwhile.
        std::unique_lock<std::mutex> converting;
        std::unique_lock lock(shared_->mutex);
        const bool video = shared_->encoder.isVideo(input);
        if (video) {
            lock.unlock();
            converting = std::unique_lock(shared_->converting);
            lock.lock();
        }
        if (!shared_->ready(input) || !shared_->sessionStartNs ||
            !shared_->encoder.accepts(input, sample, *shared_->sessionStartNs)) {
            return false;
        }
        if (!video) {
            ++shared_->pending[input];
            enqueue([input, sample](MP4Encoder& e) { e.append(input, sample); }, input);
            return true;
        }
        const std::int64_t pts = *sample.presentationTimeNs();
        const std::int64_t tick = MP4Encoder::videoTick(pts - *shared_->sessionStartNs);
        if (tick <= shared_->lastTick[input]) return false;
        FrameConverter& converter = *shared_->converters[input];
        // Counted as waiting while it is converted, so readiness stays as strict.
        ++shared_->pending[input];
        lock.unlock();
        std::shared_ptr<AVFrame> frame = converter.convert(sample);
        lock.lock();
        --shared_->pending[input];
        // Writing may have ended or been cancelled meanwhile; then the frame is not taken.
        if (!frame || !shared_->ready(input)) return false;
        shared_->lastTick[input] = tick;
        ++shared_->pending[input];
        enqueue([input, frame, pts](MP4Encoder& e) { e.appendFrame(input, frame.get(), pts); },
                input);
        return true;
    }

    void markAsFinished(InputId input) override {
        std::lock_guard lock(shared_->mutex);
        if (input < 0 || static_cast<std::size_t>(input) >= shared_->finished.size() ||
            shared_->finished[input]) {
            return;
        }
        shared_->finished[input] = true;
        enqueue([input](MP4Encoder& e) { e.markAsFinished(input); });
    }

    void endSession(std::int64_t sourceTimeNs) override {
        std::lock_guard lock(shared_->mutex);
        enqueue([sourceTimeNs](MP4Encoder& e) { e.endSession(sourceTimeNs); });
    }

    void finishWriting(std::function<void()> completion) override {
        std::unique_lock lock(shared_->mutex);
        if (!thread_.joinable()) {
            shared_->encoder.finishWriting(nullptr);
            shared_->refresh();
            lock.unlock();
            if (completion) completion();
            return;
        }
        // The completion runs on the encoder's thread once the file is done and
        // the status refreshed, outside the lock.
        enqueue([](MP4Encoder& e) { e.finishWriting(nullptr); }, -1, std::move(completion));
    }

    void cancelWriting() override {
        std::lock_guard lock(shared_->mutex);
        if (shared_->status == AssetWriterStatus::completed ||
            shared_->status == AssetWriterStatus::cancelled)
            return;
        shared_->cancelled = true;
        shared_->status = AssetWriterStatus::cancelled;
        shared_->jobs.clear();
        if (thread_.joinable()) {
            shared_->jobs.push_back({[](MP4Encoder& e) { e.cancelWriting(); }, -1, {}});
            shared_->wake.notify_all();
        } else {
            shared_->encoder.cancelWriting();
        }
    }

    AssetWriterStatus status() const override {
        std::lock_guard lock(shared_->mutex);
        return shared_->status;
    }

    std::optional<AssetWriterError> error() const override {
        std::lock_guard lock(shared_->mutex);
        return shared_->error;
    }

private:
    using Job = std::function<void(MP4Encoder&)>;

    struct Shared {
        Shared(const std::filesystem::path& path, const MP4WriterOptions& options)
            : encoder(path, options) {}

        bool ready(InputId input) const {
            return status == AssetWriterStatus::writing && input >= 0 &&
                   static_cast<std::size_t>(input) < pending.size() && !finished[input] &&
                   pending[input] < limit[input];
        }
        // Copies the encoder's state for readers on other threads; a cancel stays a cancel.
        void refresh() {
            if (!cancelled) status = encoder.status();
            error = encoder.error();
        }

        struct Queued {
            Job job;
            InputId countsFor = -1;
            std::function<void()> then;
        };

        MP4Encoder encoder;
        mutable std::mutex mutex;
        // Held while a video frame is converted (on the appending thread); taken before `mutex`.
        std::mutex converting;
        // One per video input (null for sound), made when writing starts.
        std::vector<std::unique_ptr<FrameConverter>> converters;
        std::condition_variable wake;
        std::deque<Queued> jobs;
        std::vector<int> limit;
        std::vector<int> pending;
        std::vector<bool> finished;
        std::vector<std::int64_t> lastTick;
        std::optional<std::int64_t> sessionStartNs;
        AssetWriterStatus status = AssetWriterStatus::unknown;
        std::optional<AssetWriterError> error;
        bool cancelled = false;
        bool stopping = false;
    };

    // Called with the lock held.
    void enqueue(Job job, InputId countsFor = -1, std::function<void()> then = {}) {
        if (shared_->cancelled) return;
        shared_->jobs.push_back({std::move(job), countsFor, std::move(then)});
        shared_->wake.notify_all();
    }

    static void run(std::shared_ptr<Shared> shared) {
        std::unique_lock lock(shared->mutex);
        for (;;) {
            shared->wake.wait(lock, [&] { return shared->stopping || !shared->jobs.empty(); });
            if (shared->jobs.empty()) return;
            auto next = std::move(shared->jobs.front());
            shared->jobs.pop_front();
            // Once writing has started the encoder is touched only here, and
            // the lock is not held while a frame is encoded.
            lock.unlock();
            next.job(shared->encoder);
            lock.lock();
            if (next.countsFor >= 0) --shared->pending[next.countsFor];
            shared->refresh();
            if (next.then) {
                lock.unlock();
                next.then();
                next = {};
                lock.lock();
            }
        }
    }

    std::shared_ptr<Shared> shared_;
    std::thread thread_;
    bool started_ = false;
};

}  // namespace

std::unique_ptr<AssetWriter> makeMP4AssetWriter(const std::filesystem::path& path,
                                                const MP4WriterOptions& options) {
    // The encoders' statistics and notes would go to standard error; failures
    // reach the caller through status() and error() instead.
    static std::once_flag quiet;
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_ERROR); });
    return std::make_unique<ThreadedMP4AssetWriter>(path, options);
}

}  // namespace tolvane
