#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::hostkit {

// One short-lived helper program whose standard output is wanted: started directly (no shell)
// with standard input and standard error on the null device, its output collected until it
// ends. A child still running at the limit is sent SIGTERM, then SIGKILL `grace` later; it is
// reaped on every path, so no zombie and no running child outlives the call.
struct ChildOutput final {
    // Whether the child ended by itself within the limit, and what it wrote.
    bool finished = false;
    std::string output;
    // The status the child exited with; none when it did not end by itself or was ended by a
    // signal.
    std::optional<int> exitStatus;

    // Blocks the caller for at most `limit` + 2 × `grace`. A child that cannot be started
    // gives `finished` false and no output.
    static ChildOutput run(const std::filesystem::path& executable,
                           const std::vector<std::string>& arguments,
                           std::chrono::milliseconds limit,
                           std::chrono::milliseconds grace = std::chrono::seconds(1));
};

}  // namespace tolvane::hostkit
