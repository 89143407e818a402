/*
 * Names the exclusive operations and converts them to and from text. The switch in rawValue()
 * serves both directions, as fromRawValue() compares its names one by one; a new operation
 * therefore needs a place in the enum, in allCases with its size, and in the switch.
 */
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane {

// The recorder session's exclusive server operations; at most one runs at a time.
enum class RecorderOperation { redeeming, consenting, confirmingInstall, refreshing, sending };

struct RecorderOperations final {
    RecorderOperations() = delete;

    static constexpr std::array<RecorderOperation, 5> allCases = {
        RecorderOperation::redeeming, RecorderOperation::consenting,
        RecorderOperation::confirmingInstall, RecorderOperation::refreshing,
        RecorderOperation::sending};

    // The case name.
    static std::string_view rawValue(RecorderOperation operation) {
        switch (operation) {
            case RecorderOperation::redeeming:
                return "redeeming";
            case RecorderOperation::consenting:
                return "consenting";
            case RecorderOperation::confirmingInstall:
                return "confirmingInstall";
            case RecorderOperation::refreshing:
                return "refreshing";
            case RecorderOperation::sending:
                return "sending";
        }
        // Reached only by a value that is none of the enumerators, for instance from a cast.
        return {};
    }

    // Exact, case-sensitive; nothing for any other text.
    static std::optional<RecorderOperation> fromRawValue(std::string_view text) {
        // No listed name is empty, so an empty text finds nothing, and neither does "Sending".
        for (RecorderOperation operation : allCases) {
            if (rawValue(operation) == text) return operation;
        }
        return std::nullopt;
    }
};

}  // namespace tolvane
