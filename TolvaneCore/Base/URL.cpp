/*
 * Splits an absolute URL by peeling its text from both ends: the scheme from the front, the
 * fragment and query from the back, then the authority, so that what remains is the path. Each
 * component is checked against its own character set before it is stored, and the first broken
 * rule returns absent, so a half-filled URL never leaves parse. Components are copied into strings
 * the URL owns. The percent-coding helpers stand apart from this: parse checks escapes but does
 * not decode them.
 */
#include "TolvaneCore/Base/URL.hpp"

#include <span>

#include "HostKit/Crypto/Hex.hpp"
#include "HostKit/Text/ASCII.hpp"

namespace tolvane {

namespace {

bool isUnreserved(char c) {
    return ASCII::isLetter(c) || ASCII::isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(char c) {
    switch (c) {
        case '!':
        case '$':
        case '&':
        case '\'':
        case '(':
        case ')':
        case '*':
        case '+':
        case ',':
        case ';':
        case '=':
            return true;
        default:
            return false;
    }
}

// Every character is in `allowed` or starts a well-formed percent escape.
template <typename Pred>
bool allEscapedOr(std::string_view text, Pred allowed) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // Both digits must lie inside this component: "%4" at the end of a query fails even if
            // a fragment follows it in the full text.
            if (i + 2 >= text.size() || !Hex::isDigit(text[i + 1]) || !Hex::isDigit(text[i + 2]))
                return false;
            i += 2;
        } else if (!allowed(c)) {
            return false;
        }
    }
    return true;
}

bool isPchar(char c) { return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@'; }

}  // namespace

std::optional<URL> URL::parse(std::string_view text) {
    URL url;
    url.text_ = std::string(text);

    // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
    const auto colon = text.find(':');
    // The colon test comes first, because text[0] may only be read once the text is known to be
    // non-empty.
    if (colon == std::string_view::npos || colon == 0 || !ASCII::isLetter(text[0]))
        return std::nullopt;
    for (std::size_t i = 1; i < colon; ++i) {
        const char c = text[i];
        if (!ASCII::isLetter(c) && !ASCII::isDigit(c) && c != '+' && c != '-' && c != '.')
            return std::nullopt;
    }
    url.scheme_ = std::string(text.substr(0, colon));
    std::string_view rest = text.substr(colon + 1);

    // Fragment and query come off the end first: "#" ends the query, "?" ends the path.
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        const auto fragment = rest.substr(hash + 1);
        if (!allEscapedOr(fragment, [](char c) { return isPchar(c) || c == '/' || c == '?'; })) {
            return std::nullopt;
        }
        url.fragment_ = std::string(fragment);
        rest = rest.substr(0, hash);
    }
    if (const auto question = rest.find('?'); question != std::string_view::npos) {
        const auto query = rest.substr(question + 1);
        if (!allEscapedOr(query, [](char c) { return isPchar(c) || c == '/' || c == '?'; })) {
            return std::nullopt;
        }
        url.query_ = std::string(query);
        rest = rest.substr(0, question);
    }

    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        const auto slash = rest.find('/');
        std::string_view authority = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);

        // At most one "@": it may not appear inside userinfo unescaped.
        if (const auto at = authority.find('@'); at != std::string_view::npos) {
            const auto userinfo = authority.substr(0, at);
            if (!allEscapedOr(userinfo, [](char c) {
                    return isUnreserved(c) || isSubDelim(c) || c == ':';
                })) {
                return std::nullopt;
            }
            // The first colon divides the two, so "u:p:q" gives user "u" and password "p:q".
            // Without a colon the password stays absent, which differs from the empty password of
            // "u:".
            const auto split = userinfo.find(':');
            url.user_ = std::string(userinfo.substr(0, split));
            if (split != std::string_view::npos)
                url.password_ = std::string(userinfo.substr(split + 1));
            authority = authority.substr(at + 1);
            if (authority.find('@') != std::string_view::npos) return std::nullopt;
        }

        std::string_view host;
        std::string_view portText;
        bool hasPort = false;
        if (!authority.empty() && authority.front() == '[') {
            const auto close = authority.find(']');
            // The shortest literal accepted is "[::]", whose closing bracket is at index 3.
            // Brackets need their own branch because the colons inside them would otherwise be
            // taken for the start of a port.
            if (close == std::string_view::npos || close < 3) return std::nullopt;
            host = authority.substr(0, close + 1);
            for (const char c : host.substr(1, host.size() - 2)) {
                if (!Hex::isDigit(c) && c != ':' && c != '.') return std::nullopt;
            }
            const auto after = authority.substr(close + 1);
            if (!after.empty()) {
                if (after.front() != ':') return std::nullopt;
                hasPort = true;
                portText = after.substr(1);
            }
        } else {
            // Splitting at the first colon means that a second one lands in the port text and
            // fails the digit check, as in "host:80:90".
            const auto portColon = authority.find(':');
            host = authority.substr(0, portColon);
            if (portColon != std::string_view::npos) {
                hasPort = true;
                portText = authority.substr(portColon + 1);
            }
            for (const char c : host) {
                // This set is narrower than the general syntax: percent escapes and sub-delimiters
                // are refused in a host, so no decoding is needed to compare one.
                if (!isUnreserved(c)) return std::nullopt;
            }
        }
        if (hasPort) {
            // An empty port ("host:") is refused rather than guessed at.
            if (portText.empty() || portText.size() > 5) return std::nullopt;
            std::int64_t port = 0;
            for (const char c : portText) {
                if (!ASCII::isDigit(c)) return std::nullopt;
                port = port * 10 + (c - '0');
            }
            if (port > 65535) return std::nullopt;
            url.port_ = port;
        }
        url.host_ = std::string(host);
    }

    if (!allEscapedOr(rest, [](char c) { return isPchar(c) || c == '/'; })) return std::nullopt;
    url.path_ = std::string(rest);
    return url;
}

std::string URL::percentEncoded(std::string_view text, std::string_view kept) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // A "%" is not unreserved, so unless it is in kept it becomes "%25", and text that is
        // already encoded gets encoded a second time.
        if (isUnreserved(c) || kept.find(c) != std::string_view::npos) {
            out.push_back(c);
        } else {
            // The unsigned byte gives Hex the raw value even where char is signed, so a UTF-8 "é"
            // becomes "%C3%A9".
            const auto byte = static_cast<std::uint8_t>(c);
            out.push_back('%');
            out += Hex::upper(std::span(&byte, 1));
        }
    }
    return out;
}

std::string URL::percentDecoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Decoding is a single pass whose output is not scanned again: "%2541" becomes "%41", not
        // "A". The result may hold any byte, including zero.
        if (text[i] == '%' && i + 2 < text.size() && Hex::isDigit(text[i + 1]) &&
            Hex::isDigit(text[i + 2])) {
            out.push_back(static_cast<char>(Hex::digitValue(text[i + 1]) * 16 +
                                            Hex::digitValue(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

}  // namespace tolvane
