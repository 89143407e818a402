/*
 * Persists the single enrollment record and carries out its state changes as load, modify and save
 * under one lock. Most changes go through update, which does nothing when load finds no acceptable
 * record; saveRedeemed and saveRecorderView can also create one. All writes pass through save,
 * which stamps the origin and tightens the folder before the file is replaced. Redeeming, views
 * from the recorder, withdrawal and rejection each decide which local progress and which token
 * outlive the change.
 */
#include "TolvaneCore/Enrollment/EnrollmentStore.hpp"

#include <system_error>

#include "HostKit/Crypto/UUID.hpp"
#include "HostKit/Files/PosixFiles.hpp"
#include "HostKit/Log/Log.hpp"
#include "TolvaneCore/Base/FileIO.hpp"

namespace tolvane {

namespace {

// A record holds one enrollment view (replies are capped at 256 KiB) plus a
// few flags; anything past 4 MiB is not a record of ours and is not read
// into memory.
constexpr std::int64_t maximumRecordBytes = 4 * 1024 * 1024;

// Owner-only: the record may hold a bearer token.
constexpr int recordPermissions = 0600;

std::optional<std::string> readRecordFile(const std::filesystem::path& directory) {
    try {
        // The file is opened relative to the already opened folder, and its status is taken from
        // the descriptor, so the checks and the read concern the same file even if the path is
        // replaced meanwhile.
        const FileDescriptor folder = PosixFiles::openDirectory(directory);
        const FileDescriptor file = PosixFiles::openFileAt(folder.get(), EnrollmentStore::fileName);
        const FileStatus info = PosixFiles::status(file.get());
        // A size of exactly 4194304 bytes is still read; one byte more, or anything but a regular
        // file, reads as no record.
        if (!info.isRegular() || info.sizeBytes > maximumRecordBytes) {
            return std::nullopt;
        }
        return PosixFiles::readAll(file.get());
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

std::optional<Enrollment> decodeRecord(const std::string& bytes) {
    // Malformed JSON and a record that does not decode both become an empty result. Other
    // exceptions are not caught here.
    try {
        return Enrollment::fromJSON(JSONValue::parse(bytes));
    } catch (const JSONParseError&) {
    } catch (const EnrollmentDecodingError&) {
    }
    return std::nullopt;
}

// The folder holds a bearer token: drop any group or other access that an
// existing folder carries, so it is 0700 whether we made it or not.
void makeFolderPrivate(const std::filesystem::path& directory) {
    try {
        const std::optional<FileStatus> info = PosixFiles::status(directory);
        // For a folder at 0755 the mask 077 leaves 055, so the mode is set to 0700; one already at
        // 0700 leaves 0 and is not touched. Owner bits are never added.
        if (info && info->isDirectory() && (info->permissions & 077) != 0) {
            PosixFiles::setMode(directory, info->permissions & 0700);
        }
    } catch (const std::system_error&) {
        // The write that follows reports what is wrong with the folder.
    }
}

// Gives nothing for a missing or non-string id, so two views without a context compare as equal
// where the callers match contexts.
std::optional<std::string> rawRecordingContext(const JSONValue& raw) {
    const std::optional<JSONValue> member = raw["recordingContextId"];
    return member ? member->stringValue() : std::nullopt;
}

bool rawIsObject(const JSONValue& raw) { return raw.kind() == JSONValue::Kind::object; }

}  // namespace

EnrollmentStore::EnrollmentStore(std::filesystem::path directory, std::optional<std::string> origin)
    : directory_(std::move(directory)), origin_(std::move(origin)) {}

std::recursive_mutex& EnrollmentStore::lock() {
    // One mutex for all instances, so two stores on the same folder cannot interleave a read and a
    // write within this process. It does not hold off other processes.
    static std::recursive_mutex mutex;
    return mutex;
}

std::optional<Enrollment> EnrollmentStore::load() const {
    std::lock_guard guard(lock());
    const std::optional<std::string> bytes = readRecordFile(directory_);
    if (!bytes) return std::nullopt;
    std::optional<Enrollment> record = decodeRecord(*bytes);
    if (!record) return std::nullopt;
    // Checked before use because fromJSON accepts any version number and any kind of view. Callers
    // treat the result as no record, so a later saveRedeemed replaces such a file.
    if (record->schemaVersion != Enrollment::currentSchemaVersion || !rawIsObject(record->view))
        return std::nullopt;
    // A store built without an origin skips this test and accepts a record of any origin.
    if (origin_ && record->origin != origin_) return std::nullopt;
    return record;
}

// Does not take the lock itself: callers hold it from their load() on, or a change made in between
// would be lost. The origin goes on a copy, so the caller's record keeps the origin it had.
void EnrollmentStore::save(const Enrollment& record) const {
    Enrollment stamped = record;
    if (origin_) stamped.origin = origin_;
    FileIO::ensureDirectory(directory_);
    // Has to come before the write, so the folder is closed to others by the time the token is in
    // it.
    makeFolderPrivate(directory_);
    const std::string bytes = stamped.toJSON().encoded();
    FileIO::writeAtomically(bytes, filePath(), recordPermissions);
    // The folder, not the file, carries the backup exclusion on this system;
    // ensureDirectory has tagged it.
}

Enrollment EnrollmentStore::saveRedeemed(const RedeemResult& redeemed) {
    std::lock_guard guard(lock());
    std::optional<Enrollment> existing = load();
    Enrollment record = [&] {
        // Redeeming again for the same participation keeps the local progress, such as the intro,
        // submission id and receipt, and replaces only token, expiry and view while lifting an
        // earlier code rejection. After a withdrawal, or for another participation, the record
        // starts from defaults.
        if (existing && existing->participationId == redeemed.participationId &&
            !existing->withdrawn) {
            Enrollment kept = *existing;
            kept.codeRejection.reset();
            kept.sessionToken = redeemed.sessionToken;
            kept.tokenExpiresAtUnixMs = redeemed.tokenExpiresAtUnixMs;
            kept.view = redeemed.enrollment;
            return kept;
        }
        return Enrollment(redeemed.participationId, redeemed.sessionToken,
                          redeemed.tokenExpiresAtUnixMs, redeemed.enrollment);
    }();
    record.schemaVersion = Enrollment::currentSchemaVersion;
    save(record);
    return record;
}

void EnrollmentStore::saveRecorderView(const JSONValue& raw, const EnrollmentView& view,
                                       bool redeemed) {
    // raw is what gets stored and view is what the decisions are based on, so both have to come
    // from the same reply.
    std::lock_guard guard(lock());
    std::optional<Enrollment> existing = load();
    const Enrollment fresh(view.participationId, std::nullopt, 0, raw);

    bool replaced = false;
    Enrollment record = fresh;
    if (existing) {
        // Progress carries over only when participation and recording context both match; a new
        // context within the same participation starts again from the fresh record.
        const bool sameParticipation = existing->participationId == view.participationId;
        const bool sameContext = rawRecordingContext(existing->view) == view.recordingContextId;
        if (sameParticipation && sameContext) {
            record = *existing;
        } else {
            replaced = true;
        }
    }

    const bool withdrawnView = view.state == "withdrawn";
    const bool finished = view.receipt.has_value() || view.state == "submitted";
    // A record saved on this path holds no token, even if the earlier one did. The withdrawn flag
    // follows the view in both directions, so a view in another state clears it.
    record.sessionToken.reset();
    record.tokenExpiresAtUnixMs = 0;
    record.view = raw;
    record.withdrawn = withdrawnView;

    // A watched guide counts only for the same video in the same ongoing
    // participation; a new redeem or a new context asks for it again.
    const bool guideStays = !redeemed && !replaced && !withdrawnView && !finished &&
                            view.onboardingGuide && record.guideDoneSha256 &&
                            view.onboardingGuide->sha256 == *record.guideDoneSha256;
    if (!guideStays) record.guideDoneSha256.reset();
    // Once the platform reports a receipt, a submitted state or a withdrawal, there is nothing
    // left to submit, and a flag left set would keep the submission pending.
    if (finished || withdrawnView) record.submitPending = false;
    save(record);
}

std::optional<Enrollment> EnrollmentStore::saveView(const JSONValue& raw) {
    std::lock_guard guard(lock());
    std::optional<Enrollment> existing = load();
    if (!existing) return std::nullopt;
    const std::optional<JSONValue> id = raw["participationId"];
    // A view of another participation, or one that is not an object, is not stored; the caller
    // gets the existing record back unchanged. The update call takes the lock a second time, which
    // the recursive mutex allows.
    if (rawIsObject(raw) && id && id->stringValue() == existing->participationId) {
        return update([&](Enrollment& record) { record.view = raw; });
    }
    return existing;
}

std::optional<Enrollment> EnrollmentStore::update(const std::function<void(Enrollment&)>& change) {
    std::lock_guard guard(lock());
    std::optional<Enrollment> record = load();
    if (!record) return std::nullopt;
    // Runs with the lock held on a private copy, so an exception from it leaves the file as it
    // was. A change that itself wrote through the store would have that write replaced by the save
    // that follows.
    change(*record);
    save(*record);
    return record;
}

std::optional<Enrollment> EnrollmentStore::markIntroSeen() {
    return update([](Enrollment& r) { r.introSeen = true; });
}

std::optional<Enrollment> EnrollmentStore::setRecordMore(bool recordMore) {
    return update([recordMore](Enrollment& r) {
        r.recordMore = recordMore;
        // Choosing to record more takes back a pending submission; passing false leaves the flag
        // alone.
        if (recordMore) r.submitPending = false;
    });
}

std::optional<Enrollment> EnrollmentStore::beginSubmit() {
    return update([](Enrollment& r) {
        r.submitPending = true;
        // Kept across retries so the platform sees one submission.
        if (!r.submissionId) r.submissionId = UUID::random().string();
    });
}

std::optional<Enrollment> EnrollmentStore::cancelSubmit() {
    return update([](Enrollment& r) { r.submitPending = false; });
}

std::optional<Enrollment> EnrollmentStore::saveReceipt(const JSONValue& receipt) {
    return update([&](Enrollment& r) {
        r.receipt = receipt;
        r.submitPending = false;
    });
}

// Stores the mark only if the record still stands where the caller believes it does: not closed,
// finished or withdrawn, the same participation and context, and a guide in the stored view with
// this very hash. False means nothing was written, while a failed write throws.
bool EnrollmentStore::markGuideDone(const std::string& participationId,
                                    const std::optional<std::string>& recordingContextId,
                                    const std::string& sha256) {
    std::lock_guard guard(lock());
    std::optional<Enrollment> record = load();
    if (!record) return false;
    if (record->recordingClosure || record->hasLocalReceipt() || record->withdrawn) return false;
    const JSONValue& raw = record->view;
    if (rawIsObject(raw)) {
        const std::optional<JSONValue> receipt = raw["receipt"];
        if (receipt && receipt->kind() == JSONValue::Kind::object) return false;
        const std::optional<JSONValue> state = raw["state"];
        if (state && state->stringValue() == "submitted") return false;
    }
    if (record->participationId != participationId || !rawIsObject(raw)) return false;
    if (rawRecordingContext(raw) != recordingContextId) return false;

    const std::optional<JSONValue> onboarding = raw["onboarding"];
    const std::optional<JSONValue> guide = onboarding ? (*onboarding)["guide"] : std::nullopt;
    const std::optional<JSONValue> guideSha = guide ? (*guide)["sha256"] : std::nullopt;
    if (!guideSha || guideSha->stringValue() != sha256) return false;
    // Tested as well as the match above, because two equal strings need not have the form of a
    // hash.
    if (!OnboardingGuide::isSha256(sha256)) return false;

    record->guideDoneSha256 = sha256;
    save(*record);
    return true;
}

void EnrollmentStore::setRecordingClosure(const std::string& reason) noexcept {
    try {
        // The guide mark goes together with the closure, so it does not count if recording opens
        // again. Without a stored record, nothing is written.
        update([&](Enrollment& r) {
            r.recordingClosure = reason;
            r.guideDoneSha256.reset();
        });
    } catch (...) {
        // A closure that cannot be stored is asked for again by the platform.
    }
}

std::optional<Enrollment> EnrollmentStore::markCodeRejected(const std::string& reason) {
    // The token goes with the rejection, and needsReauth tests the rejection first. saveRedeemed
    // clears it when the same participation redeems again.
    return update([&](Enrollment& r) {
        r.codeRejection = reason;
        r.sessionToken.reset();
    });
}

std::optional<Enrollment> EnrollmentStore::markWithdrawn() {
    // The token is dropped without a new sign-in being asked for, since needsReauth tests
    // withdrawal before it looks for a token.
    return update([](Enrollment& r) {
        r.withdrawn = true;
        r.sessionToken.reset();
        r.submitPending = false;
    });
}

bool EnrollmentStore::discardForeign() noexcept {
    try {
        std::lock_guard guard(lock());
        if (!origin_) return false;
        // Reads the file directly because load() gives the same empty result for a foreign record
        // as for no file. A record of our own origin stays even if its schema version differs, and
        // so does a file that could not be read.
        const std::optional<std::string> bytes = readRecordFile(directory_);
        if (!bytes) return false;
        const std::optional<Enrollment> record = decodeRecord(*bytes);
        if (record && record->origin == origin_) return false;
        std::error_code ignored;
        std::filesystem::remove(filePath(), ignored);
        return true;
    } catch (...) {
        return true;
    }
}

void EnrollmentStore::clear() noexcept {
    try {
        // Unlike discardForeign, this removes the file whatever its origin or content.
        std::lock_guard guard(lock());
        std::error_code ignored;
        std::filesystem::remove(filePath(), ignored);
    } catch (...) {
        hostkit::Log::failure("enrollment", "the enrollment record could not be removed",
                              std::current_exception());
    }
}

}  // namespace tolvane
