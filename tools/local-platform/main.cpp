#include <httplib.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "LocalPlatform.hpp"

// Loopback stand-in for the varirode platform.
// Usage: local-platform PORT [--stop-on-stdin-eof]
// "0" picks a free port; the chosen port is printed on the first line.
// SIGTERM or SIGINT stops it; handlers that hold a reply give up within 20 ms.
// With --stop-on-stdin-eof it also stops when its standard input closes, so
// a test process that dies without stopping it leaves no server behind.
int main(int argc, char** argv) {
    using namespace tolvane::local_platform;

    // Blocked before any thread starts, so only the waiter below sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);  // a client that hangs up mid-reply is normal here

    const char* portText = argc > 1 ? argv[1] : "0";
    char* end = nullptr;
    const long requested = std::strtol(portText, &end, 10);
    if (end == portText || *end != '\0' || requested < 0 || requested > 65535) {
        std::fprintf(stderr, "local-platform: bad port \"%s\"\n", portText);
        return 2;
    }

    httplib::Server server;
    // Stalled replies each hold a worker; 32 leaves room for tests that run them side by side.
    server.new_task_queue = [] { return new httplib::ThreadPool(32); };
    server.set_keep_alive_timeout(1);
    // A client may send a whole upload (a grant and a PUT for each of dozens
    // of parts) over one connection; the library's default closes it after 5
    // requests.
    server.set_keep_alive_max_count(10'000);
    // One 8 MiB part needs far less, but a release archive of a debug build of the recorder
    // runs to hundreds of MiB.
    server.set_payload_max_length(std::size_t{1} << 30);
    LocalPlatform platform(server);

    registerControlRoutes(platform);
    registerHoldRoutes(platform);
    registerOutageRoutes(platform);
    registerSessionRoutes(platform);
    registerFeedbackRoutes(platform);
    registerUploadRoutes(platform);
    registerDownloadRoutes(platform);
    registerScenarioRoutes(platform);
    registerUpdateRoutes(platform);
    registerGuideRoutes(platform);

    int port = static_cast<int>(requested);
    if (port == 0) {
        port = server.bind_to_any_port("127.0.0.1");
    } else if (!server.bind_to_port("127.0.0.1", port)) {
        port = -1;
    }
    if (port <= 0) {
        std::fprintf(stderr, "local-platform: cannot bind\n");
        return 1;
    }
    {
        std::lock_guard lock(platform.mutex);
        platform.baseURL = "http://127.0.0.1:" + std::to_string(port);
    }

    std::thread waiter([&] {
        int received = 0;
        sigwait(&stopSignals, &received);
        platform.requestStop();
        server.stop();
    });

    if (argc > 2 && std::string(argv[2]) == "--stop-on-stdin-eof") {
        std::thread([] {
            char buffer[256];
            while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
            }
            kill(getpid(), SIGTERM);
        }).detach();
    }

    std::printf("%d\n", port);
    std::fflush(stdout);
    const bool served = server.listen_after_bind();
    if (!platform.stopping())
        kill(getpid(), SIGTERM);  // wake the waiter: it is the only way out of sigwait
    waiter.join();
    return served || platform.stopping() ? 0 : 1;
}
