#include "tests/support/ForkedAnswer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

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

}  // namespace

std::optional<std::string> forkedAnswer(const std::function<std::string()>& body,
                                        std::chrono::milliseconds limit) {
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
    const std::optional<int> status = waitOrKill(child, limit, [&] { drain(ends[0], answer); });
    const bool complete = drain(ends[0], answer);
    ::close(ends[0]);
    if (exitCode(status) != 0 || !complete) return std::nullopt;
    return answer;
}

}  // namespace tolvane::test
