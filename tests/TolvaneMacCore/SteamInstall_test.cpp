/*
 * Checks how an install payload becomes a SteamInstall offer. The payload needs the exact kind
 * "steam", an app id held as a decimal string, and at least one step that is a recognised link:
 * the store page of that same app or a key redemption address. Recognised lines are taken out of
 * the steps, and what remains becomes the instructions in their original order. The make helper
 * builds the payload, so a test states just the id, the steps and, if need be, the kind.
 */
#include "TolvaneMacCore/Game/SteamInstall.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace tolvane {
namespace {

const std::string store570 = "https://store.steampowered.com/app/570/";
const std::string redeemA =
    "https://store.steampowered.com/account/registerkey?key=AAAAA-BBBBB-CCCCC";
const std::string redeemB =
    "https://store.steampowered.com/account/registerkey?key=11111-22222-33333-44444-55555";

// The app id is a JSONValue, not a string, so that a test can also pass a number, which must be
// refused.
std::optional<SteamInstall> make(JSONValue appId, std::vector<std::string> steps,
                                 std::string kind = "steam") {
    JSONValue::Array array(steps.begin(), steps.end());
    const UrlPolicy policy("varirode.tolvane.com");
    return SteamInstall::from(InstallPayload{
        kind, JSONValue::Object{{"steamAppId", std::move(appId)}, {"steps", array}}, policy});
}

TEST(SteamInstall, RefusedPayloads) {
    struct Row {
        const char* what;
        std::optional<SteamInstall> result;
    };
    // The rows from id "0" to the 32-bit one use a redemption link, which doesn't depend on the
    // app id. A store page would also fail to match the odd id and hide the real ground for
    // refusal. 4294967296 is one more than 32 bits can hold.
    const std::vector<Row> rows = {
        {"kind in other letter case", make("570", {store570}, "Steam")},
        {"kind with trailing space", make("570", {store570}, "steam ")},
        {"app id as a number", make(570, {store570})},
        {"app id 0", make("0", {redeemA})},
        {"app id with leading zero", make("0570", {redeemA})},
        {"app id with sign", make("+570", {redeemA})},
        {"app id with leading space", make(" 570", {redeemA})},
        {"app id beyond 32 bits", make("4294967296", {redeemA})},
        {"no steps", make("570", {})},
        {"only blank steps", make("570", {"  ", "\n"})},
        {"plain lines only", make("570", {"Open Steam", "Install the game"})},
        {"store page of another app", make("570", {"https://store.steampowered.com/app/571/"})},
    };
    for (const auto& row : rows) EXPECT_EQ(row.result, std::nullopt) << row.what;
    // This overload takes the steps separately. They hold a valid store page, so the missing id
    // alone causes the refusal.
    EXPECT_EQ(SteamInstall::from("steam", JSONValue::Object{{"steps", JSONValue::Array{"x"}}},
                                 {store570}),
              std::nullopt);  // no app id at all
}

TEST(SteamInstall, StorePageAndRedemption) {
    // 4294967295 is the largest 32-bit value and must still pass. Its single step is the store
    // page, which is taken out and leaves no instructions.
    const auto largest = make("4294967295", {"https://store.steampowered.com/app/4294967295/"});
    ASSERT_TRUE(largest);
    EXPECT_TRUE(largest->instructions().empty());

    const auto storeOnly = make("570", {"Open Steam", store570, "Play"});
    ASSERT_TRUE(storeOnly);
    EXPECT_EQ(storeOnly->storeURL().absoluteString(), store570);
    EXPECT_EQ(storeOnly->redemptionURL(), std::nullopt);
    EXPECT_EQ(storeOnly->instructions(), (std::vector<std::string>{"Open Steam", "Play"}));

    // The first redemption line wins; a second different one stays a step;
    // repeats of the first are all removed.
    const auto keyed = make("570", {"Open Steam", redeemA, redeemB, redeemA, store570});
    ASSERT_TRUE(keyed);
    ASSERT_TRUE(keyed->redemptionURL());
    EXPECT_EQ(keyed->redemptionURL()->absoluteString(), redeemA);
    EXPECT_EQ(keyed->instructions(), (std::vector<std::string>{"Open Steam", redeemB}));
}

TEST(SteamInstall, RedemptionLinksThatBreakThePatternAreDropped) {
    const std::string prefix = "https://store.steampowered.com/account/registerkey?key=";
    // A key has three to five groups according to the links accepted above and the two and six
    // refused here. The whole line must match, so one extra blank or query parameter is enough to
    // spoil it.
    const std::vector<std::string> broken = {
        prefix + "AAAAA-BBBBB",                          // two groups
        prefix + "AAAAA-BBBBB-CCCCC-DDDDD-EEEEE-FFFFF",  // six groups
        prefix + "AAAAa-BBBBB-CCCCC",                    // lower-case letter
        " " + prefix + "AAAAA-BBBBB-CCCCC",              // leading space
        prefix + "AAAAA-BBBBB-CCCCC ",                   // trailing space
        "https://store.steampowered.com/account/registerkey?key=AAAAA-BBBBB-CCCCC&x=1",
        "https://store.steampowered.com/account/registerkey?code=AAAAA-BBBBB-CCCCC",
        "http://store.steampowered.com/account/registerkey?key=AAAAA-BBBBB-CCCCC",
        "https://storeXsteampowered.com/account/registerkey?key=AAAAA-BBBBB-CCCCC",  // dot is
                                                                                     // literal
    };
    for (const auto& line : broken) {
        // Not recognised: without the store page line there is no offer at all...
        EXPECT_EQ(make("570", {line}), std::nullopt) << line;
        // ...and with it the line is kept as an ordinary step, never as a link.
        const auto offer = make("570", {line, store570});
        ASSERT_TRUE(offer) << line;
        EXPECT_EQ(offer->redemptionURL(), std::nullopt) << line;
        // The step is kept exactly as given, including a leading or trailing blank.
        EXPECT_EQ(offer->instructions(), std::vector<std::string>{line});
    }
}

TEST(SteamInstall, EqualityAndPrintedForm) {
    EXPECT_EQ(make("570", {"A", "B", store570}), make("570", {"A", "B", store570}));
    // The steps are the same but in another order, which makes the offers unequal.
    EXPECT_NE(make("570", {"A", "B", store570}), make("570", {"B", "A", store570}));
    const auto keyed = make("570", {redeemA});
    ASSERT_TRUE(keyed);
    std::ostringstream printed;
    printed << *keyed;
    // The printed form is just the type name, so the key inside the redemption link doesn't end up
    // in logs or test output.
    EXPECT_EQ(printed.str(), "SteamInstall");
    EXPECT_EQ(keyed->debugDescription(), "SteamInstall");
}

}  // namespace
}  // namespace tolvane
