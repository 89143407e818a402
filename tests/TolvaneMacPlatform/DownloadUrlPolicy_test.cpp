/*
 * Checks which download addresses DownloadUrlPolicy accepts, how it splits an S3 URL into its
 * object key, and when that URL names the game archive of a given digest. validate() takes raw
 * text and depends on the policy's settings, so its table runs four policies against similar
 * addresses. The key and digest checks are static and take a URL that is already parsed.
 */
#include "TolvaneMacPlatform/Game/DownloadUrlPolicy.hpp"

#include <gtest/gtest.h>

namespace tolvane {
namespace {

const std::string storage = "https://bucket.s3.eu-west-1.amazonaws.com/varirode/game.zip";

TEST(DownloadUrlPolicy, AcceptsObjectStorageAndRefusesEverythingElse) {
    const DownloadUrlPolicy release = DownloadUrlPolicy::production();
    const DownloadUrlPolicy dev{true, false, std::nullopt};
    const DownloadUrlPolicy fixture{true, true, 9000};
    // Without a port there is no fixture to reach, so loopback is refused and storage is accepted
    // again.
    const DownloadUrlPolicy restrictedNoPort{true, true, std::nullopt};
    const std::string longPath = "https://bucket.s3.amazonaws.com/";
    struct Row {
        std::string address;
        const DownloadUrlPolicy* policy;
        bool accepted;
    };
    // longPath has 32 characters, so 2016 letters reach the limit of 2048 and 2017 exceed it. An @
    // is refused even in the path, and a bare # counts as a fragment although nothing follows it.
    const std::vector<Row> rows = {
        {storage, &release, true},
        {longPath + std::string(2048 - longPath.size(), 'a'), &release, true},
        {longPath + std::string(2049 - longPath.size(), 'a'), &release, false},
        {"", &release, false},
        {"https://bucket.s3.amazonaws.com/a b", &release, false},
        {"https://bucket.s3.amazonaws.com/a?x=\t", &release, false},
        {"https://bucket.s3.amazonaws.com/caf\xc3\xa9", &release, false},
        {"https://bucket.s3.amazonaws.com:443/k", &release, true},
        {"https://bucket.s3.amazonaws.com:8443/k", &release, false},
        {"HTTPS://Bucket.S3.AmazonAWS.com/K", &release, true},
        {"https://s3.cn-north-1.amazonaws.com.cn/bucket/k", &release, true},
        {"https://s3-eu-west-1.amazonaws.com/bucket/k", &release, true},
        {"https://user:pw@bucket.s3.amazonaws.com/k", &release, false},
        {"https://bucket.s3.amazonaws.com/a@b", &release, false},
        {"https://bucket.s3.amazonaws.com/k#", &release, false},
        {"https://bucket.s3.amazonaws.com/k#top", &release, false},
        {"https://bucket.amazonaws.com/k", &release, false},
        {"https://bucket.s3.amazonaws.com.evil.example/k", &release, false},
        {"ftp://bucket.s3.amazonaws.com/k", &release, false},
        {"http://127.0.0.1:9000/k", &release, false},
        {"http://127.0.0.1:9000/k", &dev, true},
        {"http://127.0.0.1/k", &dev, false},
        {"http://127.0.0.1:1023/k", &dev, false},
        {"http://localhost:9000/k", &dev, true},
        {"http://[::1]:9000/k", &dev, true},
        {"http://10.0.0.1:9000/k", &dev, false},
        {"http://127.0.0.1:9000/k", &fixture, true},
        {"http://127.0.0.1:9001/k", &fixture, false},
        {"http://localhost:9000/k", &fixture, false},
        {"http://[::1]:9000/k", &fixture, false},
        {storage, &fixture, false},
        {"http://127.0.0.1:9000/k", &restrictedNoPort, false},
        {storage, &restrictedNoPort, true},
    };
    for (const Row& row : rows) {
        const auto url = row.policy->validate(row.address);
        EXPECT_EQ(url.has_value(), row.accepted) << row.address;
        if (url) {
            EXPECT_EQ(url->absoluteString(), row.address);  // not lower-cased or re-encoded
        }
    }
}

// An empty list is a valid URL without a key, while nullopt is a refusal.
TEST(DownloadUrlPolicy, ReadsObjectKeys) {
    using Key = std::optional<std::vector<std::string>>;
    // When the host starts with s3, the first path segment is the bucket and is not part of the
    // key. The bucket names ab and Bucket are refused, for being too short and for the capital.
    // Dot segments are refused, not resolved, so /a/../b does not become b; %2E%2E is kept
    // undecoded as an ordinary segment.
    const std::vector<std::pair<std::string, Key>> rows = {
        {"https://s3.eu-west-1.amazonaws.com/bucket/a/b", Key({"a", "b"})},
        {"https://my.bucket.s3-eu-west-1.amazonaws.com/a/b", Key({"a", "b"})},
        {"https://my.bucket.s3.amazonaws.com", Key(std::vector<std::string>{})},
        {"https://my.bucket.s3.amazonaws.com/", std::nullopt},
        {"https://s3.eu-west-1.amazonaws.com", std::nullopt},
        {"https://ab.s3.amazonaws.com/a", std::nullopt},
        {"https://s3.amazonaws.com/Bucket/a", std::nullopt},
        {"https://bucket.s3.amazonaws.com/a//b", std::nullopt},
        {"https://bucket.s3.amazonaws.com/a/./b", std::nullopt},
        {"https://bucket.s3.amazonaws.com/a/../b", std::nullopt},
        {"https://bucket.s3.amazonaws.com/a/%2E%2E/b", Key({"a", "%2E%2E", "b"})},
        {"https://example.com/bucket/a", std::nullopt},
    };
    for (const auto& [address, key] : rows) {
        const auto url = URL::parse(address);
        ASSERT_TRUE(url) << address;
        EXPECT_EQ(DownloadUrlPolicy::s3ObjectKey(*url), key) << address;
    }
}

TEST(DownloadUrlPolicy, MatchesOnlyTheArchiveOfTheDigest) {
    const std::string digest(64, 'a');
    const std::string base = "https://bucket.s3.amazonaws.com/varirode/versions/macos/";
    const auto matches = [&](const std::string& address, const std::string& sha) {
        return DownloadUrlPolicy::matchesGameObject(*URL::parse(address), sha);
    };
    // The query does not take part in the match, so a signed URL still passes, but a slash after
    // .zip or a digest in capitals does not.
    EXPECT_TRUE(matches(base + digest + ".zip", digest));
    EXPECT_TRUE(matches(base + digest + ".zip?X-Amz-Signature=1", digest));
    EXPECT_FALSE(matches(base + digest + ".zip/", digest));
    EXPECT_FALSE(matches(base + digest + ".zip/extra", digest));
    EXPECT_FALSE(matches(base + std::string(64, 'A') + ".zip", digest));
    EXPECT_FALSE(matches("https://example.com/varirode/versions/macos/" + digest + ".zip", digest));
}

}  // namespace
}  // namespace tolvane
