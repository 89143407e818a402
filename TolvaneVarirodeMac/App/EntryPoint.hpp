#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

// The process entry: decides, before any window or service exists, whether
// this process is the permission-status command, the DEV build's headless
// platform self-test, or the application.
struct EntryPoint final {
    EntryPoint() = delete;

    // `argv` is the whole argument vector, the program path first;
    // `bundleId` is the identifier compiled into the executable. Returns the
    // exit status: of the status command, the headless self-test, or the
    // application once its loop ends. SIGTERM and SIGINT must already be
    // blocked (`hostkit::TerminationSignals::block`).
    static int run(const std::vector<std::string>& argv, std::string_view bundleId);

    // "--permissions-status": one JSON line to standard output or, with
    // "--output", atomically to that file (a failed write is ignored).
    static void printPermissionStatus(const std::vector<std::string>& argv,
                                      std::string_view bundleId);
};

}  // namespace tolvane
