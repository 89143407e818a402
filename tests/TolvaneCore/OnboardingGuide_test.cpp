/*
 * Checks how an onboarding guide descriptor is read from a participation view and which download
 * addresses a UrlPolicy lets through. Parsing ends in one of three states: absent, invalid with a
 * reason, or valid with a guide. The builders below produce a valid descriptor with chosen members
 * changed, so a row shows just what it breaks. Rules are tried in a fixed order and the first
 * broken one supplies the reason. The later tests call the digest, address and host checks
 * directly.
 */
#include "TolvaneCore/Enrollment/OnboardingGuide.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvane {
namespace {

// Shared by the tests that need no local host. Its own host differs from that of goodURL, which is
// accepted for being a storage host.
const UrlPolicy policy("platform.example.test");
const std::string goodURL =
    "https://guides.s3.eu-west-1.amazonaws.com/onboarding.mp4?X-Amz-Expires=900";
const std::string goodSha = "5feceb66ffc86f38d952786c6d696c79c2dbc239dd4e91b46729d73a27fb57e9";

// A guide object whose members default to valid ones; `overrides` replaces
// or removes ("-" as value) single members, as raw JSON text.
std::string guideText(const std::vector<std::pair<std::string, std::string>>& overrides = {}) {
    // Values are raw JSON, so strings carry their own quotes and an override can switch a member
    // to another type, such as "42" or "null".
    std::vector<std::pair<std::string, std::string>> members = {
        {"downloadUrl", "\"" + goodURL + "\""},
        {"sha256", "\"" + goodSha + "\""},
        {"bytes", "1048576"},
        {"downloadExpiresAtUnixMs", "1766300900000"},
        {"durationSeconds", "240"},
        {"language", "\"pt\""},
    };
    for (const auto& [key, value] : overrides) {
        bool replaced = false;
        for (auto& member : members) {
            if (member.first == key) {
                member.second = value;
                replaced = true;
            }
        }
        // An unknown key is appended, which lets a row add an extra member.
        if (!replaced) members.emplace_back(key, value);
    }
    std::string text = "{";
    for (const auto& [key, value] : members) {
        if (value == "-") continue;
        // Only the opening brace is there before the first written member. Testing the length
        // rather than the position keeps the commas right when the first member is removed: with
        // downloadUrl as "-", sha256 follows the brace directly.
        if (text.size() > 1) text += ",";
        text += "\"" + key + "\":" + value;
    }
    return text + "}";
}

// The kind is passed apart from the view, whose own "kind" text stays "onboarding" whatever the
// argument says.
OnboardingGuide::Parsed parseGuide(const std::string& guide,
                                   const std::optional<std::string>& kind = "onboarding",
                                   const UrlPolicy& with = policy) {
    const JSONValue view = JSONValue::parse(
        R"({"participationId":"p","kind":"onboarding","onboarding":{"guide":)" + guide + "}}");
    return OnboardingGuide::parse(view, kind, with);
}

TEST(OnboardingGuideTest, ValidDescriptorKeepsEveryField) {
    // 1.0 is accepted as the whole number 1, the byte count expected below.
    const auto parsed = parseGuide(guideText({{"bytes", "1.0"}}));
    ASSERT_TRUE(parsed.isValid()) << parsed.reason().value_or("");
    EXPECT_EQ(*parsed.guide(),
              (OnboardingGuide{*URL::parse(goodURL), 1766300900000, goodSha, 1, 240, "pt"}));
    EXPECT_FALSE(parsed.reason());
}

TEST(OnboardingGuideTest, AbsentUnlessAnOnboardingViewCarriesAGuide) {
    const auto viewWith = [](const std::string& onboarding) {
        return JSONValue::parse(R"({"participationId":"p","onboarding":)" + onboarding + "}");
    };
    // A null guide is invalid when the kind is "onboarding", so getting absent here shows that the
    // kind is checked before the guide. The match is exact: "Onboarding" with a capital doesn't
    // count.
    const JSONValue withGuide = viewWith(R"({"guide":null})");
    for (const std::optional<std::string>& kind :
         std::vector<std::optional<std::string>>{std::nullopt, "Onboarding", "regular", ""}) {
        EXPECT_EQ(OnboardingGuide::parse(withGuide, kind, policy),
                  OnboardingGuide::Parsed::absent());
    }
    // A missing guide member means absent, unlike a guide that is null. A view or onboarding
    // member of the wrong shape also counts as absent, not invalid.
    EXPECT_TRUE(OnboardingGuide::parse(viewWith("{}"), "onboarding", policy).isAbsent());
    EXPECT_TRUE(
        OnboardingGuide::parse(viewWith(R"({"status":"open"})"), "onboarding", policy).isAbsent());
    EXPECT_TRUE(OnboardingGuide::parse(viewWith("[]"), "onboarding", policy).isAbsent());
    EXPECT_TRUE(OnboardingGuide::parse(JSONValue::parse("{}"), "onboarding", policy).isAbsent());
    EXPECT_TRUE(OnboardingGuide::parse(JSONValue::parse("[]"), "onboarding", policy).isAbsent());
}

TEST(OnboardingGuideTest, FirstBrokenRuleGivesTheReason) {
    const std::string notObject = "guide is not an object";
    const std::string address = "download address not allowed";
    const std::string sha = "sha256 is not 64 lower-case hex";
    const std::string bytes = "bytes is missing or outside 1...209715200";
    const std::string expiry = "downloadExpiresAtUnixMs is missing";
    const std::string duration = "durationSeconds is missing or outside 1...86400";
    const std::string language = "language is missing or not pt, en or es";
    struct Row {
        std::string guide;
        std::optional<std::string> reason;  // nothing: valid
    };
    std::string upperSha = goodSha;
    // toupper is undefined for negative values, which a plain char may hold, hence the cast to
    // unsigned char.
    for (char& c : upperSha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Rows with two faults fix the order of the rules: a bad address with a bad sha256 reports the
    // address, and zero bytes with language "fr" reports the bytes. Limits are tried on both
    // sides, so 209715200 bytes (200 MiB) and 86400 seconds (one day) pass and one more fails.
    // Unknown members are ignored.
    const std::vector<Row> rows = {
        {"null", notObject},
        {"[]", notObject},
        {"\"guide\"", notObject},
        {"{}", address},
        {guideText(
             {{"downloadUrl", "\"https://guides.example.com/v.mp4\""}, {"sha256", "\"bad\""}}),
         address},
        {guideText({{"downloadUrl", "-"}}), address},
        {guideText({{"downloadUrl", "42"}}), address},
        {guideText({{"sha256", "\"" + upperSha + "\""}}), sha},
        {guideText({{"sha256", "\"" + goodSha.substr(1) + "\""}}), sha},
        {guideText({{"sha256", "\"" + goodSha + "0\""}}), sha},
        {guideText({{"sha256", "-"}}), sha},
        {guideText({{"bytes", "209715200"}}), std::nullopt},
        {guideText({{"bytes", "209715201"}}), bytes},
        {guideText({{"bytes", "0"}}), bytes},
        {guideText({{"bytes", "-1"}}), bytes},
        {guideText({{"bytes", "1.5"}}), bytes},
        {guideText({{"bytes", "\"1\""}}), bytes},
        {guideText({{"bytes", "1e300"}}), bytes},
        {guideText({{"bytes", "0"}, {"language", "\"fr\""}}), bytes},
        {guideText({{"downloadExpiresAtUnixMs", "0"}}), expiry},
        {guideText({{"downloadExpiresAtUnixMs", "1"}}), std::nullopt},  // the past is still valid
        {guideText({{"downloadExpiresAtUnixMs", "true"}}), expiry},
        {guideText({{"durationSeconds", "86400"}}), std::nullopt},
        {guideText({{"durationSeconds", "86401"}}), duration},
        {guideText({{"durationSeconds", "0"}}), duration},
        {guideText({{"durationSeconds", "-"}}), duration},
        {guideText({{"language", "\"en\""}}), std::nullopt},
        {guideText({{"language", "\"es\""}}), std::nullopt},
        {guideText({{"language", "\"PT\""}}), language},
        {guideText({{"language", "\"pt-BR\""}}), language},
        {guideText({{"language", "null"}}), language},
        {guideText({{"extra", "{\"x\":1}"}}), std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.guide);
        const auto parsed = parseGuide(row.guide);
        if (row.reason) {
            // Compares the whole result, so both the invalid state and the exact reason text must
            // match.
            EXPECT_EQ(parsed, OnboardingGuide::Parsed::invalid(*row.reason));
        } else {
            EXPECT_TRUE(parsed.isValid()) << parsed.reason().value_or("");
        }
    }
}

TEST(OnboardingGuideTest, Sha256Form) {
    EXPECT_TRUE(OnboardingGuide::isSha256(goodSha));
    // The check concerns form alone: 64 characters from 0-9 and a-f. The rows below break it by
    // letter case, by a letter past f, by a trailing space and by length.
    EXPECT_TRUE(OnboardingGuide::isSha256(std::string(64, '0')));
    EXPECT_FALSE(OnboardingGuide::isSha256(std::string(64, 'A')));
    EXPECT_FALSE(OnboardingGuide::isSha256(std::string(64, 'g')));
    EXPECT_FALSE(OnboardingGuide::isSha256(std::string(63, 'a') + " "));
    EXPECT_FALSE(OnboardingGuide::isSha256(""));
}

TEST(OnboardingGuideTest, DownloadAddressRule) {
    const UrlPolicy loopback("127.0.0.1", {}, 8090);
    const UrlPolicy loopbackWithHost("127.0.0.1", {}, 8090, "127.0.0.1");
    const UrlPolicy privateHost("192.168.1.20", {}, 8090, "192.168.1.20");
    const std::string longPath = "https://b.s3.amazonaws.com/";
    struct Row {
        std::string address;
        // A reference, so the policies must outlive the rows; they are declared before the table
        // for that reason.
        const UrlPolicy& with;
        bool accepted;
    };
    // Storage hosts need https, on port 443 if one is given, and no user info or fragment. Plain
    // http passes just for the local hosts with an explicit port such as 8080; port 80 or none is
    // refused. The length limit is inclusive: longPath has 27 characters, so 2021 more reach 2048
    // and pass, and 2049 fails.
    const std::vector<Row> rows = {
        {"https://b.s3.amazonaws.com/v.mp4", policy, true},
        {"https://s3.amazonaws.com/b/v.mp4", policy, true},
        {"https://s3-eu-west-1.amazonaws.com/b/v.mp4", policy, true},
        {"https://my.bucket.s3-accelerate.amazonaws.com/v.mp4", policy, true},
        {"https://b.s3.dualstack.us-east-1.amazonaws.com/v.mp4", policy, false},
        {"https://b.s3.cn-north-1.amazonaws.com.cn/v.mp4", policy, true},
        {"https://b.s3.amazonaws.com:443/v.mp4", policy, true},
        {"HTTPS://B.S3.AMAZONAWS.COM/v.mp4", policy, true},
        {"https://b.s3.amazonaws.com:8443/v.mp4", policy, false},
        {"https://b.s3.amazonaws.com/v.mp4#t=1", policy, false},
        {"https://b.s3.amazonaws.com/v.mp4?a=@b", policy, false},
        {"https://b.s3.amazonaws.com/v .mp4", policy, false},
        {"https://u:p@b.s3.amazonaws.com/v.mp4", policy, false},
        {"https://b.s3.amazonaws.com/v\xC3\xA9.mp4", policy, false},
        {"https:/b.s3.amazonaws.com/v.mp4", policy, false},
        {"https:b.s3.amazonaws.com/v.mp4", policy, false},
        {"https://amazonaws.com/v.mp4", policy, false},
        {"https://b.s3.amazonaws.com.evil.example/v.mp4", policy, false},
        {"https://b.storage.googleapis.com/v.mp4", policy, false},
        {"https://b.s3.eu.west.amazonaws.com/v.mp4", policy, false},  // a variant never holds a dot
        {"https://-b.s3.amazonaws.com/v.mp4", policy, false},
        {"ftp://b.s3.amazonaws.com/v.mp4", policy, false},
        {"", policy, false},
        {"http://127.0.0.1:8080/guide.mp4", loopback, true},
        {"http://localhost:8080/guide.mp4", loopback, true},
        {"http://127.0.0.1:8080/guide.mp4", loopbackWithHost, true},
        {"http://127.0.0.1:8080/guide.mp4", policy, false},
        {"http://127.0.0.1:80/guide.mp4", loopback, false},
        {"http://127.0.0.1/guide.mp4", loopback, false},
        {"http://192.168.1.20:8080/guide.mp4", privateHost, true},
        {"http://192.168.1.21:8080/guide.mp4", privateHost, false},
        {"http://b.s3.amazonaws.com:8080/v.mp4", loopback, false},
        {longPath + std::string(2048 - longPath.size(), 'a'), policy, true},
        {longPath + std::string(2049 - longPath.size(), 'a'), policy, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.address.substr(0, 100));
        const auto url = row.with.allowedGuideDownload(row.address);
        EXPECT_EQ(url.has_value(), row.accepted);
        // The address comes back as the platform sent it.
        if (url) {
            EXPECT_EQ(url->absoluteString(), row.address);
        }
    }
    // No address at all is refused like a bad one.
    EXPECT_FALSE(policy.allowedGuideDownload(std::nullopt));
}

TEST(OnboardingGuideTest, S3HostNames) {
    // The s3 label must stand as a label of its own, so "s3amazonaws.com" fails, and so does a
    // trailing dot. The 3000-character hosts show that this check sets no such length limit and
    // still gives an answer when a long name nearly matches.
    const std::vector<std::pair<std::string, bool>> rows = {
        {"s3.amazonaws.com", true},
        {"s3.amazonaws.com.cn", true},
        {"s3-external-1.amazonaws.com", true},
        {"bucket.s3.amazonaws.com", true},
        {"bucket.s3-accelerate.amazonaws.com", true},
        {"bucket.s3.eu-central-1.amazonaws.com", true},
        {"s3amazonaws.com", false},
        {"bucket.amazonaws.com", false},
        {"ec2.amazonaws.com", false},
        {"bucket.s3.amazonaws.com.", false},
        {std::string(3000, 'a') + ".s3.amazonaws.com", true},
        {std::string(3000, 'a') + "x3.amazonaws.com", false},
    };
    for (const auto& [host, expected] : rows) {
        SCOPED_TRACE(host.substr(0, 60));
        EXPECT_EQ(UrlPolicy::isS3Host(host), expected);
    }
}

}  // namespace
}  // namespace tolvane
