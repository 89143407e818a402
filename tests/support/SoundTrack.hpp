#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::test {

// What a shell command prints on its standard output; empty when it cannot be started.
std::string commandOutput(const std::string& command);

// One audio track of a movie (0 the microphone, 1 the game's own sound) decoded by ffmpeg as
// 48 kHz mono samples in [-1, 1); only its last `tailSeconds` when given.
std::vector<double> decodeAudioTrack(const std::filesystem::path& file, int track,
                                     std::optional<double> tailSeconds = std::nullopt);

// The power of one frequency in `samples` (Goertzel), per sample.
double tonePower(const std::vector<double>& samples, double hz);

}  // namespace tolvane::test
