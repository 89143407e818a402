#include "tests/support/ChildProcess.hpp"

#include <spawn.h>

#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string_view>

extern char** environ;

namespace tolvane::test {

namespace {

constexpr std::string_view flag = "--tolvane-child=";

std::map<std::string, ChildMain>& entries() {
    static std::map<std::string, ChildMain> map;
    return map;
}

}  // namespace

ChildEntry::ChildEntry(const std::string& name, ChildMain main) { entries()[name] = main; }

pid_t startChild(const std::string& name, const std::vector<std::string>& arguments) {
    std::vector<std::string> words{std::filesystem::read_symlink("/proc/self/exe").string(),
                                   std::string(flag) + name};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, words[0].c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        throw std::runtime_error("cannot start child " + name);
    }
    return pid;
}

std::optional<int> runChildIfAsked(int argc, char** argv) {
    if (argc < 2 || std::strncmp(argv[1], flag.data(), flag.size()) != 0) return std::nullopt;
    const std::string name = argv[1] + flag.size();
    const auto found = entries().find(name);
    if (found == entries().end()) {
        std::cerr << "no child entry named " << name << "\n";
        return 125;
    }
    return found->second(std::vector<std::string>(argv + 2, argv + argc));
}

}  // namespace tolvane::test
