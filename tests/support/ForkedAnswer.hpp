#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace tolvane::test {

// Runs `body` in a forked copy of this test process and hands back the text it returns ("threw:
// " and the message when it throws); none when the copy has not ended after `limit` (it is
// killed then) or ended without an answer. For code under test that could block for good, as
// an open of a FIFO that no writer ever opens does: the test reports the hang and goes on
// instead of hanging itself. The copy shares the file system, not the memory: `body` reports
// through its answer only, and assertions inside it are not seen.
std::optional<std::string> forkedAnswer(const std::function<std::string()>& body,
                                        std::chrono::milliseconds limit = std::chrono::seconds(60));

// The answer of a forked copy (as forkedAnswer gives it), how far the copy's resident memory
// rose above what it held when `body` started, and whether it was killed for passing its bound.
struct MeasuredAnswer {
    std::optional<std::string> answer;
    std::size_t grownBytes = 0;
    bool overBound = false;
};

// Runs `body` as forkedAnswer does and measures the copy's peak resident memory while it runs.
// The copy is killed (no answer, `overBound`) once its resident memory passes `bound` above what
// this process holds at the fork, so code that would take the machine's memory fails the test
// instead. Resident memory, not address space, is bounded: the sanitizers reserve terabytes of
// address space at start.
MeasuredAnswer forkedAnswerWithin(const std::function<std::string()>& body, std::size_t bound,
                                  std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace tolvane::test
