#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// Loopback stand-in for the varirode platform. Usage: local-platform PORT
// ("0" picks a free port; the chosen port is printed on the first line).
int main(int argc, char** argv) {
    int port = argc > 1 ? std::atoi(argv[1]) : 0;
    httplib::Server server;
    server.Get("/health", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("{\"success\":true}", "application/json");
    });
    if (port == 0) {
        port = server.bind_to_any_port("127.0.0.1");
    } else if (!server.bind_to_port("127.0.0.1", port)) {
        port = -1;
    }
    if (port <= 0) {
        std::fprintf(stderr, "local-platform: cannot bind\n");
        return 1;
    }
    std::printf("%d\n", port);
    std::fflush(stdout);
    server.listen_after_bind();
    return 0;
}
