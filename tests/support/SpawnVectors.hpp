#pragma once

#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace tolvane::test {

// The argument and environment vectors of one posix_spawn call: `program` followed by
// `arguments`, and this process's environment with `overrides` put in place of the variables
// they name (an empty value leaves the variable out).
class SpawnVectors {
public:
    SpawnVectors(const std::string& program, const std::vector<std::string>& arguments,
                 const std::map<std::string, std::string>& overrides = {})
        : arguments_{program} {
        arguments_.insert(arguments_.end(), arguments.begin(), arguments.end());
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            if (overrides.count(entry.substr(0, entry.find('='))) == 0) {
                environment_.push_back(entry);
            }
        }
        for (const auto& [name, value] : overrides) {
            if (!value.empty()) environment_.push_back(name + "=" + value);
        }
        for (auto& argument : arguments_) argv_.push_back(argument.data());
        argv_.push_back(nullptr);
        for (auto& entry : environment_) envp_.push_back(entry.data());
        envp_.push_back(nullptr);
    }
    // The vectors point into the strings held here.
    SpawnVectors(const SpawnVectors&) = delete;
    SpawnVectors& operator=(const SpawnVectors&) = delete;

    char* const* argv() const { return argv_.data(); }
    char* const* envp() const { return envp_.data(); }

private:
    std::vector<std::string> arguments_;
    std::vector<std::string> environment_;
    std::vector<char*> argv_;
    std::vector<char*> envp_;
};

}  // namespace tolvane::test
