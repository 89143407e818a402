/*
 * Turns JSON delivery objects into a MacGamePackage and checks which of three outcomes follows: a
 * package, no package, or a thrown GameError. The parsing tests start from one valid object and
 * alter it, so a changed outcome can be put down to the alteration. An object of another kind
 * gives no package, while one of the right kind with a bad field throws. The remaining tests hand
 * strings straight to the static helpers for bundle paths and digests.
 */
#include "TolvaneMacPlatform/Game/MacGamePackage.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "TolvaneMacPlatform/Game/GameError.hpp"
#include "tests/TolvaneMacPlatform/GameErrorPrinting.hpp"

namespace tolvane {
namespace {

// Sixty-four lower-case hex characters, the shape the parser accepts. The digest rows further down
// break it with an upper-case A, a lost character and a g.
const std::string digest(64, 'a');

JSONValue::Object validDelivery() {
    return {
        {"kind", "macos_private"},
        {"downloadUrl", "https://bucket.s3.example.com/varirode/versions/macos/" + digest + ".zip"},
        {"sha256", digest},
        {"bytes", std::int64_t{1000}},
        {"unpackedBytes", std::int64_t{5000}},
        {"downloadExpiresAtUnixMs", std::int64_t{1'700'000'000'000}},
        {"executable", "Game.app"},
    };
}

// Accepts every https address; the real policy is tested with its own type.
std::optional<URL> anyHttps(std::string_view text) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    if (text.rfind("https://", 0) != 0) return std::nullopt;
    return URL::parse(text);
}

std::optional<MacGamePackage> parse(const std::optional<JSONValue::Object>& delivery) {
    return MacGamePackage::parse(delivery, anyHttps);
}

TEST(MacGamePackage, ParsesAPrivatePackage) {
    const std::optional<MacGamePackage> package = parse(validDelivery());
    // An assertion that ends the test, since reading through an empty optional below would be
    // undefined.
    ASSERT_TRUE(package.has_value());
    EXPECT_EQ(package->downloadURL.absoluteString(),
              "https://bucket.s3.example.com/varirode/versions/macos/" + digest + ".zip");
    EXPECT_EQ(package->downloadExpiresAtUnixMs, 1'700'000'000'000);
    EXPECT_EQ(package->sha256, digest);
    EXPECT_EQ(package->bytes, 1000);
    EXPECT_EQ(package->unpackedBytes, 5000);
    EXPECT_EQ(package->executable, "Game.app");
    EXPECT_EQ(package->bundleSegments(), std::vector<std::string>{"Game.app"});
}

TEST(MacGamePackage, OtherKindsAreNoPackage) {
    EXPECT_EQ(parse(std::nullopt), std::nullopt);
    EXPECT_EQ(parse(JSONValue::Object{}), std::nullopt);
    // The kind is matched exactly, by type and by case: other text, a number and null all give no
    // package.
    for (const JSONValue& kind :
         {JSONValue("steam"), JSONValue("MACOS_PRIVATE"), JSONValue(1), JSONValue()}) {
        JSONValue::Object delivery = validDelivery();
        delivery["kind"] = kind;
        // With the right kind, a lost "bytes" throws, as the first row of the next test shows.
        // Getting nullopt here proves that the kind is judged before the other fields.
        delivery.erase("bytes");
        EXPECT_EQ(parse(delivery), std::nullopt) << kind.encoded();
    }
    JSONValue::Object noKind = validDelivery();
    noKind.erase("kind");
    EXPECT_EQ(parse(noKind), std::nullopt);
}

// Each row changes one key. The limits are inclusive for sizes: 8'589'934'592 bytes (8 GiB) pass
// and one more does not. Numbers count by value, so 1.0 passes as 1, while 1.5, NaN, true and the
// text "1000" are refused and not converted.
TEST(MacGamePackage, RefusesAnImplausibleDescription) {
    struct Row {
        std::string key;
        std::optional<JSONValue> value;  // none: the key is missing
        bool accepted;
    };
    const std::vector<Row> rows{
        {"bytes", std::nullopt, false},
        {"bytes", JSONValue(std::int64_t{8'589'934'592}), true},
        {"bytes", JSONValue(std::int64_t{8'589'934'593}), false},
        {"bytes", JSONValue(8'589'934'592.0), true},
        {"bytes", JSONValue(0), false},
        {"bytes", JSONValue(-5), false},
        {"bytes", JSONValue(1.5), false},
        {"bytes", JSONValue(1.0), true},
        {"bytes", JSONValue(true), false},
        {"bytes", JSONValue("1000"), false},
        {"bytes", JSONValue(std::numeric_limits<double>::quiet_NaN()), false},
        {"unpackedBytes", JSONValue(std::int64_t{34'359'738'368}), true},
        {"unpackedBytes", JSONValue(std::int64_t{34'359'738'369}), false},
        {"downloadExpiresAtUnixMs", JSONValue(0), false},
        {"downloadExpiresAtUnixMs", JSONValue(std::int64_t{8'999'999'999'999'999}), true},
        {"downloadExpiresAtUnixMs", JSONValue(std::int64_t{9'000'000'000'000'000}), false},
        {"downloadExpiresAtUnixMs", JSONValue(9.5e15), false},
        {"sha256", JSONValue(std::string(63, 'a') + "A"), false},
        {"sha256", JSONValue(std::string(63, 'a')), false},
        {"sha256", JSONValue(std::string(63, 'a') + "g"), false},
        {"sha256", JSONValue(1), false},
        {"downloadUrl", JSONValue("http://bucket.example.com/x.zip"), false},
        {"downloadUrl", std::nullopt, false},
        {"executable", JSONValue("Games/Game.app"), true},
        {"executable", JSONValue("../Game.app"), false},
        {"executable", std::nullopt, false},
    };
    for (const Row& row : rows) {
        // The loop must bind by reference: the address of the element minus the start of the
        // vector gives the row's index. The key alone would not tell the many "bytes" rows apart.
        SCOPED_TRACE(row.key + " in row " + std::to_string(&row - rows.data()));
        JSONValue::Object delivery = validDelivery();
        if (row.value) {
            delivery[row.key] = *row.value;
        } else {
            delivery.erase(row.key);
        }
        if (row.accepted) {
            EXPECT_TRUE(parse(delivery).has_value());
            continue;
        }
        try {
            parse(delivery);
            // Reached when parse returns at all, so an empty optional is a failure here too.
            ADD_FAILURE() << "accepted";
        } catch (const GameError& e) {
            // One code and one message serve every refused row, so the error does not say which
            // key was at fault.
            EXPECT_EQ(e, GameError(GameErrorCode::invalidPackage,
                                   "the game package description is not valid"));
        }
    }
}

// At most one folder may precede the bundle, and that folder may not itself end in .app in either
// case. The bundle needs a lower-case .app after a non-empty name. The length limit lies at 240:
// 236 characters plus ".app" pass, 237 plus ".app" make 241 and fail.
TEST(MacGamePackage, BundlePaths) {
    const std::vector<std::pair<std::string, bool>> rows{
        {"Game.app", true},
        {".app", false},
        {"Games/Game.app", true},
        {"Game.app/Game.app", false},
        {"Game.APP", false},
        {" Game.app", false},
        {".Game.app", false},
        {"Spiel-1_2 Beta.app", true},
        {"Jogo/a\xC3\xA7\xC3\xA3o.app", false},
        {"a/b/c.app", false},
        {"Game.app/", false},
        {"Tools.APP/Game.app", false},
        {"Tools/.app", false},
        {"", false},
        {"/Game.app", false},
        {std::string(236, 'x') + ".app", true},
        {std::string(237, 'x') + ".app", false},
    };
    for (const auto& [path, accepted] : rows)
        EXPECT_EQ(MacGamePackage::isBundlePath(path), accepted) << path;
}

TEST(MacGamePackage, DigestBytes) {
    // Two characters make one byte: 8 + 56 = 64 characters fill 32 bytes, the last at index 31.
    // The values 0xFF and 0xA9 also show that bytes above 0x7F come out unsigned.
    const auto bytes = MacGamePackage::sha256Bytes("00ff10a9" + std::string(56, '0'));
    EXPECT_EQ(bytes[0], 0x00);
    EXPECT_EQ(bytes[1], 0xFF);
    EXPECT_EQ(bytes[2], 0x10);
    EXPECT_EQ(bytes[3], 0xA9);
    EXPECT_EQ(bytes[31], 0x00);
}

}  // namespace
}  // namespace tolvane
