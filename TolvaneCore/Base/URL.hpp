#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane {

// An absolute URL, split into its components by a strict parser.
//
// The parser accepts only the generic syntax "scheme:[//authority]path[?query][#fragment]"
// over printable ASCII: any byte outside the characters a URL may carry (space, control
// characters, backslash, quotes, non-ASCII) refuses the whole text, as does a "%" not followed
// by two hex digits. Host names take letters, digits, "-", ".", "_" and "~" only, or a bracketed
// IPv6 literal, so the host we check is always the host the transfer layer connects to.
//
// Components are kept as written (not lower-cased, not percent-decoded); callers that compare
// schemes or hosts lower-case them themselves. Two URLs are equal when their texts are equal.
class URL final {
public:
    // Absent when the text is not an absolute URL under the rules above.
    static std::optional<URL> parse(std::string_view text);

    const std::string& absoluteString() const { return text_; }

    const std::string& scheme() const { return scheme_; }
    // True when the text has "//" after the scheme.
    bool hasAuthority() const { return host_.has_value(); }
    // Present (possibly empty) when the authority holds a userinfo part ("user[:password]@").
    const std::optional<std::string>& user() const { return user_; }
    // Present when the userinfo part holds a ":".
    const std::optional<std::string>& password() const { return password_; }
    // Present (possibly empty) exactly when the URL has an authority; IPv6 literals keep their
    // brackets.
    const std::optional<std::string>& host() const { return host_; }
    // The explicit port, 0 to 65535.
    std::optional<std::int64_t> port() const { return port_; }
    const std::string& path() const { return path_; }
    const std::optional<std::string>& query() const { return query_; }
    const std::optional<std::string>& fragment() const { return fragment_; }

    friend bool operator==(const URL& a, const URL& b) { return a.text_ == b.text_; }

    // Every byte outside A-Z a-z 0-9 "-._~" and outside `kept` as "%" and two
    // upper-case hex digits.
    static std::string percentEncoded(std::string_view text, std::string_view kept = {});
    // Every "%" with two hex digits after it as the byte they name; any other
    // byte, a "%" without two digits too, stays as it is.
    static std::string percentDecoded(std::string_view text);

private:
    URL() = default;

    std::string text_;
    std::string scheme_;
    std::optional<std::string> user_;
    std::optional<std::string> password_;
    std::optional<std::string> host_;
    std::optional<std::int64_t> port_;
    std::string path_;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

}  // namespace tolvane
