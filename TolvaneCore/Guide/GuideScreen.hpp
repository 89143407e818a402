#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tolvane {

// The three comprehension checks after the guide video, in display order.
enum class GuideTick { speakLoudly, sayWhatYouThink, describeWhatYouSee };

namespace guide_tick {
inline constexpr std::array<GuideTick, 3> allCases = {
    GuideTick::speakLoudly, GuideTick::sayWhatYouThink, GuideTick::describeWhatYouSee};
std::string_view rawValue(GuideTick tick);
// Exact, case-sensitive match of a case name.
std::optional<GuideTick> fromRawValue(std::string_view raw);
}  // namespace guide_tick

// One viewing of one guide video. The key is the participation id, the
// recording context id and the video's SHA-256 joined by "|"; the number is
// unique within the process, so a late result of an earlier viewing never
// acts on the current one.
struct GuideAttempt {
    std::string key;
    std::int64_t number = 0;

    // The last non-empty "|" component of the key; "" when there is none.
    std::string sha256() const;
    // participation id, "|", sha256.
    static std::string makeKey(std::string_view participationId, std::string_view sha256);

    friend bool operator==(const GuideAttempt&, const GuideAttempt&) = default;
};

// The guide screen's pure state. Operations naming any attempt but the
// current one change nothing.
class GuideScreen final {
public:
    enum class Failure { download, playback };

    struct Stage {
        enum class Kind { failed, intro, downloading, playing, check };
        Kind kind = Kind::intro;
        Failure failure = Failure::download;  // read only for `failed`

        static Stage failed(Failure f) { return {Kind::failed, f}; }
        static Stage intro() { return {Kind::intro, Failure::download}; }
        static Stage downloading() { return {Kind::downloading, Failure::download}; }
        static Stage playing() { return {Kind::playing, Failure::download}; }
        static Stage check() { return {Kind::check, Failure::download}; }

        friend bool operator==(const Stage& a, const Stage& b) {
            return a.kind == b.kind && (a.kind != Kind::failed || a.failure == b.failure);
        }
    };

    GuideScreen() = default;

    std::optional<GuideAttempt> watch(const std::string& key);
    std::optional<GuideAttempt> watchAgain();
    void downloaded(const GuideAttempt& attempt);
    void downloadFailed(const GuideAttempt& attempt);
    void playbackFailed(const GuideAttempt& attempt);
    void ended(const GuideAttempt& attempt);
    void tampered(const GuideAttempt& attempt);
    void leftApp(const GuideAttempt& attempt);
    bool back();
    void leave() { back(); }
    void set(GuideTick tick, bool on);
    void fileRemoved() { readyKey_.reset(); }
    GuideScreen replacedByAnotherVideo() const;

    const Stage& stage() const { return stage_; }
    const std::set<GuideTick>& ticks() const { return ticks_; }
    const std::optional<GuideAttempt>& attempt() const { return attempt_; }
    bool restarted() const { return restarted_; }
    bool fileReady() const { return readyKey_.has_value(); }
    bool canContinue() const { return stage_.kind == Stage::Kind::check && ticks_.size() == 3; }

    friend bool operator==(const GuideScreen&, const GuideScreen&) = default;

private:
    bool isCurrent(const GuideAttempt& attempt) const { return attempt_ && *attempt_ == attempt; }
    GuideAttempt begin(const std::string& key);

    Stage stage_;
    std::set<GuideTick> ticks_;
    std::optional<GuideAttempt> attempt_;
    std::optional<std::string> readyKey_;
    bool restarted_ = false;
    std::optional<std::string> pendingKey_;
};

}  // namespace tolvane
