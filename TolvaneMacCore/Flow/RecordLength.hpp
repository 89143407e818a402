#pragma once

#include <cstdint>

namespace tolvane {

// The recording length as the consent screen words it: whole minutes when
// the time is an exact number of minutes, else rounded seconds.
struct RecordLength {
    enum class Unit { minutes, seconds };

    Unit unit = Unit::seconds;
    std::int64_t count = 0;

    static RecordLength minutes(std::int64_t count) { return {Unit::minutes, count}; }
    static RecordLength seconds(std::int64_t count) { return {Unit::seconds, count}; }

    static RecordLength from(std::int64_t requiredMs) {
        if (requiredMs > 0 && requiredMs % 60'000 == 0) return minutes(requiredMs / 60'000);
        // Whole seconds, halves away from zero, in integer arithmetic so no
        // value can leave the 64-bit range.
        const std::int64_t whole = requiredMs / 1000;
        const std::int64_t rest = requiredMs % 1000;
        if (rest >= 500) return seconds(whole + 1);
        if (rest <= -500) return seconds(whole - 1);
        return seconds(whole);
    }

    bool isSingular() const { return count == 1; }

    friend bool operator==(const RecordLength&, const RecordLength&) = default;
};

}  // namespace tolvane
