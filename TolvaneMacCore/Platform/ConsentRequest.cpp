/*
 * Copies the consent-related parts of an enrollment view into a separate request, and tells
 * whether a game name has anything to show.
 */
#include "TolvaneMacCore/Platform/ConsentRequest.hpp"

#include "HostKit/Text/Unicode.hpp"
#include "TolvaneCore/Enrollment/EnrollmentView.hpp"

namespace tolvane {

ConsentRequest ConsentRequest::from(const EnrollmentView& view) {
    ConsentRequest request;
    for (const auto& document : view.documents) {
        request.documents.push_back(
            Document{document.kind, document.version, document.title, document.url});
    }
    for (const auto& box : view.checkboxes) request.boxes.push_back(Box{box.id, box.text});
    request.durationMinutes = view.durationMinutes;
    request.contextKey = view.consentContextKey();
    return request;
}

// A name of spaces alone gives false; the caller's string is left unchanged.
bool ConsentRequest::shouldShowGame(const std::string& name) {
    return !Unicode::trimmingWhiteSpace(name).empty();
}

}  // namespace tolvane
