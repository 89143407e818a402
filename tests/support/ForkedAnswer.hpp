#pragma once

#include <chrono>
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

}  // namespace tolvane::test
