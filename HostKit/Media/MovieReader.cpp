/*
 * Opens a movie with libavformat, demuxes its packets and gathers facts per track: counts, key
 * frames, start, span and reordering. One entry is made per stream up front, so a stream index
 * also indexes the tracks and the two timing arrays that the packet loop updates. A last loop
 * turns those extremes into start and duration. The fragment count comes from a separate pass over
 * the raw file, after the demuxer is closed.
 */
#include "HostKit/Media/MovieReader.hpp"

#include <algorithm>
#include <fstream>
#include <limits>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace tolvane {

namespace {

constexpr AVRational nsBase{1, 1'000'000'000};

// Counts top-level "moof" boxes, stopping at the first box that runs past the end.
std::int64_t countFragments(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return 0;
    in.seekg(0, std::ios::end);
    const auto size = static_cast<std::uint64_t>(in.tellg());
    std::uint64_t at = 0;
    std::int64_t count = 0;
    while (at + 8 <= size) {
        unsigned char head[16] = {};
        in.seekg(static_cast<std::streamoff>(at));
        if (!in.read(reinterpret_cast<char*>(head), 8)) break;
        std::uint64_t boxSize = (std::uint64_t{head[0]} << 24) | (std::uint64_t{head[1]} << 16) |
                                (std::uint64_t{head[2]} << 8) | head[3];
        // A 32-bit size of 1 means the real size follows as 64 bits, and 0 means the box runs to
        // the end of the file.
        if (boxSize == 1) {
            if (!in.read(reinterpret_cast<char*>(head + 8), 8)) break;
            boxSize = 0;
            for (int i = 8; i < 16; ++i) boxSize = (boxSize << 8) | head[i];
        } else if (boxSize == 0) {
            boxSize = size - at;
        }
        // A size below 8 would not even step over its own header, and 0 would loop forever.
        // Comparing with what is left avoids overflow in at + boxSize.
        if (boxSize < 8 || boxSize > size - at) break;
        if (head[4] == 'm' && head[5] == 'o' && head[6] == 'o' && head[7] == 'f') ++count;
        at += boxSize;
    }
    return count;
}

}  // namespace

std::int64_t MovieInfo::videoTrackCount() const {
    return std::count_if(tracks.begin(), tracks.end(),
                         [](const auto& t) { return t.mediaType == "video"; });
}

std::int64_t MovieInfo::audioTrackCount() const {
    return std::count_if(tracks.begin(), tracks.end(),
                         [](const auto& t) { return t.mediaType == "audio"; });
}

std::optional<MovieInfo> MovieReader::read(const std::filesystem::path& path) {
    AVFormatContext* format = nullptr;
    // A failed open leaves nothing to close; a failure after this point must close the context.
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return std::nullopt;
    if (avformat_find_stream_info(format, nullptr) < 0) {
        avformat_close_input(&format);
        return std::nullopt;
    }
    MovieInfo info;
    const unsigned n = format->nb_streams;
    // The extremes start inverted, so a track without timestamps ends with end < first and keeps
    // its zero start and duration.
    std::vector<std::int64_t> first(n, std::numeric_limits<std::int64_t>::max());
    std::vector<std::int64_t> end(n, std::numeric_limits<std::int64_t>::min());
    for (unsigned i = 0; i < n; ++i) {
        const AVCodecParameters* p = format->streams[i]->codecpar;
        MovieTrackInfo t;
        t.mediaType = p->codec_type == AVMEDIA_TYPE_VIDEO   ? "video"
                      : p->codec_type == AVMEDIA_TYPE_AUDIO ? "audio"
                                                            : "other";
        t.codecName = avcodec_get_name(p->codec_id);
        if (const char* profile = avcodec_profile_name(p->codec_id, p->profile))
            t.profile = profile;
        t.width = p->width;
        t.height = p->height;
        t.channels = p->ch_layout.nb_channels;
        t.sampleRate = p->sample_rate;
        info.tracks.push_back(t);
    }
    AVPacket* packet = av_packet_alloc();
    while (packet != nullptr && av_read_frame(format, packet) >= 0) {
        const auto i = static_cast<unsigned>(packet->stream_index);
        // Some containers reveal streams only while being read; those have no entry here and are
        // skipped.
        if (i < n) {
            const AVRational tb = format->streams[i]->time_base;
            auto& t = info.tracks[i];
            ++t.packetCount;
            if ((packet->flags & AV_PKT_FLAG_KEY) != 0) ++t.keyFrameCount;
            if (packet->pts != AV_NOPTS_VALUE) {
                if (packet->dts != AV_NOPTS_VALUE && packet->pts != packet->dts &&
                    format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
                    t.reordered = true;
                }
                // The end is summed in stream ticks and then rounded once. With a 1/90000 base,
                // pts 3000 and duration 3000 give 33,333,333 and 66,666,667 ns.
                first[i] = std::min(first[i], av_rescale_q(packet->pts, tb, nsBase));
                end[i] = std::max(end[i], av_rescale_q(packet->pts + packet->duration, tb, nsBase));
            }
        }
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    for (unsigned i = 0; i < n; ++i) {
        // The codec parameters can also announce reordering that the timestamps did not show.
        if (format->streams[i]->codecpar->video_delay > 0) info.tracks[i].reordered = true;
        if (end[i] >= first[i] && first[i] != std::numeric_limits<std::int64_t>::max()) {
            info.tracks[i].startNs = first[i];
            info.tracks[i].durationNs = end[i] - first[i];
        }
    }
    // The container's duration is in microseconds, hence the factor of 1000.
    if (format->duration != AV_NOPTS_VALUE) info.durationNs = av_rescale(format->duration, 1000, 1);
    avformat_close_input(&format);
    info.movieFragments = countFragments(path);
    return info;
}

}  // namespace tolvane
