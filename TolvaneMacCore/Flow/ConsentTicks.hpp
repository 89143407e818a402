#pragma once

#include <optional>
#include <set>
#include <string>

#include "TolvaneMacCore/Platform/ConsentRequest.hpp"

namespace tolvane {

// The ticked checkboxes, bound to one consent context so that ticks given for
// an older set of documents or boxes never count for a newer one.
struct ConsentTicks {
    std::optional<std::string> contextKey;
    std::set<std::string> ticked;

    // No request: unbound. Same key: keep the ticks whose boxes still exist.
    // Any other request: bound to its key with no ticks.
    void sync(const std::optional<ConsentRequest>& request);
    // Syncs first; an identifier the request does not show is never recorded.
    void set(const std::string& boxId, bool isTicked, const ConsentRequest& request);
    bool allTicked(const ConsentRequest& request) const;

    friend bool operator==(const ConsentTicks&, const ConsentTicks&) = default;
};

}  // namespace tolvane
