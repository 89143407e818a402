#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <variant>

#include "TolvaneMacCore/Capture/CaptureGeometry.hpp"

namespace tolvane {

// Bookkeeping between the framing the tracker wants and the framing known to
// be in effect on the running stream: retries with back-off, and after four
// failures (or any time-out) the whole display, with the wanted framing tried
// again every 2 s. It decides; its owner calls the stream and reports back.
// Times are seconds on the owner's clock. Not locked: the owner serialises.
class FramingSync {
public:
    static constexpr std::array<double, 3> backoffSeconds{0.25, 0.5, 1.0};
    static constexpr double degradedRetrySeconds = 2.0;

    struct Apply {
        CaptureFraming framing;
        friend bool operator==(const Apply&, const Apply&) = default;
    };
    struct Idle {
        friend bool operator==(const Idle&, const Idle&) = default;
    };
    struct Fallback {
        friend bool operator==(const Fallback&, const Fallback&) = default;
    };
    using Step = std::variant<Apply, Idle, Fallback>;

    explicit FramingSync(const CaptureFraming& initial)
        : desired_(initial), applied_(initial), filterDisplayID_(initial.displayID) {}

    const std::optional<CaptureFraming>& desired() const { return desired_; }
    const std::optional<CaptureFraming>& applied() const { return applied_; }
    std::uint32_t filterDisplayID() const { return filterDisplayID_; }
    int failures() const { return failures_; }
    bool refreshRequested() const { return refreshRequested_; }

    void want(const CaptureFraming& framing) { desired_ = framing; }
    void requestRefresh() { refreshRequested_ = true; }
    Step next(double now) const;

    void didApply(const CaptureFraming& framing);
    void didFallback(const CaptureFraming& framing, double now);
    void filterSwitched(std::uint32_t displayID);
    void didTimeout(double now, bool wasFallback);
    void lateCompletion();
    void didFail(double now, bool wasFallback);

private:
    std::optional<CaptureFraming> desired_;
    std::optional<CaptureFraming> applied_;
    std::uint32_t filterDisplayID_ = 0;
    int failures_ = 0;  // 0 to 5
    std::optional<double> retryAt_;
    bool lastAttemptWasFallback_ = false;
    bool refreshRequested_ = false;
};

}  // namespace tolvane
