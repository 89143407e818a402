#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvane {

// The platform's version demand; it outlives the process (the update model
// stores it as JSON) until a version that satisfies it starts.
struct UpdateRequirement {
    std::string rejectedVersion;
    std::optional<std::string> minimumVersion;

    // Keeps `minimumVersion` only when it is a stable version.
    static UpdateRequirement make(std::string rejectedVersion,
                                  std::optional<std::string> minimumVersion);

    // Newer than the rejected version, stable, and not below the minimum.
    bool isSatisfied(std::string_view version) const;

    // {"rejectedVersion": ..., "minimumVersion": ...}, the minimum left out
    // when absent.
    std::string encoded() const;
    // Requires "rejectedVersion" as a string; a "minimumVersion" that is not
    // a string makes the document unusable. Nothing else is checked.
    static std::optional<UpdateRequirement> decode(std::string_view json);

    friend bool operator==(const UpdateRequirement&, const UpdateRequirement&) = default;
};

}  // namespace tolvane
