/*
 * Runs ffmpeg through a shell pipe, turns its raw 16-bit output into doubles and measures single
 * tones in them. The 48 kHz asked of ffmpeg is also the rate tonePower assumes.
 */
#include "tests/support/SoundTrack.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <numbers>

namespace tolvane::test {

std::string commandOutput(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char chunk[65536];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
    ::pclose(pipe);
    return out;
}

std::vector<double> decodeAudioTrack(const std::filesystem::path& file, int track,
                                     std::optional<double> tailSeconds) {
    // An input option, so it has to precede -i: 2.0 gives " -sseof -2.000000", the last two
    // seconds.
    const std::string tail = tailSeconds ? " -sseof -" + std::to_string(*tailSeconds) : "";
    const std::string raw =
        commandOutput("ffmpeg -v error" + tail + " -i '" + file.string() +
                      "' -map 0:a:" + std::to_string(track) + " -ac 1 -ar 48000 -f s16le -");
    // Two bytes make a sample, and an odd last byte is dropped. No output from ffmpeg gives an
    // empty vector.
    std::vector<double> samples(raw.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        std::int16_t v = 0;
        std::memcpy(&v, raw.data() + i * 2, 2);
        samples[i] = v / 32768.0;
    }
    return samples;
}

// The result grows with length: a full-scale 1000 Hz sine gives about 12000 over 48000 samples,
// half that over 24000. Compare equally long stretches. Empty input gives 0.
double tonePower(const std::vector<double>& samples, double hz) {
    const double k = 2 * std::cos(2 * std::numbers::pi * hz / 48'000.0);
    double s1 = 0, s2 = 0;
    for (const double x : samples) {
        const double next = x + k * s1 - s2;
        s2 = s1;
        s1 = next;
    }
    return (s1 * s1 + s2 * s2 - k * s1 * s2) /
           static_cast<double>(std::max<std::size_t>(samples.size(), 1));
}

}  // namespace tolvane::test
