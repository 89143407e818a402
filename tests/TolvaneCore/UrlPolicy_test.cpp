/*
 * Checks which URLs, hosts and headers a `UrlPolicy` accepts, covering outgoing links, plain-HTTP
 * development hosts, and object-storage uploads. The cases sit in tables: a loop runs the policy
 * on one row at a time and compares the outcome with the row's flag. Link checks answer with an
 * optional URL, whereas the storage checks return nothing and throw `APIError` on refusal, so
 * `refusalOf` turns that throw into a comparable string. Constructor results are tested first,
 * because the later checks depend on the normalised fields.
 */
#include "TolvaneCore/Base/UrlPolicy.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "TolvaneCore/Base/APIError.hpp"

namespace tolvane {
namespace {

using Headers = std::map<std::string, std::string>;

// Hosts are lower-cased but otherwise kept as given: the two CDN spellings end up as duplicates,
// and `bad_host` stays in the list despite its underscore. Nothing here is dropped or reported, so
// code reading `downloadHosts` must cope with both.
TEST(UrlPolicy, NormalisesItsFields) {
    const UrlPolicy policy("API.Example.com", {"CDN.Example.com", "cdn.example.com", "bad_host"},
                           8090, "192.168.1.5");
    EXPECT_EQ(policy.apiHost, "api.example.com");
    EXPECT_EQ(policy.downloadHosts,
              (std::vector<std::string>{"cdn.example.com", "cdn.example.com", "bad_host"}));
    EXPECT_EQ(policy.developmentHTTPHost, "192.168.1.5");
    EXPECT_FALSE(UrlPolicy("a.example", {}, std::nullopt, "8.8.8.8").developmentHTTPHost);
    EXPECT_FALSE(UrlPolicy("a.example", {}, std::nullopt, "localhost").developmentHTTPHost);
}

TEST(UrlPolicy, AllowsLinksByKind) {
    const UrlPolicy production("api.example.com", {"files.example.com"});
    const UrlPolicy loopback("127.0.0.1", {}, 8090);
    const UrlPolicy lan("192.168.1.5", {}, 8090, "192.168.1.5");
    const UrlPolicy loopbackDevHost("127.0.0.1", {}, 8090, "127.0.0.1");

    struct Row {
        const UrlPolicy* policy;
        std::optional<std::string> link;
        LinkKind kind;
        bool allowed;
    };
    // The prefix is 24 characters, so the tail is 2048 - 24 = 2024 and the full link is exactly
    // 2048 long, which is still accepted. The row that appends one more `a` reaches 2049 and is
    // refused, pinning both sides of the limit.
    const std::string longTail(2048 - std::string("https://api.example.com/").size(), 'a');
    const std::vector<Row> rows = {
        {&production, "https://api.example.com/terms", LinkKind::terms, true},
        {&production, "https://API.EXAMPLE.COM/terms", LinkKind::contact, true},
        {&production, "https://files.example.com/t.pdf", LinkKind::terms, true},
        {&production, "https://api.example.com:443/terms", LinkKind::terms, true},
        {&production, "https://api.example.com:8443/terms", LinkKind::terms, false},
        {&production, "https://other.example.com/terms", LinkKind::terms, false},
        {&production, "https://evil.com@api.example.com/", LinkKind::terms, false},
        {&production, "https://api.example.com@evil.com/", LinkKind::terms, false},
        {&production, "https://user@api.example.com/", LinkKind::terms, false},
        {&production, "https://api.example.com/" + longTail, LinkKind::terms, true},
        {&production, "https://api.example.com/" + longTail + "a", LinkKind::terms, false},
        {&production, " https://api.example.com/terms", LinkKind::terms, false},
        {&production, "https://api.example.com/terms ", LinkKind::terms, false},
        {&production, "   ", LinkKind::terms, false},
        {&production, "", LinkKind::terms, false},
        {&production, std::nullopt, LinkKind::terms, false},
        {&production, "https:api.example.com/terms", LinkKind::terms, false},
        {&production, "https:/api.example.com/terms", LinkKind::terms, false},
        {&production, "javascript://api.example.com/%0aalert(1)", LinkKind::terms, false},
        {&production, "http://api.example.com/terms", LinkKind::terms, false},
        {&production, "https://api.example.com/terms", LinkKind::play, false},
        {&production, "https://play.google.com/store/apps/details?id=x", LinkKind::play, true},
        {&production, "https://PLAY.google.com/store", LinkKind::play, true},
        {&production, "https://www.play.google.com/store", LinkKind::play, false},
        {&production, "https://play.google.com/store", LinkKind::appStore, false},
        {&production, "https://testflight.apple.com/join/abc", LinkKind::testFlight, true},
        {&production, "https://apps.apple.com/app/id1", LinkKind::appStore, true},
        {&production, "https://apps.apple.com/app/id1", LinkKind::testFlight, false},
        {&production, "https://apps.apple.com:444/app/id1", LinkKind::appStore, false},
        // Plain HTTP only on the loopback port, only for pages, only to the development host.
        {&loopback, "http://localhost:8090/terms", LinkKind::terms, true},
        {&loopback, "http://127.0.0.1:8090/contact", LinkKind::contact, true},
        {&loopback, "http://localhost:8091/terms", LinkKind::terms, false},
        {&loopback, "http://localhost/terms", LinkKind::terms, false},
        {&loopback, "http://192.168.1.5:8090/terms", LinkKind::terms, false},
        {&loopback, "http://localhost:8090/store", LinkKind::play, false},
        {&loopback, "http://localhost:8090/store", LinkKind::appStore, false},
        {&production, "http://localhost:8090/terms", LinkKind::terms, false},
        {&lan, "http://192.168.1.5:8090/terms", LinkKind::terms, true},
        {&lan, "http://localhost:8090/terms", LinkKind::terms, false},
        {&lan, "http://127.0.0.1:8090/terms", LinkKind::terms, false},
        {&loopbackDevHost, "http://localhost:8090/terms", LinkKind::terms, true},
        {&loopbackDevHost, "http://127.0.0.1:8090/terms", LinkKind::terms, true},
    };
    for (const auto& row : rows) {
        // The trace is cut to 80 characters so that the 2048-character rows stay readable, and a
        // missing link still gets a label.
        SCOPED_TRACE(row.link.value_or("<none>").substr(0, 80));
        const auto url = row.policy->allowed(row.link, row.kind);
        EXPECT_EQ(url.has_value(), row.allowed);
        // `API.EXAMPLE.COM` and `:443` must come back as written: the lower-casing used to compare
        // hosts may not leak into the URL that is returned.
        if (url) {
            EXPECT_EQ(url->absoluteString(), *row.link);  // built from the text as received
        }
    }
}

TEST(UrlPolicy, DevelopmentHostRuleForPlainHTTP) {
    EXPECT_TRUE(UrlPolicy("x").httpHostAllowedForDevelopment("localhost"));
    EXPECT_TRUE(UrlPolicy("x").httpHostAllowedForDevelopment("127.0.0.1"));
    EXPECT_FALSE(UrlPolicy("x").httpHostAllowedForDevelopment("127.0.0.2"));
    const UrlPolicy lan("x", {}, std::nullopt, "10.0.0.2");
    EXPECT_TRUE(lan.httpHostAllowedForDevelopment("10.0.0.2"));
    EXPECT_FALSE(lan.httpHostAllowedForDevelopment("localhost"));
    const UrlPolicy loop("x", {}, std::nullopt, "127.0.0.9");
    EXPECT_TRUE(loop.httpHostAllowedForDevelopment("localhost"));
    EXPECT_FALSE(loop.httpHostAllowedForDevelopment("127.0.0.1"));
}

// The code of the APIError that `f` throws, or "" when it returns.
template <typename F>
std::string refusalOf(F&& f) {
    try {
        f();
    } catch (const APIError& e) {
        // A refusal made by the policy itself has no server answer behind it, so status and
        // details must be empty. Exceptions of other types are not caught here and fail the
        // calling test.
        EXPECT_FALSE(e.httpStatus);
        EXPECT_FALSE(e.details);
        return e.code;
    }
    return "";
}

TEST(UrlPolicy, ValidatesObjectStorageURLsAndHeaders) {
    const char* presigned =
        "https://bucket.s3.eu-west-1.amazonaws.com/key/part-1?X-Amz-Signature=abc&partNumber=1";
    // The mixed-case name here and the lower-case one in the table are both accepted, so header
    // names are compared without regard to case.
    const Headers checksum{{"X-Amz-Checksum-SHA256", "q83vEjRWeJA="}};
    struct Row {
        std::string url;
        Headers headers;
        bool accepted;
    };
    // The host must end in the storage domain after a dot: `evilamazonaws.com` and the bare
    // `amazonaws.com` both fail, as does the domain followed by a further suffix. One header
    // outside the permitted set refuses the whole request, even next to a valid checksum.
    const std::vector<Row> rows = {
        {presigned, {}, true},
        {presigned, checksum, true},
        {presigned, {{"x-amz-checksum-sha256", "v"}, {"Content-Type", "video/mp4"}}, true},
        {"https://bucket.s3.cn-north-1.amazonaws.com.cn/key", {}, true},
        {"https://s3.amazonaws.com:8443/key", {}, true},  // the port is not looked at
        {"https://BUCKET.S3.AMAZONAWS.COM/key", {}, true},
        {presigned, {{"x-amz-checksum-sha256", "v"}, {"Authorization", "x"}}, false},
        {presigned, {{"Host", "evil"}}, false},
        {"http://bucket.s3.eu-west-1.amazonaws.com/key", {}, false},
        {"https://amazonaws.com/key", {}, false},
        {"https://bucket.s3.amazonaws.com.evil.com/key", {}, false},
        {"https://evilamazonaws.com/key", {}, false},
        {"https://bucket.s3.amazonaws.com/key#frag", {}, false},
        {"https://u:p@bucket.s3.amazonaws.com/key", {}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.url);
        const auto url = URL::parse(row.url);
        // The URL has to parse before it is dereferenced. This also shows that a refused row was
        // turned down by the policy and not by the parser.
        ASSERT_TRUE(url);
        EXPECT_EQ(refusalOf([&] { UrlPolicy::validateS3(*url, row.headers); }),
                  row.accepted ? "" : "invalid_response");
    }
}

TEST(UrlPolicy, ValidatesDevelopmentStorage) {
    struct Row {
        std::string url;
        std::string host;
        Headers headers;
        bool accepted;
    };
    const std::vector<Row> rows = {
        {"http://127.0.0.1:9000/bucket/key?sig=1", "127.0.0.1", {{"Content-Type", "x"}}, true},
        {"http://192.168.1.5:9000/k", "192.168.1.5", {}, true},
        {"http://127.0.0.1:9000/k", "127.0.0.2", {}, false},
        {"http://8.8.8.8:9000/k", "8.8.8.8", {}, false},
        {"https://127.0.0.1:9000/k", "127.0.0.1", {}, false},
        {"http://127.0.0.1/k", "127.0.0.1", {}, false},
        {"http://127.0.0.1:80/k", "127.0.0.1", {}, false},
        {"http://127.0.0.1:9000/k#f", "127.0.0.1", {}, false},
        {"http://u@127.0.0.1:9000/k", "127.0.0.1", {}, false},
        {"http://localhost:9000/k", "localhost", {}, false},
        {"http://127.0.0.1:9000/k", "127.0.0.1", {{"Cookie", "a"}}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.url + " host " + row.host);
        const auto url = URL::parse(row.url);
        ASSERT_TRUE(url);
        EXPECT_EQ(
            refusalOf([&] { UrlPolicy::validateDevelopmentStorage(*url, row.headers, row.host); }),
            row.accepted ? "" : "invalid_response");
    }
}

}  // namespace
}  // namespace tolvane
