#pragma once

#include <chrono>
#include <functional>

#include "HostKit/Dispatch/ManualMainQueue.hpp"

namespace tolvane::test {

// Waits for an event, never for a fixed time: each returns as soon as `condition` (or `done`)
// holds, and false only when it still does not after a limit generous enough for a busy
// machine.

// Polls `condition` every `period` for up to `limit`.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(60),
                std::chrono::milliseconds period = std::chrono::milliseconds(20));

// Runs one round of an event pump (`pump`: the Qt event loop, a manual main queue), then asks
// `done`, until it holds or `limit` passes; `pause` between rounds lets other threads run.
bool pumpUntil(const std::function<void()>& pump, const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(60),
               std::chrono::milliseconds pause = std::chrono::milliseconds(1));

// The same for a manual main queue: each round runs every task due now.
bool pumpUntil(ManualMainQueue& queue, const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace tolvane::test
