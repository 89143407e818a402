// Events per second through the participant flow's reducer for a recording's
// tick stream: the flow model sends 4 ticks a second while recording, with a
// focus report beside each tick. The reducer runs on the main thread, so one
// event must stay far below a millisecond.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "TolvaneMacCore/Flow/RecorderFlow.hpp"

namespace {

using namespace tolvane;
namespace ev = flow_event;

constexpr std::int64_t tickMs = 250;

SessionParameters session() {
    SessionParameters s;
    s.participationId = "bench";
    s.codeName = "ABC123";
    s.requiredMs = 1'800'000;  // 30 min, then 5 min of bonus
    s.readiness = SessionReadiness::ready;
    s.recordingContextId = "rc";
    s.isInstalled = true;
    return s;
}

// A flow that has just seen its first frame, at host time `now`.
RecorderFlow recordingFlow(std::int64_t now) {
    RecorderFlow flow(PermissionSnapshot{true, MicrophoneState::authorized}, 0);
    flow.apply(ev::CodeSubmitted{"ABC123"}, now);
    flow.apply(ev::CodeRedeemed{session()}, now);
    flow.apply(ev::BriefingAccepted{}, now);
    flow.apply(ev::GameChosen{GameChoice{4242, "com.example.game", "Game", std::nullopt}}, now);
    flow.apply(ev::StartPressed{}, now);
    flow.apply(ev::CaptureStarted{}, now);
    flow.apply(ev::FirstFrame{now}, now);
    return flow;
}

// Plain ticks. A 35-minute clip is 8400 ticks; when it stops, a fresh
// recording takes over outside the timed region.
void BM_FlowApply_Tick(benchmark::State& state) {
    std::int64_t now = 1'000'000;
    RecorderFlow flow = recordingFlow(now);
    const FlowEvent tick = ev::Tick{};
    for (auto _ : state) {
        now += tickMs;
        auto effects = flow.apply(tick, now);
        benchmark::DoNotOptimize(effects);
        if (flow.stage() != FlowStage::recording) {
            state.PauseTiming();
            flow = recordingFlow(now);
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_FlowApply_Tick);

// The ticker's whole stream: a tick and a focus report each 250 ms, with
// the game losing focus for 10 s of every minute (an automatic pause and
// resume, with their effects).
void BM_FlowApply_TickAndFocus(benchmark::State& state) {
    std::int64_t now = 1'000'000;
    RecorderFlow flow = recordingFlow(now);
    std::int64_t step = 0;
    for (auto _ : state) {
        now += tickMs;
        ++step;
        const bool frontmost = (step % 240) >= 40;
        auto ticked = flow.apply(ev::Tick{}, now);
        auto focused = flow.apply(ev::GameFocus{frontmost}, now);
        benchmark::DoNotOptimize(ticked);
        benchmark::DoNotOptimize(focused);
        if (flow.stage() != FlowStage::recording) {
            state.PauseTiming();
            flow = recordingFlow(now);
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(2 * static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_FlowApply_TickAndFocus);

}  // namespace
