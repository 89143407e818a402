#pragma once

#include <cstdint>
#include <optional>

namespace tolvane {

// Whether the loaded guide video may play, and whether reaching its end counts as having
// watched it, measured against the duration the platform declared (the contract). Pure.
struct GuidePlaybackJudge final {
    GuidePlaybackJudge() = delete;

    enum class Verdict { ok, failed };

    // The larger of 3 % of the contract and 2 s.
    static double tolerance(double contractSeconds);
    static Verdict ready(bool hasVideoTrack, std::optional<double> itemSeconds,
                         std::int64_t contractSeconds);
    static Verdict end(bool readyWasOk, std::optional<double> currentSeconds,
                       std::optional<double> itemSeconds, std::int64_t contractSeconds,
                       double frontierSeconds);
};

// Tells ordinary playback, pauses and backward seeks apart from skipping ahead, one position
// sample at a time. Real time that passes while playback is expected to run earns credit (at
// most creditCap seconds) that pays for forward movement; what credit cannot pay comes out of a
// budget for the whole viewing, and a negative budget is tampering. Never reset: one per viewing.
class GuideFrontier final {
public:
    enum class Verdict { ok, tampered };
    static constexpr double creditCap = 5.0;

    explicit GuideFrontier(double budget) : budget_(budget) {}

    // Playback starts or resumes now: credit accrues from this clock reading.
    void begin(double now) { anchor_ = now; }
    // `rate` 0 or 1 only; `expected`: playback is meant to run at this moment; `now`: a
    // monotonic clock in seconds.
    Verdict sample(double position, float rate, bool expected, double now);

    double frontier() const { return frontier_; }
    double budget() const { return budget_; }
    double maxUnexplained() const { return maxUnexplained_; }
    double totalUnexplained() const { return totalUnexplained_; }
    double credit() const { return credit_; }

private:
    double frontier_ = 0;
    double budget_;
    double maxUnexplained_ = 0;
    double totalUnexplained_ = 0;
    double credit_ = 0;
    std::optional<double> anchor_;
};

}  // namespace tolvane
