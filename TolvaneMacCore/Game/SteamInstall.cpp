/*
 * Decides whether an install payload is a usable Steam offer and splits its step lines into a
 * store page, an optional key-redemption link and the remaining instructions. Both factory
 * overloads end in the one that takes the parts, which gives no value at the first rule that
 * fails. Links are recognised by exact text, so a step that differs from the store address by one
 * character stays an instruction.
 */
#include "TolvaneMacCore/Game/SteamInstall.hpp"

#include <algorithm>
#include <cstdint>
#include <ostream>

namespace tolvane {

namespace {

// Decimal 1 to 4,294,967,295 exactly as written: no sign, blanks or leading
// zeros.
bool isSteamAppId(std::string_view text) {
    // Ten digits is the length of 4,294,967,295, so the 64-bit sum below cannot wrap;
    // 9,999,999,999 passes here and is refused by the range check at the end.
    if (text.empty() || text.size() > 10 || text.front() == '0') return false;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value >= 1 && value <= 0xFFFF'FFFFull;
}

bool isKeyChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A key of three to five groups of five upper-case letters or digits joined
// by "-".
bool isProductKey(std::string_view key) {
    std::size_t groups = 0;
    std::size_t i = 0;
    while (true) {
        // i never exceeds key.size(), so the subtraction cannot wrap. A key ending in "-" leaves 0
        // characters here and is refused.
        if (key.size() - i < 5) return false;
        for (std::size_t k = 0; k < 5; ++k) {
            if (!isKeyChar(key[i + k])) return false;
        }
        i += 5;
        ++groups;
        if (i == key.size()) break;
        if (key[i] != '-') return false;
        ++i;
    }
    return groups >= 3 && groups <= 5;
}

// The whole line must be the store's key-redemption link with a key query.
bool isRedemptionLine(std::string_view line) {
    const std::string prefix =
        "https://" + std::string(SteamInstall::storeHost) + "/account/registerkey?key=";
    // substr stops at the end of a shorter line, which then simply compares unequal.
    if (line.substr(0, prefix.size()) != prefix) return false;
    return isProductKey(line.substr(prefix.size()));
}

}  // namespace

std::optional<SteamInstall> SteamInstall::from(const InstallPayload& payload) {
    return from(payload.kind, payload.rawPayload, payload.steps());
}

std::optional<SteamInstall> SteamInstall::from(std::string_view kind, const JSONValue& rawPayload,
                                               const std::vector<std::string>& steps) {
    if (kind != "steam") return std::nullopt;
    const auto appIdMember = rawPayload["steamAppId"];
    if (!appIdMember || appIdMember->kind() != JSONValue::Kind::string) return std::nullopt;
    const std::string appId = *appIdMember->stringValue();
    if (!isSteamAppId(appId)) return std::nullopt;

    const auto store = URL::parse("https://" + std::string(storeHost) + "/app/" + appId + "/");
    if (!store) return std::nullopt;
    if (steps.empty()) return std::nullopt;

    std::optional<URL> redemption;
    std::optional<std::string> redemptionLine;
    for (const auto& line : steps) {
        if (isRedemptionLine(line)) {
            redemption = URL::parse(line);
            redemptionLine = line;
            // The first matching line wins; exact repeats of it are dropped from the instructions
            // below.
            break;
        }
    }

    const std::string& storeText = store->absoluteString();
    const bool listsStorePage = std::find(steps.begin(), steps.end(), storeText) != steps.end();
    // The steps themselves must name one of the two links; an application id alone is not enough.
    if (!redemption && !listsStorePage) return std::nullopt;

    std::vector<std::string> instructions;
    for (const auto& line : steps) {
        if (redemptionLine && line == *redemptionLine) continue;
        if (line == storeText) continue;
        instructions.push_back(line);
    }
    return SteamInstall(std::move(instructions), *store, std::move(redemption));
}

std::ostream& operator<<(std::ostream& out, const SteamInstall& value) {
    return out << value.description();
}

}  // namespace tolvane
