/*
 * Builds, tests and stores the demand for a newer recorder version. make() filters the minimum,
 * isSatisfied() compares a candidate with both versions, and encoded() and decode() carry the pair
 * through JSON.
 */
#include "TolvaneMacCore/Update/UpdateRequirement.hpp"

#include "TolvaneCore/Base/RecorderVersion.hpp"
#include "TolvaneCore/Json/JSONValue.hpp"

namespace tolvane {

UpdateRequirement UpdateRequirement::make(std::string rejectedVersion,
                                          std::optional<std::string> minimumVersion) {
    if (minimumVersion && !RecorderVersion::isStable(*minimumVersion)) minimumVersion.reset();
    return {std::move(rejectedVersion), std::move(minimumVersion)};
}

bool UpdateRequirement::isSatisfied(std::string_view version) const {
    // With 1.4.0 rejected and a minimum of 1.6.0, version 1.5.0 fails and 1.6.0 passes, since
    // equal versions are not newer. The rejected version itself fails even without a minimum.
    return RecorderVersion::isNewer(rejectedVersion, version) &&
           RecorderVersion::isStable(version) &&
           (!minimumVersion || !RecorderVersion::isNewer(version, *minimumVersion));
}

std::string UpdateRequirement::encoded() const {
    JSONValue::Object object{{"rejectedVersion", rejectedVersion}};
    if (minimumVersion) object.emplace("minimumVersion", *minimumVersion);
    return JSONValue(std::move(object)).encoded();
}

std::optional<UpdateRequirement> UpdateRequirement::decode(std::string_view json) {
    JSONValue document;
    try {
        document = JSONValue::parse(json);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    const auto rejected = document["rejectedVersion"];
    if (!rejected || !rejected->stringValue()) return std::nullopt;
    // Built directly and not through make(), so a minimum that is not a stable version survives
    // decoding as written.
    UpdateRequirement requirement{*rejected->stringValue(), std::nullopt};
    // A null minimum counts as absent, while a number or another type refuses the whole document.
    if (const auto minimum = document["minimumVersion"]; minimum && !minimum->isNull()) {
        if (!minimum->stringValue()) return std::nullopt;
        requirement.minimumVersion = minimum->stringValue();
    }
    return requirement;
}

}  // namespace tolvane
