/*
 * Checks that a participant's enrollment survives on disk as a single JSON record, and that
 * damaged records or those of another server read as nothing. Each store test starts with its own
 * sandbox folder and a store bound to one origin. Saving stamps the origin on the written copy;
 * the tests then load the record or read its raw bytes. The mutators change a stored record and do
 * nothing without one. Instances on one folder share its file, so a second instance plays another
 * server, no fixed server or another thread. The last test covers the install identifier, which
 * has its own file.
 */
#include "TolvaneCore/Enrollment/EnrollmentStore.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "HostKit/Crypto/UUID.hpp"
#include "TolvaneCore/Enrollment/InstallID.hpp"
#include "tests/support/Sandbox.hpp"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

const UrlPolicy policy("platform.example.test");
const std::string origin = "https://platform.example.test:443";
// 64 lower-case hex digits. It must contain letters, because a test below turns it to upper case
// and expects that form to be refused.
const std::string guideSha = "5feceb66ffc86f38d952786c6d696c79c2dbc239dd4e91b46729d73a27fb57e9";

std::string fixtureText(const std::string& name) {
    return test::Sandbox::read(std::string(TOLVANE_FIXTURES_DIR) + "/enrollment/" + name);
}

// The members are raw JSON text without outer braces. The comma is added only when there are some,
// since a trailing comma would not parse.
JSONValue viewJSON(const std::string& members) {
    return JSONValue::parse(R"({"participationId":"p-1")" + (members.empty() ? "" : "," + members) +
                            "}");
}

// The participation goes into both the result and its view, so the two agree. The expiry is a
// fixed number that the concurrency test counts up from.
RedeemResult redeemed(const std::string& token, const std::string& participation = "p-1",
                      const std::string& members = "") {
    return RedeemResult{token, 1766400000000, participation,
                        JSONValue::parse(R"({"participationId":")" + participation + "\"" +
                                         (members.empty() ? "" : "," + members) + "}")};
}

// The mask removes the file type bits, so the result can be compared with 0600 directly. If stat
// fails, the zeroed struct gives mode 0 and the failure is recorded with the path.
int modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    return static_cast<int>(info.st_mode & 07777);
}

std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // A directory iterator promises no order, so the names are sorted to allow an exact
    // comparison. Hidden names are listed too, which makes a leftover temporary folder visible.
    std::sort(names.begin(), names.end());
    return names;
}

// Members are initialised in the order they are declared, and each uses the one before it, so the
// order must stay. Creating the store does not create its folder; the first write does.
class EnrollmentStoreTest : public ::testing::Test {
protected:
    test::Sandbox sandbox;
    fs::path folder = sandbox / "Enrollment";
    EnrollmentStore store{folder, origin};
};

TEST_F(EnrollmentStoreTest, RedeemRoundTripsThroughAPrivateFile) {
    const Enrollment saved = store.saveRedeemed(redeemed("tok-secret"));
    EXPECT_EQ(saved.sessionToken, "tok-secret");
    EXPECT_FALSE(saved.origin);  // the stamp goes on the written copy only

    const auto loaded = store.load();
    ASSERT_TRUE(loaded);
    Enrollment expected = saved;
    // Setting the one expected difference lets the next line compare the whole record instead of
    // chosen members.
    expected.origin = origin;
    EXPECT_EQ(*loaded, expected);

    // The file holds a bearer token: owner-only file in an owner-only folder
    // that backups skip.
    EXPECT_EQ(modeOf(store.filePath()), 0600);
    EXPECT_EQ(modeOf(folder), 0700);
    EXPECT_TRUE(fs::exists(folder / "CACHEDIR.TAG"));
    // The exact list also proves that the write left no temporary folder behind.
    EXPECT_EQ(namesIn(folder), (std::vector<std::string>{"CACHEDIR.TAG", "enrollment.json"}));

    // Compact JSON with sorted keys.
    const std::string bytes = test::Sandbox::read(store.filePath());
    // Encoding the loaded record again gives the same bytes, so reading and writing lose nothing.
    EXPECT_EQ(bytes, loaded->toJSON().encoded());
    EXPECT_EQ(bytes.find('\n'), std::string::npos);
}

TEST_F(EnrollmentStoreTest, ExistingFolderLosesGroupAndOtherAccess) {
    fs::create_directories(folder);
    // The mode is set with chmod because the mode of a newly created folder depends on the umask
    // of the process.
    chmod(folder.c_str(), 0755);
    store.saveRedeemed(redeemed("tok"));
    EXPECT_EQ(modeOf(folder), 0700);
    EXPECT_EQ(modeOf(store.filePath()), 0600);
}

TEST_F(EnrollmentStoreTest, OriginBindsRecordsToOneServer) {
    // A store without an origin reads records of any origin and writes none, while a store with an
    // origin needs an exact partner. The test passes one file back and forth between both sorts.
    EnrollmentStore anyServer(folder, std::nullopt);
    anyServer.saveRedeemed(redeemed("tok"));
    EXPECT_TRUE(anyServer.load());
    EXPECT_FALSE(store.load());  // written without an origin

    store.saveRedeemed(redeemed("tok-2"));
    EXPECT_TRUE(anyServer.load());
    // The file now carries the origin of the first store, so a store for another host on the same
    // folder sees nothing.
    EXPECT_FALSE(EnrollmentStore(folder, "https://other.example.test:443").load());
}

TEST_F(EnrollmentStoreTest, DamagedOrForeignFilesLoadAsNothingAndStayOnDisk) {
    // Each row is a complete file that must not load. A blank participation counts as missing, and
    // a single member of the wrong kind, such as introSeen as text, refuses the whole record:
    // there is no partial load.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"other schema", fixtureText("record-v2.json")},
        {"view not an object", fixtureText("record-view-array.json")},
        {"truncated", fixtureText("record-truncated.json")},
        {"empty", ""},
        {"not JSON", "\xFF\xFE garbage"},
        {"blank id", R"({"schemaVersion":1,"participationId":" ","view":{}})"},
        {"wrong kind", R"({"schemaVersion":1,"participationId":"p","view":{},"introSeen":"yes"})"},
        {"huge", std::string(5 * 1024 * 1024, ' ') + "{}"},
    };
    // This store does not check the origin, so an empty load from it comes from the content of the
    // file and not from a missing stamp.
    EnrollmentStore anyServer(folder, std::nullopt);
    for (const auto& [name, bytes] : rows) {
        SCOPED_TRACE(name);
        sandbox.write("Enrollment/enrollment.json", bytes);
        sandbox.write("Enrollment/notes.txt", "participant's own file");
        EXPECT_FALSE(anyServer.load());
        EXPECT_FALSE(store.load());
        // Loading is read-only: a file that cannot be used is neither repaired nor removed, and it
        // stays until a write replaces it.
        EXPECT_EQ(test::Sandbox::read(store.filePath()), bytes);
        EXPECT_EQ(test::Sandbox::read(folder / "notes.txt"), "participant's own file");
        // A new redeem replaces only the record.
        store.saveRedeemed(redeemed("tok"));
        EXPECT_TRUE(store.load());
        EXPECT_EQ(test::Sandbox::read(folder / "notes.txt"), "participant's own file");
    }

    // A link in place of the record is not followed.
    sandbox.write("elsewhere.json", test::Sandbox::read(store.filePath()));
    // The record has to go first, since a link cannot be created over an existing file. Its target
    // is a copy of a record that just loaded, so an empty result can come only from the link.
    fs::remove(store.filePath());
    fs::create_symlink(sandbox / "elsewhere.json", store.filePath());
    EXPECT_FALSE(store.load());
}

TEST_F(EnrollmentStoreTest, FailedWriteKeepsTheEarlierRecord) {
    store.saveRedeemed(redeemed("tok-1"));
    const std::string before = test::Sandbox::read(store.filePath());

    // A record bigger than the file size limit fails part-way through the
    // write, as a full disk would.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    // Exceeding the file size limit raises SIGXFSZ, which ends the process by default. With the
    // signal ignored, the write fails with an error instead, and the store can report it.
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    // Only the soft limit is lowered. The hard limit stays as it was, because an ordinary process
    // could not raise it again afterwards.
    rlimit small = saved;
    small.rlim_cur = 16 * 1024;
    setrlimit(RLIMIT_FSIZE, &small);
    // 64 KiB of text against a limit of 16 KiB makes the write fail after it has begun.
    const std::string big(64 * 1024, 'x');
    // The view belongs to the stored participation, so the call gets as far as writing. EXPECT is
    // used here because the limit and the signal handler must be restored even if this check
    // fails; they apply to the whole process and would affect later tests.
    EXPECT_THROW(store.saveView(viewJSON(R"("codeName":")" + big + "\"")), std::system_error);
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_EQ(test::Sandbox::read(store.filePath()), before);
    // The failed attempt also removes its own temporary folder.
    EXPECT_EQ(namesIn(folder), (std::vector<std::string>{"CACHEDIR.TAG", "enrollment.json"}));
    ASSERT_TRUE(store.load());
    EXPECT_EQ(store.load()->sessionToken, "tok-1");

    // A folder path that runs through a file cannot be created: the error is thrown.
    sandbox.write("plain-file", "x");
    EnrollmentStore blocked(sandbox / "plain-file" / "Enrollment", std::nullopt);
    EXPECT_THROW(blocked.saveRedeemed(redeemed("tok")), std::system_error);
}

TEST_F(EnrollmentStoreTest, LeftoversOfACrashedWriteDoNotDisturbTheRecord) {
    store.saveRedeemed(redeemed("tok-1"));
    // What a write interrupted between creating its private folder and the
    // rename leaves behind.
    sandbox.write("Enrollment/.private-6f9619ff-8b86-d011-b42d-00c04fc964ff/enrollment.json",
                  "{\"schema");
    // The half-written file sits in a folder of its own, so loading never meets it. The mutator
    // below shows that the next write is not held up by it either.
    ASSERT_TRUE(store.load());
    EXPECT_EQ(store.load()->sessionToken, "tok-1");
    EXPECT_TRUE(store.markIntroSeen());
    EXPECT_TRUE(store.load()->introSeen);
}

TEST_F(EnrollmentStoreTest, RedeemKeepsProgressOfTheSameParticipation) {
    store.saveRedeemed(redeemed("tok-1"));
    store.markIntroSeen();
    store.beginSubmit();
    store.markCodeRejected("code_invalid");
    store.update([](Enrollment& r) { r.guideDoneSha256 = guideSha; });
    // Copied now, because the redeem below has to keep this identifier and the record is about to
    // be rewritten.
    const std::string submissionId = *store.load()->submissionId;

    // Redeeming again for the same participation replaces the token and the view and clears the
    // rejected code, while the intro flag, the submission identifier and the finished guide carry
    // over.
    const Enrollment again = store.saveRedeemed(redeemed("tok-2", "p-1", R"("state":"installed")"));
    EXPECT_EQ(again.sessionToken, "tok-2");
    EXPECT_FALSE(again.codeRejection);
    EXPECT_TRUE(again.introSeen);
    EXPECT_EQ(again.submissionId, submissionId);
    EXPECT_EQ(again.guideDoneSha256, guideSha);
    EXPECT_EQ(again.view, redeemed("", "p-1", R"("state":"installed")").enrollment);

    // A withdrawn record, or another participation, starts over.
    store.markWithdrawn();
    // The participation is still p-1, so it is the withdrawn flag alone that makes this redeem
    // start from nothing.
    const Enrollment restarted = store.saveRedeemed(redeemed("tok-3"));
    EXPECT_FALSE(restarted.introSeen);
    EXPECT_FALSE(restarted.withdrawn);
    EXPECT_FALSE(restarted.submissionId);
    // Set again so that the next line shows the flag being lost through the change to p-2.
    store.markIntroSeen();
    EXPECT_FALSE(store.saveRedeemed(redeemed("tok-4", "p-2")).introSeen);
}

TEST_F(EnrollmentStoreTest, RecorderViewFollowsTheParticipationAndContext) {
    // Returns what was read back from disk, so the checks below apply to the written record and
    // not to a value in memory.
    const auto save = [&](const std::string& members, bool wasRedeemed) {
        const JSONValue raw = viewJSON(members);
        store.saveRecorderView(raw, EnrollmentView::parse(raw, policy), wasRedeemed);
        return *store.load();
    };
    const std::string guide =
        R"("kind":"onboarding","onboarding":{"guide":{"downloadUrl":)"
        R"("https://g.s3.amazonaws.com/v.mp4","sha256":")" +
        guideSha +
        R"(","bytes":10,"downloadExpiresAtUnixMs":5,"durationSeconds":60,"language":"en"}})";

    store.saveRedeemed(redeemed("tok"));
    // The same participation continues under a recorder view: the token is cleared and its expiry
    // returns to 0.
    Enrollment record = save(R"("recordingContextId":"c1",)" + guide, false);
    EXPECT_FALSE(record.sessionToken);  // the token moves out of the record
    EXPECT_EQ(record.tokenExpiresAtUnixMs, 0);

    store.markIntroSeen();
    // Sets the progress directly, so that each following save shows which parts of it survive.
    store.update([](Enrollment& r) {
        r.guideDoneSha256 = guideSha;
        r.submitPending = true;
    });
    // Same participation, context and guide, and no new redeem: all the progress stays.
    record = save(R"("recordingContextId":"c1",)" + guide, false);
    EXPECT_TRUE(record.introSeen);
    EXPECT_EQ(record.guideDoneSha256, guideSha);
    EXPECT_TRUE(record.submitPending);

    // A new redeem asks for the guide again even for the same video.
    record = save(R"("recordingContextId":"c1",)" + guide, true);
    // The redeem flag resets the guide alone; the intro flag on the next line is untouched.
    EXPECT_FALSE(record.guideDoneSha256);
    EXPECT_TRUE(record.introSeen);

    // A receipt ends the pending submission.
    record = save(R"("recordingContextId":"c1","receipt":{"receiptId":"r"})", false);
    EXPECT_FALSE(record.submitPending);

    // Another recording context is a new record.
    record = save(R"("recordingContextId":"c2")", false);
    // The participation is unchanged, so the move from c1 to c2 is what drops the progress.
    EXPECT_FALSE(record.introSeen);

    record = save(R"("recordingContextId":"c2","state":"withdrawn")", false);
    // The state in the view is carried over into the record's own withdrawn flag, which a later
    // redeem looks at.
    EXPECT_TRUE(record.withdrawn);
}

TEST_F(EnrollmentStoreTest, SaveViewOnlyForTheStoredParticipation) {
    store.saveRedeemed(redeemed("tok"));
    const std::string before = test::Sandbox::read(store.filePath());
    const auto stored = store.load();

    // A view for another participation, a root that is not an object and an identifier that is not
    // text are ignored in the same way: the stored record is returned and nothing is thrown. The
    // byte comparison below shows that the file stays as it was.
    EXPECT_EQ(store.saveView(JSONValue::parse(R"({"participationId":"p-2"})")), stored);
    EXPECT_EQ(store.saveView(JSONValue::parse(R"(["p-1"])")), stored);
    EXPECT_EQ(store.saveView(JSONValue::parse(R"({"participationId":1})")), stored);
    EXPECT_EQ(test::Sandbox::read(store.filePath()), before);

    const auto updated = store.saveView(viewJSON(R"("state":"consented")"));
    ASSERT_TRUE(updated);
    // A matching view replaces the old one as a whole, and the token beside it stays.
    EXPECT_EQ(updated->view, viewJSON(R"("state":"consented")"));
    EXPECT_EQ(updated->sessionToken, "tok");
}

TEST_F(EnrollmentStoreTest, SubmitAndRecordMoreFlags) {
    store.saveRedeemed(redeemed("tok"));
    // The identifier is created by the first beginSubmit and reused from then on, even after a
    // cancel, so repeated attempts belong to one submission. cancelSubmit clears the pending flag
    // and nothing else.
    const std::string first = *store.beginSubmit()->submissionId;
    EXPECT_EQ(first, UUID::parse(first)->string());  // a lower-case UUID
    EXPECT_EQ(*store.beginSubmit()->submissionId, first);
    EXPECT_FALSE(store.cancelSubmit()->submitPending);
    const auto third = store.beginSubmit();
    EXPECT_TRUE(third->submitPending);
    EXPECT_EQ(third->submissionId, first);

    // Turning the flag off leaves a pending submission alone, while turning it on ends it:
    // recording more and submitting exclude each other.
    EXPECT_TRUE(store.setRecordMore(false)->submitPending);
    const auto more = store.setRecordMore(true);
    EXPECT_TRUE(more->recordMore);
    EXPECT_FALSE(more->submitPending);

    store.beginSubmit();
    // A stored receipt ends the pending submission and counts as a local receipt from then on.
    const auto receipt = store.saveReceipt(JSONValue::parse(R"({"receiptId":"r"})"));
    EXPECT_FALSE(receipt->submitPending);
    EXPECT_TRUE(receipt->hasLocalReceipt());

    store.setRecordingClosure("participation_closed");
    EXPECT_EQ(store.load()->recordingClosure, "participation_closed");
    // Rejecting a code also removes the session token from the record.
    EXPECT_EQ(store.markCodeRejected("code_invalid")->sessionToken, std::nullopt);
}

TEST_F(EnrollmentStoreTest, MarkGuideDoneOnlyUnderEveryCondition) {
    const std::string guide = R"("onboarding":{"guide":{"sha256":")" + guideSha + "\"}}";
    // A row describes the view, a change to the stored record made afterwards, and the arguments
    // of the call. The refused rows depart from a good case in one condition.
    struct Row {
        std::string name;
        std::string viewMembers;
        std::function<void(Enrollment&)> local;
        std::optional<std::string> context;
        std::string sha;
        bool marked;
    };
    const auto none = [](Enrollment&) {};
    std::string upper = guideSha;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The context has to match in both directions: given without one in the view, or present in
    // the view but not given, both refuse. Equal checksums are not enough, since an upper-case
    // pair is refused. An empty object already counts as a receipt, in the record as well as in
    // the view.
    const std::vector<Row> rows = {
        {"all conditions hold", guide, none, std::nullopt, guideSha, true},
        {"matching context", R"("recordingContextId":"c",)" + guide, none, "c", guideSha, true},
        {"context given, view has none", guide, none, "c", guideSha, false},
        {"no context given, view has one", R"("recordingContextId":"c",)" + guide, none,
         std::nullopt, guideSha, false},
        {"other checksum", guide, none, std::nullopt, std::string(64, '0'), false},
        {"upper-case checksum on both sides",
         R"("onboarding":{"guide":{"sha256":")" + upper + "\"}}", none, std::nullopt, upper, false},
        {"closed", guide, [](Enrollment& r) { r.recordingClosure = "closed"; }, std::nullopt,
         guideSha, false},
        {"local receipt", guide, [](Enrollment& r) { r.receipt = JSONValue(JSONValue::Object{}); },
         std::nullopt, guideSha, false},
        {"withdrawn", guide, [](Enrollment& r) { r.withdrawn = true; }, std::nullopt, guideSha,
         false},
        {"view receipt", R"("receipt":{},)" + guide, none, std::nullopt, guideSha, false},
        {"submitted", R"("state":"submitted",)" + guide, none, std::nullopt, guideSha, false},
        {"no guide", "", none, std::nullopt, guideSha, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Needed because a redeem for the same participation keeps its progress: without it, the
        // guide marked in the first row would still be marked in the later ones.
        store.clear();
        store.saveRedeemed(RedeemResult{"tok", 0, "p-1", viewJSON(row.viewMembers)});
        // The local change comes after the redeem, so it acts on the finished record that
        // markGuideDone will read.
        store.update(row.local);
        EXPECT_EQ(store.markGuideDone("p-1", row.context, row.sha), row.marked);
        // The returned value and the file must agree, so a refusal leaves no mark behind.
        EXPECT_EQ(store.load()->guideDoneSha256.has_value(), row.marked);
    }
    EXPECT_FALSE(store.markGuideDone("p-2", std::nullopt, guideSha));
}

TEST_F(EnrollmentStoreTest, DiscardForeignAndClear) {
    EXPECT_FALSE(store.discardForeign());  // nothing stored

    sandbox.write("Enrollment/enrollment.json", "not json");
    // A store without an origin regards nothing as foreign, not even a file it cannot read. The
    // bound store removes the same file below, because it cannot be shown to belong to its server.
    EXPECT_FALSE(EnrollmentStore(folder, std::nullopt).discardForeign());
    EXPECT_TRUE(fs::exists(store.filePath()));
    EXPECT_TRUE(store.discardForeign());
    EXPECT_FALSE(fs::exists(store.filePath()));

    store.saveRedeemed(redeemed("tok"));
    // Its own record stays, and the same file is then removed by a store for another host.
    EXPECT_FALSE(store.discardForeign());
    EXPECT_TRUE(fs::exists(store.filePath()));
    EXPECT_TRUE(EnrollmentStore(folder, "https://other.example.test:443").discardForeign());
    EXPECT_FALSE(fs::exists(store.filePath()));

    EnrollmentStore(folder, std::nullopt).saveRedeemed(redeemed("tok"));
    EXPECT_TRUE(store.discardForeign());  // a record without an origin

    store.saveRedeemed(redeemed("tok"));
    store.clear();
    EXPECT_FALSE(fs::exists(store.filePath()));
    store.clear();  // nothing there: still fine
}

// There is no record to change, so each call reports nothing or false instead of creating one.
TEST_F(EnrollmentStoreTest, MutatorsOnAnEmptyStoreWriteNothing) {
    EXPECT_FALSE(store.markIntroSeen());
    EXPECT_FALSE(store.setRecordMore(true));
    EXPECT_FALSE(store.beginSubmit());
    EXPECT_FALSE(store.cancelSubmit());
    EXPECT_FALSE(store.saveReceipt(JSONValue(JSONValue::Object{})));
    EXPECT_FALSE(store.markCodeRejected("x"));
    EXPECT_FALSE(store.markWithdrawn());
    EXPECT_FALSE(store.saveView(viewJSON("")));
    EXPECT_FALSE(store.markGuideDone("p-1", std::nullopt, guideSha));
    store.setRecordingClosure("x");
    // Not even the folder may appear, which would happen if a mutator prepared its write before
    // looking for a record.
    EXPECT_FALSE(fs::exists(folder));
}

// An update reads, changes and writes the file. If two of them overlapped, one increment would be
// lost and the final sum would be too small.
TEST_F(EnrollmentStoreTest, ConcurrentUpdatesAreSerialised) {
    store.saveRedeemed(redeemed("tok"));
    constexpr int threads = 6;
    constexpr int perThread = 10;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // Capturing by reference works because the threads are joined before the test and its
        // fixture end.
        workers.emplace_back([&] {
            // A separate instance per thread: the lock is the process's, not the instance's.
            EnrollmentStore mine(folder, origin);
            for (int i = 0; i < perThread; ++i) {
                mine.update([](Enrollment& r) { r.tokenExpiresAtUnixMs += 1; });
            }
        });
    }
    for (auto& worker : workers) worker.join();
    // 6 threads with 10 increments each add 60, so the expiry must end at 1766400000060.
    EXPECT_EQ(store.load()->tokenExpiresAtUnixMs, 1766400000000 + threads * perThread);
}

TEST(InstallIDTest, KeepsOneLowerCaseIdentifier) {
    test::Sandbox sandbox;
    sandbox.write("a/install-id", "6F9619FF-8B86-D011-B42D-00C04FC964FF\n");
    // Upper case and the trailing line break are accepted when reading, and the result is
    // normalised. The file itself keeps its bytes.
    EXPECT_EQ(InstallID::load(sandbox / "a"), "6f9619ff-8b86-d011-b42d-00c04fc964ff");
    EXPECT_EQ(test::Sandbox::read(sandbox / "a" / "install-id"),
              "6F9619FF-8B86-D011-B42D-00C04FC964FF\n");

    // Neither folder exists yet, so the first load has to create both before it can write.
    const fs::path fresh = sandbox / "b" / "nested";
    const std::string made = InstallID::load(fresh);
    // Parsing and printing gives the lower-case form, so equality shows that the new identifier
    // already has it.
    EXPECT_EQ(UUID::parse(made)->string(), made);
    EXPECT_EQ(test::Sandbox::read(fresh / "install-id"), made);
    EXPECT_EQ(modeOf(fresh / "install-id"), 0600);
    // The second call reads the stored identifier and makes no new one.
    EXPECT_EQ(InstallID::load(fresh), made);

    // Unusable content is replaced, including 32 correct digits without their hyphens. The new
    // identifier must also reach the file, or every start would get another one.
    for (const std::string bytes :
         {"", "not-a-uuid", "6f9619ff8b86d011b42d00c04fc964ff", "\xFF\xFE"}) {
        SCOPED_TRACE(bytes);
        sandbox.write("c/install-id", bytes);
        const std::string replaced = InstallID::load(sandbox / "c");
        EXPECT_TRUE(UUID::parse(replaced));
        EXPECT_EQ(test::Sandbox::read(sandbox / "c" / "install-id"), replaced);
    }

    // Nowhere to write: a new identifier every time, never a failure.
    sandbox.write("plain-file", "x");
    const std::string first = InstallID::load(sandbox / "plain-file" / "d");
    EXPECT_TRUE(UUID::parse(first));
    // Nothing could be stored, so the second call cannot repeat the first identifier.
    EXPECT_NE(InstallID::load(sandbox / "plain-file" / "d"), first);
}

}  // namespace
}  // namespace tolvane
