#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolvane {

// A message for the participant: a localisation key, the values of its
// placeholders in order, and cleaned server text to show with it.
struct UserMessage final {
    explicit UserMessage(std::string key, std::vector<std::string> arguments = {},
                         std::optional<std::string> serverText = std::nullopt)
        : key(std::move(key)), arguments(std::move(arguments)), serverText(std::move(serverText)) {}

    friend bool operator==(const UserMessage&, const UserMessage&) = default;

    std::string key;
    std::vector<std::string> arguments;
    std::optional<std::string> serverText;
};

}  // namespace tolvane
