/*
 * Writes one service file per activatable name and a bus configuration into the sandbox folder,
 * then starts dbus-daemon on them. The id the daemon prints lands in pid_, which running() tests
 * and the destructor signals. A daemon that does not start raises no exception here, so a caller
 * has to ask running().
 */
#include "tests/support/PrivateSystemBus.hpp"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace tolvane::test {

PrivateSystemBus::PrivateSystemBus(const std::map<std::string, std::string>& activatable) {
    address_ = "unix:path=" + (folder_ / "system_bus_socket").string();
    const std::filesystem::path services = folder_ / "services";
    std::filesystem::create_directories(services);
    for (const auto& [name, command] : activatable) {
        std::ofstream(services / (name + ".service"))
            << "[D-BUS Service]\nName=" << name << "\nExec=" << command << "\n";
    }
    const std::filesystem::path config = folder_ / "system-bus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus "
                             "Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/"
                             "busconfig.dtd\">\n"
                             "<busconfig>\n"
                             "  <type>system</type>\n"
                          << "  <listen>" << address_ << "</listen>\n"
                          << "  <servicedir>" << services.string() << "</servicedir>\n"
                          << "  <auth>EXTERNAL</auth>\n"
                             "  <policy context=\"default\">\n"
                             "    <allow user=\"*\"/>\n"
                             "    <allow own=\"*\"/>\n"
                             "    <allow send_destination=\"*\"/>\n"
                             "    <allow receive_sender=\"*\"/>\n"
                             "  </policy>\n"
                             "</busconfig>\n";
    // --fork returns once the bus listens, so nothing has to be waited for after it.
    const std::string command =
        "dbus-daemon --config-file='" + config.string() + "' --fork --print-pid=1";
    FILE* out = ::popen(command.c_str(), "r");
    if (out == nullptr) return;
    char line[64] = {};
    // pid_ keeps its -1 when nothing was printed; a line such as "4711\n" gives 4711, since atoi
    // stops at the newline.
    if (std::fgets(line, sizeof line, out) != nullptr) pid_ = std::atoi(line);
    ::pclose(out);
}

PrivateSystemBus::~PrivateSystemBus() {
    // Without the guard, -1 would signal every process this user may signal. The daemon has forked
    // away and is no child of the test, so there is no waitpid. folder_ is removed after this
    // body.
    if (pid_ > 0) ::kill(pid_, SIGTERM);
}

}  // namespace tolvane::test
