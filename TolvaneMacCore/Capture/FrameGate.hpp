#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <utility>

namespace tolvane {

// Holds video frames back for a bounded time while the stream resumes or is
// re-aimed. While closed for a resume only the newest frame is kept; while
// closed for a filter switch every frame is dropped (it may still show the old
// content). Frames leave with strictly increasing timestamps, never earlier
// than the latest close. Times are host-clock nanoseconds. Not locked: the
// owner serialises.
template <typename Frame>
class FrameGate {
public:
    enum class Reason { resume, filterSwitch };

    struct Output {
        Frame frame;
        std::int64_t ptsNs = 0;
    };

    explicit FrameGate(std::int64_t maxHoldNs) : maxHoldNs_(maxHoldNs) {}

    bool isClosed() const { return !deadlines_.empty(); }
    bool hasRetained() const { return retained_.has_value(); }

    // A repeated close moves the reason's deadline.
    void close(Reason reason, std::int64_t nowNs) {
        deadlines_[reason] = saturatedAdd(nowNs, maxHoldNs_);
        floorNs_ = std::max(floorNs_, nowNs);
        if (reason == Reason::filterSwitch) retained_.reset();
    }

    std::optional<Output> release(Reason reason, std::int64_t nowNs) {
        deadlines_.erase(reason);
        return poll(nowNs);
    }

    // Lets the kept frame out once the gate has opened.
    std::optional<Output> poll(std::int64_t nowNs) {
        expire(nowNs);
        if (isClosed() || !retained_) return std::nullopt;
        Retained held = std::move(*retained_);
        retained_.reset();
        std::int64_t out = std::max(held.ptsNs, floorNs_);
        if (anyLeft_) out = std::max(out, saturatedAdd(lastOutNs_, 1));
        lastOutNs_ = out;
        anyLeft_ = true;
        return Output{std::move(held.frame), out};
    }

    // The frame to deliver now, or none.
    std::optional<Output> offer(Frame frame, std::int64_t ptsNs, std::int64_t nowNs) {
        expire(nowNs);
        if (!isClosed()) {
            retained_.reset();
            const std::int64_t out = std::max(ptsNs, floorNs_);
            if (out <= lastOutNs_) return std::nullopt;
            lastOutNs_ = out;
            anyLeft_ = true;
            return Output{std::move(frame), out};
        }
        if (!deadlines_.contains(Reason::filterSwitch)) {
            retained_ = Retained{std::move(frame), ptsNs};
        }
        return std::nullopt;
    }

private:
    struct Retained {
        Frame frame;
        std::int64_t ptsNs = 0;
    };

    static std::int64_t saturatedAdd(std::int64_t a, std::int64_t b) {
        if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) {
            return std::numeric_limits<std::int64_t>::max();
        }
        return a + b;
    }

    void expire(std::int64_t nowNs) {
        std::erase_if(deadlines_, [nowNs](const auto& entry) { return nowNs >= entry.second; });
    }

    const std::int64_t maxHoldNs_;
    std::map<Reason, std::int64_t> deadlines_;
    std::int64_t floorNs_ = std::numeric_limits<std::int64_t>::min();
    std::optional<Retained> retained_;
    std::int64_t lastOutNs_ = std::numeric_limits<std::int64_t>::min();
    bool anyLeft_ = false;
};

}  // namespace tolvane
