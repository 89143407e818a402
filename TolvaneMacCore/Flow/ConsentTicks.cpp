/*
 * Keeps the set of ticks in step with the request on screen. `sync` binds the ticks to the
 * request's key and `set` runs it before each change, while `allTicked` is const and only
 * compares, so a request that was never synced does not pass on old ticks.
 */
#include "TolvaneMacCore/Flow/ConsentTicks.hpp"

#include <algorithm>

namespace tolvane {

void ConsentTicks::sync(const std::optional<ConsentRequest>& request) {
    if (!request) {
        contextKey.reset();
        ticked.clear();
        return;
    }
    if (contextKey && *contextKey == request->contextKey) {
        std::set<std::string> shown;
        for (const auto& box : request->boxes) shown.insert(box.id);
        // The boxes can change under an unchanged key; a tick whose box has gone is dropped and
        // does not return if the box does.
        std::erase_if(ticked, [&](const std::string& id) { return !shown.contains(id); });
        return;
    }
    contextKey = request->contextKey;
    ticked.clear();
}

void ConsentTicks::set(const std::string& boxId, bool isTicked, const ConsentRequest& request) {
    sync(request);
    const bool shown = std::any_of(request.boxes.begin(), request.boxes.end(),
                                   [&](const ConsentRequest::Box& box) { return box.id == boxId; });
    if (!shown) return;
    if (isTicked) {
        ticked.insert(boxId);
    } else {
        ticked.erase(boxId);
    }
}

bool ConsentTicks::allTicked(const ConsentRequest& request) const {
    // A request without boxes has nothing to tick and passes even when unbound, so this test must
    // come before the key check.
    if (request.boxes.empty()) return true;
    if (!contextKey || *contextKey != request.contextKey) return false;
    return std::all_of(request.boxes.begin(), request.boxes.end(),
                       [&](const ConsentRequest::Box& box) { return ticked.contains(box.id); });
}

}  // namespace tolvane
