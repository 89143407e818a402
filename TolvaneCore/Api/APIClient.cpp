#include "TolvaneCore/Api/APIClient.hpp"

#include <algorithm>
#include <cmath>

#include "HostKit/Dispatch/CancellationError.hpp"
#include "HostKit/Text/ASCII.hpp"
#include "HostKit/Text/CLocaleNumber.hpp"
#include "HostKit/Text/Unicode.hpp"
#include "TolvaneCore/Base/URL.hpp"
#include "TolvaneCore/Enrollment/FlowPolicy.hpp"
#include "TolvaneCore/Transfer/URLTaskRunner.hpp"

namespace tolvane {

namespace {

std::optional<std::string> lowercasedASCII(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return ASCII::lowercased(*text);
}

std::optional<std::int64_t> effectivePort(const URL& url) {
    if (url.port()) return url.port();
    const std::string scheme = ASCII::lowercased(url.scheme());
    if (scheme == "https") return 443;
    if (scheme == "http") return 80;
    return std::nullopt;
}

// Seconds as a millisecond count for the transport, at least 1 ms; a
// non-finite or huge value means "no practical limit" (one day).
std::chrono::milliseconds timeoutMilliseconds(double seconds) {
    constexpr double oneDayMs = 86'400'000.0;
    if (!std::isfinite(seconds))
        return std::chrono::milliseconds(static_cast<std::int64_t>(oneDayMs));
    const double ms = std::clamp(seconds * 1000.0, 1.0, oneDayMs);
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(ms)));
}

}  // namespace

APIClient::APIClient(ServerConfig config, ClientInfo client, URLSession session)
    : config_(std::move(config)),
      client_(std::move(client)),
      session_(session ? std::move(session) : URLSessionFactory::makeEphemeral()) {}

std::string APIClient::origin() const { return config_.origin(); }

bool APIClient::isValidErrorCode(std::string_view code) {
    if (code.empty() || code.size() > 80) return false;
    return std::all_of(code.begin(), code.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '_';
    });
}

bool APIClient::sameEndpoint(const std::string& a, const std::string& b) {
    const auto left = URL::parse(a);
    const auto right = URL::parse(b);
    if (!left || !right) return false;
    // An empty scheme never parses, so both are present here.
    return ASCII::lowercased(left->scheme()) == ASCII::lowercased(right->scheme()) &&
           lowercasedASCII(left->host()) == lowercasedASCII(right->host()) &&
           effectivePort(*left) == effectivePort(*right) && left->path() == right->path();
}

std::optional<std::int64_t> APIClient::retryAfterSeconds(std::string_view value) {
    return CLocaleNumber::integer(Unicode::trimmingSpacesAndTabs(value));
}

APIError APIClient::errorReply(std::string_view body, int status,
                               const std::optional<std::string>& retryAfter) {
    std::optional<JSONValue> details;
    try {
        JSONValue parsed = JSONValue::parse(body);
        if (parsed.kind() == JSONValue::Kind::object) details = std::move(parsed);
    } catch (const JSONParseError&) {
        // Not JSON (an HTML error page, an empty body): no details.
    }
    std::string code = "broker_http_" + std::to_string(status);
    if (details) {
        if (const auto member = (*details)["code"]) {
            if (const auto text = member->stringValue(); text && isValidErrorCode(*text))
                code = *text;
        }
    }
    return APIError(std::move(code), status,
                    retryAfter ? retryAfterSeconds(*retryAfter) : std::nullopt, std::move(details));
}

JSONValue APIClient::successJSON(std::string_view body, int status) {
    try {
        JSONValue parsed = JSONValue::parse(body);
        if (const auto success = parsed["success"]) {
            if (success->boolValue() == true) return parsed;
        }
    } catch (const JSONParseError&) {
        // Hostile or truncated text: refused below like any other bad reply.
    }
    throw APIError("invalid_response", status);
}

APIClient::Reply APIClient::transfer(const Call& call, const std::stop_token& stop) const {
    // 1. Refusals before anything is formed, in this order.
    if (config_.isInvalid) throw APIError("invalid_config");
    if (config_.isDevelopment && (!config_.brokerToken || config_.brokerToken->empty())) {
        throw APIError("development_connection_required");
    }
    const std::string token = Unicode::trimmingWhiteSpace(call.token.value_or(std::string{}));
    if (call.bearer && token.empty()) throw APIError("session_expired", 401);
    throwIfCancelled(stop);

    // 2. The URL: "lang" first, then the call's items.
    const std::string language =
        call.language ? FlowPolicy::apiLanguage(call.language) : client_.language;
    std::string query = "lang=" + URL::percentEncoded(language);
    for (const auto& [name, value] : call.query)
        query += "&" + URL::percentEncoded(name) + "=" + URL::percentEncoded(value);
    const std::string urlText =
        config_.baseURL.absoluteString() + std::string(apiPathPrefix) + call.path + "?" + query;
    if (!URL::parse(urlText)) throw APIError("invalid_config");

    // 3. Headers.
    HttpRequest request;
    request.method = call.method;
    request.url = urlText;
    request.headers.emplace_back("Accept", "application/json");
    request.headers.emplace_back("X-App-Version", client_.appVersion);
    if (call.bearer) request.headers.emplace_back("Authorization", "Bearer " + token);
    if (config_.isDevelopment && config_.brokerToken) {
        request.headers.emplace_back("X-Broker-Token", *config_.brokerToken);
    }
    // A line break inside a token or version would let it add header lines
    // of its own; such a request is refused before anything is sent.
    for (const auto& [name, value] : request.headers) {
        if (!HttpSession::isSafeHeader(name, value)) throw APIError("invalid_request");
    }

    // 4. The body, produced only now that the checks above have passed.
    if (call.body) {
        std::string body = call.body();
        if (static_cast<std::uint64_t>(body.size()) >
            static_cast<std::uint64_t>(std::max<std::int64_t>(0, call.requestLimit))) {
            throw APIError("invalid_request");
        }
        request.headers.emplace_back("Content-Type", "application/json");
        request.headers.emplace_back("Content-Length", std::to_string(body.size()));
        request.body = std::move(body);
    }

    // 5. Transport. The reply limit is enforced while the body streams in:
    // past it the transfer stops and keeps one byte more than the limit.
    const std::uint64_t responseLimit =
        static_cast<std::uint64_t>(std::max<std::int64_t>(0, call.responseLimit));
    request.idleTimeout = timeoutMilliseconds(call.timeoutSeconds);
    request.maxBodyBytes = responseLimit;
    HttpResponse reply = URLTaskRunner::data(session_, request, stop);

    // 6. Accepting the reply.
    if (!reply.url.empty() && !sameEndpoint(reply.url, request.url)) {
        throw APIError("invalid_response", reply.status);
    }
    if (reply.body.size() > responseLimit || !reply.bodyComplete)
        throw APIError("invalid_response", reply.status);
    if (reply.status >= 200 && reply.status <= 299)
        return Reply{std::move(reply.body), reply.status};

    // 7. Every other status, 3xx included, is an error reply.
    throw errorReply(reply.body, reply.status, reply.header("Retry-After"));
}

JSONValue APIClient::api(const std::string& method, const std::string& path,
                         const std::optional<JSONValue::Object>& body,
                         const std::optional<std::string>& token, bool bearer, const Query& query,
                         double timeoutSeconds, const std::stop_token& stop) const {
    Call call;
    call.method = method;
    call.path = path;
    call.token = token;
    call.bearer = bearer;
    call.query = query;
    call.timeoutSeconds = timeoutSeconds;
    if (body) {
        call.body = [object = *body] { return JSONValue(object).encoded(); };
    }
    return send(call, &APIClient::successJSON, stop);
}

}  // namespace tolvane
