#include "HostKit/Session/ChildOutput.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

extern char** environ;

namespace tolvane::hostkit {

namespace {

using Clock = std::chrono::steady_clock;

int millisecondsLeft(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1'000'000'000));
}

// Reads what is there without blocking; false once the pipe has ended.
bool drain(int fd, std::string& out) {
    char buffer[4096];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            // A status line is short; 1 MiB is far beyond any honest answer.
            if (out.size() < (1u << 20)) out.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
        return false;
    }
}

// Waits for the child to end, reading its output meanwhile; true when it ended in time.
bool waitForExit(int pidfd, int& outFd, std::string& out, Clock::time_point deadline) {
    while (true) {
        pollfd fds[2] = {{pidfd, POLLIN, 0}, {outFd, POLLIN, 0}};
        const int count = outFd >= 0 ? 2 : 1;
        const int ready = ::poll(fds, count, millisecondsLeft(deadline));
        if (ready < 0 && errno != EINTR) return false;
        if (count == 2 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            if (!drain(outFd, out)) {
                ::close(outFd);
                outFd = -1;
            }
        }
        if ((fds[0].revents & POLLIN) != 0) return true;
        if (ready == 0 && Clock::now() >= deadline) return false;
    }
}

// Starts `executable` with `actions`, an empty signal mask and `flags`: the child must not
// inherit our blocked termination signals, or a probe that ignored SIGTERM would only ever end
// by SIGKILL. The posix_spawn result (0 on success).
int spawnChild(pid_t& pid, const std::filesystem::path& executable,
               const std::vector<std::string>& arguments, const posix_spawn_file_actions_t& actions,
               short flags) {
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, static_cast<short>(POSIX_SPAWN_SETSIGMASK | flags));

    std::vector<std::string> argvText = {executable.string()};
    argvText.insert(argvText.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& argument : argvText) argv.push_back(argument.data());
    argv.push_back(nullptr);

    const int spawned =
        ::posix_spawn(&pid, executable.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    return spawned;
}

}  // namespace

ChildOutput ChildOutput::run(const std::filesystem::path& executable,
                             const std::vector<std::string>& arguments,
                             std::chrono::milliseconds limit, std::chrono::milliseconds grace) {
    ChildOutput result;
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) return result;
    const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    if (devNull >= 0) {
        posix_spawn_file_actions_adddup2(&actions, devNull, STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, devNull, STDERR_FILENO);
    }
    pid_t pid = -1;
    const int spawned = spawnChild(pid, executable, arguments, actions, 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (devNull >= 0) ::close(devNull);
    if (spawned != 0) {
        ::close(pipeFds[0]);
        return result;
    }

    int outFd = pipeFds[0];
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        // Without a pidfd the child cannot be waited for with a limit: end it now.
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        ::close(outFd);
        return result;
    }

    result.finished = waitForExit(pidfd, outFd, result.output, Clock::now() + limit);
    if (!result.finished) {
        ::kill(pid, SIGTERM);
        if (!waitForExit(pidfd, outFd, result.output, Clock::now() + grace)) {
            ::kill(pid, SIGKILL);
            waitForExit(pidfd, outFd, result.output, Clock::now() + grace);
        }
    } else if (outFd >= 0) {
        // The child has ended; what it wrote is in the pipe unless a grandchild holds it open.
        const auto deadline = Clock::now() + grace;
        while (outFd >= 0 && Clock::now() < deadline) {
            pollfd p{outFd, POLLIN, 0};
            if (::poll(&p, 1, millisecondsLeft(deadline)) <= 0) break;
            if (!drain(outFd, result.output)) {
                ::close(outFd);
                outFd = -1;
            }
        }
    }
    int status = 0;
    const bool reaped = ::waitpid(pid, &status, 0) == pid;
    ::close(pidfd);
    if (outFd >= 0) ::close(outFd);
    if (!result.finished) result.output.clear();
    if (result.finished && reaped && WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
    return result;
}

}  // namespace tolvane::hostkit
