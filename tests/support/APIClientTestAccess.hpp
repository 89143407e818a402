#pragma once

#include <stop_token>

#include "TolvaneCore/Api/APIClient.hpp"

namespace tolvane {

// Drives the API client's private generic pipeline, so its rules can be
// shown without an endpoint operation around them.
struct APIClientTestAccess {
    using Call = APIClient::Call;

    // `send` with the JSON success check as the decoder.
    static JSONValue send(const APIClient& client, const Call& call, std::stop_token stop = {}) {
        return client.send(call, &APIClient::successJSON, stop);
    }

    static JSONValue api(const APIClient& client, const std::string& method,
                         const std::string& path, const std::optional<JSONValue::Object>& body,
                         const std::optional<std::string>& token, bool bearer,
                         const APIClient::Query& query = {}, std::stop_token stop = {}) {
        return client.api(method, path, body, token, bearer, query,
                          APIClient::defaultTimeoutSeconds, stop);
    }
};

}  // namespace tolvane
