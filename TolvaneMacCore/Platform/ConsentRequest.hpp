#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "TolvaneCore/Base/URL.hpp"

namespace tolvane {

struct EnrollmentView;

// The consent documents and checkboxes the participant must see and tick,
// taken once from the enrollment view.
struct ConsentRequest {
    struct Document {
        std::string kind;
        std::string version;
        std::string title;
        std::optional<URL> url;
        friend bool operator==(const Document&, const Document&) = default;
    };
    struct Box {
        std::string id;
        std::string text;  // may hold "**" bold markers
        friend bool operator==(const Box&, const Box&) = default;
    };

    std::vector<Document> documents;
    std::vector<Box> boxes;
    std::int64_t durationMinutes = 0;
    // Changes whenever the participation, recording context, any document's
    // kind, version or body hash, or the checkbox revision changes.
    std::string contextKey;

    // Documents and boxes in the view's order, duplicates and empty
    // identifiers passed through.
    static ConsentRequest from(const EnrollmentView& view);

    // The name, trimmed of white space and line breaks, is not empty.
    static bool shouldShowGame(const std::string& name);

    friend bool operator==(const ConsentRequest&, const ConsentRequest&) = default;
};

}  // namespace tolvane
