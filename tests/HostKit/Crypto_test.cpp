/*
 * Pins down the digest, text encoding, random, comparison and UUID helpers with known answers,
 * round trips and malformed input. The tests share no state, so they can run in any order. Known
 * answers matter beside the round trips, because an encoder and decoder with the same mistake
 * would still agree with each other. Decoders and the UUID parser report bad text through a result
 * that tests false, not through an exception.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "HostKit/Crypto/Base64.hpp"
#include "HostKit/Crypto/ConstantTime.hpp"
#include "HostKit/Crypto/Hex.hpp"
#include "HostKit/Crypto/SHA256.hpp"
#include "HostKit/Crypto/SecureRandom.hpp"
#include "HostKit/Crypto/UUID.hpp"

namespace tolvane {
namespace {

TEST(SHA256, PublishedVectors) {
    struct Row {
        std::string input;
        const char* hex;
    };
    const std::vector<Row> rows = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1'000'000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& row : rows) {
        // Cut to 20 characters so that a failure in the last row does not print a million of them.
        SCOPED_TRACE(row.input.substr(0, 20));
        EXPECT_EQ(Hex::lower(SHA256::digest(row.input)), row.hex);
        // The same input also goes through the incremental path, so both ways in must give the
        // published digest.
        SHA256 h;
        h.update(row.input);
        EXPECT_EQ(h.finalizeHex(), row.hex);
    }
}

TEST(SHA256, IncrementalMatchesOneShotOverOneMebibyte) {
    std::vector<std::uint8_t> data(1 << 20);
    // Repeatable but varied bytes. The product is taken before the shift: i = 1 gives 2654435761
    // >> 13 = 324027, whose low byte is 187.
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
    const auto expected = SHA256::digest(data);

    // Odd slice sizes cross the 64-byte block boundary at every offset.
    SHA256 h;
    std::size_t offset = 0;
    // Steps run 1, 8, 57, 400, 2801, 3226 and so on. The remainder plus one stays within 1 to
    // 8191, so a step is never zero and the loop must end.
    for (std::size_t step = 1; offset < data.size(); step = step * 7 % 8191 + 1) {
        const auto n = std::min(step, data.size() - offset);
        h.update(std::span(data).subspan(offset, n));
        offset += n;
    }
    EXPECT_EQ(h.finalize(), expected);
}

TEST(SHA256, FinalizeLeavesStateAndCopiesAreIndependent) {
    SHA256 h;
    h.update("a");
    const auto afterA = h.finalize();
    EXPECT_EQ(h.finalize(), afterA);  // twice, same answer

    // Taken while only "a" has been absorbed; the "bc" fed to h afterwards must not reach this
    // copy.
    SHA256 copy = h;
    h.update("bc");
    EXPECT_EQ(h.finalize(), SHA256::digest("abc"));
    EXPECT_EQ(copy.finalize(), SHA256::digest("a"));

    SHA256 moved = std::move(copy);
    moved.update("x");
    EXPECT_EQ(moved.finalize(), SHA256::digest("ax"));
}

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
    // The last row covers the two symbols that are neither letters nor digits: fb ff bf splits
    // into the six-bit values 62, 63, 62, 63, written + / + /.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xfb\xff\xbf", 3), "+/+/"},
    };
    for (const auto& [plain, encoded] : rows) {
        EXPECT_EQ(Base64::encode(plain), encoded);
        const auto decoded = Base64::decode(encoded);
        // Ends the test on a refusal, since the next line reads through the result.
        ASSERT_TRUE(decoded) << encoded;
        EXPECT_EQ(std::string(decoded->begin(), decoded->end()), plain);
    }
}

TEST(Base64, RefusesAnythingButCanonicalText) {
    // Zh== and Zm9= look well formed but carry bits that decoding would drop. After a single byte
    // the low four bits of the second symbol must be zero: h is 33, or 100001, while g is 32, or
    // 100000. Accepting both would give one value several spellings.
    for (const char* bad : {"Zg=", "Z===", "====", "Zm=v", "Zm9v\n", " Zm9v", "Zm9-", "Zm9_",
                            "Zh==", "Zm9=", "Zm8=Zm8=", "Zg==Zg=="}) {
        EXPECT_FALSE(Base64::decode(bad)) << bad;
    }
}

TEST(Base64, RoundTripsEveryByteValueAndLargeInput) {
    std::vector<std::uint8_t> all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(Base64::decode(Base64::encode(all)), all);

    // Past one internal slice (3 MiB in, 4 MiB out) so slice joins are covered.
    std::vector<std::uint8_t> big((3u << 20) + 5);
    // i * 31 alone repeats every 256 bytes; adding i >> 9 changes the pattern every 512 bytes, so
    // a misplaced run is easier to notice.
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<std::uint8_t>(i * 31 + (i >> 9));
    const auto text = Base64::encode(big);
    // Each started group of three bytes becomes four characters: 3145733 bytes make 1048578
    // groups, hence 4194312 characters.
    EXPECT_EQ(text.size(), (big.size() + 2) / 3 * 4);
    EXPECT_EQ(Base64::decode(text), big);
}

TEST(Hex, RoundTripsEveryByteAndRefusesBrokenText) {
    std::vector<std::uint8_t> all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
    const std::string lower = Hex::lower(all);
    EXPECT_EQ(lower.substr(0, 8), "00010203");
    EXPECT_EQ(lower.substr(lower.size() - 4), "feff");
    EXPECT_EQ(Hex::decode(lower), all);
    EXPECT_EQ(Hex::decode(Hex::upper(all)), all);
    EXPECT_EQ(Hex::decode("aB0f"), (std::vector<std::uint8_t>{0xab, 0x0f}));
    // Odd lengths, a letter past f, a 0x prefix and outer spaces are all refused; nothing is
    // trimmed or skipped.
    for (const char* bad : {"a", "abc", "0g", "0x00", " 00", "00 "}) {
        EXPECT_FALSE(Hex::decode(bad)) << bad;
    }
}

TEST(Hex, SixtyFourLowerCaseDigitsOnly) {
    struct Row {
        std::string text;
        bool accepted;
    };
    // Stricter than Hex::decode, which takes either case and other lengths: one digit too few or
    // too many fails here, and so does upper case.
    const std::vector<Row> rows = {
        {std::string(64, '0'), true},        {std::string(32, 'a') + std::string(32, '9'), true},
        {std::string(64, 'A'), false},       {std::string(63, 'a'), false},
        {std::string(65, 'a'), false},       {std::string(63, 'a') + "g", false},
        {std::string(63, 'a') + " ", false}, {"", false},
    };
    for (const Row& row : rows) EXPECT_EQ(Hex::isLowerHex64(row.text), row.accepted) << row.text;
}

TEST(SecureRandom, FillsTheAskedSizeWithFreshBytes) {
    EXPECT_TRUE(SecureRandom::bytes(0).empty());
    const auto a = SecureRandom::bytes(32);
    const auto b = SecureRandom::bytes(32);
    EXPECT_EQ(a.size(), 32u);
    // Two honest random runs of 32 bytes match with a chance of 1 in 2^256, so equality means
    // repeated output.
    EXPECT_NE(a, b);
}

TEST(ConstantTime, ComparesWholeRuns) {
    EXPECT_TRUE(ConstantTime::equals("", ""));
    EXPECT_TRUE(ConstantTime::equals("secret", "secret"));
    EXPECT_FALSE(ConstantTime::equals("secret", "secreT"));
    EXPECT_FALSE(ConstantTime::equals("Secret", "secret"));
    EXPECT_FALSE(ConstantTime::equals("secret", "secret2"));
    // The explicit lengths keep the bytes after the NUL in the comparison; a C string would end at
    // "a" and the two would look equal.
    EXPECT_FALSE(ConstantTime::equals(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
}

TEST(UUID, RandomIsVersionFourInLowerCaseCanonicalForm) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const auto id = UUID::random();
        const auto text = id.string();
        // Must hold before the fixed indexes 14 and 19 are read.
        ASSERT_EQ(text.size(), 36u);
        EXPECT_EQ(text[14], '4') << text;
        // The variant sets the top two bits of this digit to 10, leaving 1000 to 1011, that is 8,
        // 9, a or b.
        EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
        for (std::size_t k = 0; k < text.size(); ++k) {
            if (k == 8 || k == 13 || k == 18 || k == 23) {
                EXPECT_EQ(text[k], '-');
            } else {
                EXPECT_NE(std::string("0123456789abcdef").find(text[k]), std::string::npos) << text;
            }
        }
        EXPECT_EQ(UUID::parse(text), id);
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 64u);
}

TEST(UUID, ParsesOnlyTheCanonicalShape) {
    const auto id = UUID::parse("0FA1B2C3-d4e5-4f60-8a7b-9C8D7E6F5A4B");
    ASSERT_TRUE(id);
    EXPECT_EQ(id->string(), "0fa1b2c3-d4e5-4f60-8a7b-9c8d7e6f5a4b");
    EXPECT_EQ(id->uppercaseString(), "0FA1B2C3-D4E5-4F60-8A7B-9C8D7E6F5A4B");
    // Several of these keep the full 36 characters, with a moved dash, an underscore, a g or a
    // leading space, so checking the length alone would let them through.
    for (const char* bad :
         {"", "0fa1b2c3d4e54f608a7b9c8d7e6f5a4b", "{0fa1b2c3-d4e5-4f60-8a7b-9c8d7e6f5a4b}",
          "0fa1b2c3-d4e5-4f60-8a7b-9c8d7e6f5a4", "0fa1b2c3-d4e5-4f60-8a7b-9c8d7e6f5a4bb",
          "0fa1b2c3-d4e5-4f60-8a7b_9c8d7e6f5a4b", "0fa1b2c-3d4e5-4f60-8a7b-9c8d7e6f5a4b",
          "0fa1b2c3-d4e5-4f60-8a7b-9c8d7e6f5a4g", " 0fa1b2c3-d4e5-4f60-8a7b-9c8d7e6f5a4",
          "urn:uuid:0fa1b2c3-d4e5-4f60-8a7b-9c"}) {
        EXPECT_FALSE(UUID::parse(bad)) << bad;
    }
}

}  // namespace
}  // namespace tolvane
