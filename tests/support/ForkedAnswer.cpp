#include "tests/support/ForkedAnswer.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <fstream>

#include "tests/support/ChildProcess.hpp"

namespace tolvane::test {

namespace {

// Moves what the pipe holds now into `into`; true once the writer has closed its end.
bool drain(int fd, std::string& into) {
    char buffer[4096];
    while (true) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            into.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0) {
            return true;
        } else if (errno != EINTR) {
            return false;  // EAGAIN: nothing more yet
        }
    }
}

// The resident memory of process `pid` ("self" for this one), in bytes; 0 when unknown.
std::size_t residentBytes(const std::string& pid) {
    std::ifstream statm("/proc/" + pid + "/statm");
    std::size_t size = 0;
    std::size_t resident = 0;
    if (!(statm >> size >> resident)) return 0;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Runs `body` in a forked copy and hands back its answer; `whileRunning` is called with the
// copy's pid between looks.
std::optional<std::string> runForked(const std::function<std::string()>& body,
                                     std::chrono::milliseconds limit,
                                     const std::function<void(pid_t)>& whileRunning) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(ends[0]);
        ::close(ends[1]);
        return std::nullopt;
    }
    if (child == 0) {
        ::close(ends[0]);
        std::string answer;
        try {
            answer = body();
        } catch (const std::exception& error) {
            answer = std::string("threw: ") + error.what();
        } catch (...) {
            answer = "threw";
        }
        for (std::size_t done = 0; done < answer.size();) {
            const ssize_t put = ::write(ends[1], answer.data() + done, answer.size() - done);
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) ::_exit(2);
            done += static_cast<std::size_t>(put);
        }
        // No exit handlers: the copy's test framework and leak check belong to the parent.
        ::_exit(0);
    }
    ::close(ends[1]);
    ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
    std::string answer;
    // Read while waiting, so a long answer never fills the pipe and stalls the copy.
    const std::optional<int> status = waitOrKill(child, limit, [&] {
        drain(ends[0], answer);
        if (whileRunning) whileRunning(child);
    });
    const bool complete = drain(ends[0], answer);
    ::close(ends[0]);
    if (exitCode(status) != 0 || !complete) return std::nullopt;
    return answer;
}

}  // namespace

std::optional<std::string> forkedAnswer(const std::function<std::string()>& body,
                                        std::chrono::milliseconds limit) {
    return runForked(body, limit, {});
}

MeasuredAnswer forkedAnswerWithin(const std::function<std::string()>& body, std::size_t bound,
                                  std::chrono::milliseconds limit) {
    MeasuredAnswer measured;
    const std::size_t atFork = residentBytes("self");
    std::size_t seen = 0;  // the most the copy held at any look
    const auto answer = runForked(
        [&body] {
            // A forked copy's peak starts at what it holds, not at this process's peak.
            const std::size_t start = residentBytes("self");
            std::string answer = body();
            rusage usage{};
            ::getrusage(RUSAGE_SELF, &usage);
            const std::size_t peak = static_cast<std::size_t>(usage.ru_maxrss) * 1024;
            // The grown bytes go first, on a line of their own.
            return std::to_string(peak > start ? peak - start : 0) + "\n" + answer;
        },
        limit,
        [&](pid_t child) {
            const std::size_t now = residentBytes(std::to_string(child));
            seen = std::max(seen, now);
            if (now > atFork + bound) {
                measured.overBound = true;
                ::kill(child, SIGKILL);
            }
        });
    if (seen > atFork) measured.grownBytes = seen - atFork;
    if (!answer) return measured;
    const std::size_t line = answer->find('\n');
    if (line == std::string::npos) return measured;
    measured.grownBytes =
        std::max<std::size_t>(measured.grownBytes, std::stoull(answer->substr(0, line)));
    measured.answer = answer->substr(line + 1);
    return measured;
}

}  // namespace tolvane::test
