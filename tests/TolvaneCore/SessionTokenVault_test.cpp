// Moving a token left in the enrollment record into the vault, and the
// token's printed form.

#include "TolvaneCore/Enrollment/SessionTokenVault.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "TolvaneCore/Enrollment/EnrollmentStore.hpp"
#include "TolvaneCore/Enrollment/RedeemResult.hpp"
#include "tests/support/MemoryVault.hpp"
#include "tests/support/Sandbox.hpp"

namespace tolvane {
namespace {

using test::MemoryVault;

// The store and the expected tokens share this origin: a token moved out of the record carries the
// origin its store was opened for, so the `migrated` row compares equal only if that value is
// passed on.
const std::string origin = "http://127.0.0.1:8090";

// Each row sets up a record and a vault, runs migrateLegacyToken once, then checks both sides. The
// vault's outcome varies from row to row, while the record must come out without a token in all of
// them, even when the save fails.
TEST(SessionTokenVaultTest, MigrationMovesTheTokenAndAlwaysRemovesItFromTheRecord) {
    struct Row {
        const char* name;
        std::optional<std::string> recordToken;  // nothing: no record at all
        bool hasRecord;
        // What the vault holds before the migration; `after` is what it must hold afterwards.
        std::optional<StoredSessionToken> held;
        bool failSave;
        std::optional<StoredSessionToken> after;
        // How often the vault may be read. With no record, no token or an empty token the answer
        // is 0, so the migration has to decide from the record before it touches the vault.
        int loads;
    };
    // Built from what saveRedeemed puts in the record below: participation p-1, token "legacy" and
    // 7'000. A held token of p-1 wins over the legacy one, a held token of p-2 is replaced by it.
    const StoredSessionToken migrated{"p-1", "legacy", 7'000, origin};
    const StoredSessionToken samePart{"p-1", "vaulted", 0, origin};
    const StoredSessionToken otherPart{"p-2", "vaulted", 0, origin};
    const std::vector<Row> rows = {
        {"no record", std::nullopt, false, std::nullopt, false, std::nullopt, 0},
        {"record without token", std::nullopt, true, std::nullopt, false, std::nullopt, 0},
        {"empty token", "", true, std::nullopt, false, std::nullopt, 0},
        {"empty vault", "legacy", true, std::nullopt, false, migrated, 1},
        {"vault holds this participation", "legacy", true, samePart, false, samePart, 1},
        {"vault holds another participation", "legacy", true, otherPart, false, migrated, 1},
        {"vault cannot save", "legacy", true, std::nullopt, true, std::nullopt, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::Sandbox sandbox;
        EnrollmentStore store(sandbox.path(), origin);
        if (row.hasRecord) {
            store.saveRedeemed(RedeemResult{"legacy", 7'000, "p-1",
                                            JSONValue::parse(R"({"participationId":"p-1"})")});
            // saveRedeemed stores "legacy" for each row, so the row's own value, which may be
            // nothing or an empty string, is put over it here.
            store.update([&](Enrollment& record) { record.sessionToken = row.recordToken; });
        }
        // Read after the update, so that it differs from the expected record in the token alone.
        const std::optional<Enrollment> before = store.load();
        MemoryVault vault;
        vault.stored = row.held;
        vault.failSave = row.failSave;
        vault.migrateLegacyToken(store);
        EXPECT_EQ(vault.stored, row.after);
        EXPECT_EQ(vault.loads, row.loads);
        const std::optional<Enrollment> record = store.load();
        EXPECT_EQ(record.has_value(), row.hasRecord);
        if (record) {
            // Holds for the row whose vault cannot save too: the token is then in neither place.
            EXPECT_FALSE(record->sessionToken);
            Enrollment expected = *before;
            expected.sessionToken.reset();
            EXPECT_EQ(*record, expected) << "nothing else of the record changes";
        }
    }
}

TEST(SessionTokenVaultTest, ThePrintedFormShowsTheParticipationOnly) {
    const StoredSessionToken token{"p-7", "secret-token-value", 123'456, "http://origin.example:1"};
    std::ostringstream printed;
    printed << token;
    EXPECT_EQ(printed.str(), "StoredSessionToken(participationId: p-7)");
    // GoogleTest prints a value through its stream operator when there is one, so this is the text
    // a failed comparison would put in a log. The digits are searched for as 123456, without the
    // separator of the literal.
    const std::string gtest = ::testing::PrintToString(token);
    for (const char* hidden : {"secret-token-value", "123456", "origin.example"}) {
        EXPECT_EQ(gtest.find(hidden), std::string::npos) << hidden;
    }
}

}  // namespace
}  // namespace tolvane
