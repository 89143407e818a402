/*
 * Starts programs in a session of their own, either at once through posix_spawn or from a forked
 * child that first waits for the calling process to end. Both paths build the argument strings up
 * front, give the child an empty signal mask and default dispositions, and hand its pid to a
 * detached thread that collects the exit status. Failures seen in the parent are thrown as
 * std::system_error.
 */
#include "HostKit/Workspace/DetachedProcess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

extern char** environ;

namespace tolvane::hostkit {

namespace {

// Removes the ended child from the process table as soon as it exits, so no zombie is left
// behind and /proc stops listing it.
void reapWhenDone(pid_t child) {
    std::thread([child] {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

[[noreturn]] void fail(int error, const char* what) {
    throw std::system_error(error, std::generic_category(), what);
}

// argv[0] is the executable's path, then the arguments.
struct ArgumentVector {
    // argv points into these strings, so words must be complete before argv is filled and stay
    // unchanged afterwards. "/bin/a" with {"x"} gives two words and three pointers, the last one
    // null as exec requires.
    std::vector<std::string> words;
    std::vector<char*> argv;

    ArgumentVector(const std::filesystem::path& executable,
                   const std::vector<std::string>& arguments)
        : words{executable.string()} {
        words.insert(words.end(), arguments.begin(), arguments.end());
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
    }
};

}  // namespace

std::int32_t DetachedProcess::start(const std::filesystem::path& executable,
                                    const std::vector<std::string>& arguments,
                                    const Options& options) {
    const ArgumentVector vector(executable, arguments);
    const std::vector<std::string>& words = vector.words;
    const std::vector<char*>& argv = vector.argv;

    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_init(&actions);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    // The mask and default set below take effect only because their flags are named here.
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (options.output == Output::nullDevice) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        // File actions run in the order added, so descriptor 1 is already /dev/null when it is
        // copied to 2.
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    }
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    pid_t child = 0;
    // glibc's posix_spawn reports a failed exec as its result, so success means the new image
    // runs.
    const int result =
        options.searchPath
            ? ::posix_spawnp(&child, words[0].c_str(), &actions, &attributes, argv.data(), environ)
            : ::posix_spawn(&child, words[0].c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // posix_spawn returns the error number itself, so errno is not consulted.
    if (result != 0) fail(result, "posix_spawn");
    reapWhenDone(child);
    return child;
}

std::int32_t DetachedProcess::startAfterThisProcessEnds(const std::filesystem::path& executable,
                                                        const std::vector<std::string>& arguments,
                                                        const Options& options) {
    const ArgumentVector vector(executable, arguments);
    const std::vector<std::string>& words = vector.words;
    const std::vector<char*>& argv = vector.argv;
    // With searchPath a bare name is resolved only by the exec, so there is no path to check yet.
    if (!options.searchPath && ::access(words[0].c_str(), X_OK) != 0) fail(errno, "access");

    // Everything the child needs is made here: after fork it may only make system calls.
    const int self = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
    // Opened before the fork so that it refers to the parent; in the child, getpid would name the
    // child.
    if (self < 0) fail(errno, "pidfd_open");
    const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devNull < 0) {
        const int error = errno;
        ::close(self);
        fail(error, "open /dev/null");
    }

    const pid_t child = ::fork();
    if (child == 0) {
        ::setsid();
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction byDefault {};
        byDefault.sa_handler = SIG_DFL;
        // sigaction refuses SIGKILL and SIGSTOP, whose dispositions cannot change anyway, so its
        // result is ignored.
        for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &byDefault, nullptr);
        // The pidfd turns readable once every thread of this process is gone.
        pollfd watch{self, POLLIN, 0};
        while (::poll(&watch, 1, -1) < 0 && errno == EINTR) {
        }
        ::dup2(devNull, STDIN_FILENO);
        // The copies must come before close_range, which closes the pidfd and every other
        // descriptor from 3 up.
        if (options.output == Output::nullDevice) {
            ::dup2(devNull, STDOUT_FILENO);
            ::dup2(devNull, STDERR_FILENO);
        }
        ::syscall(SYS_close_range, 3U, ~0U, 0U);
        // Either exec returns only on failure. _exit then ends the child without running exit
        // handlers or flushing stdio buffers copied from the parent.
        if (options.searchPath) {
            ::execvpe(argv[0], argv.data(), environ);
        } else {
            ::execve(argv[0], argv.data(), environ);
        }
        ::_exit(127);
    }
    // Saved first because the two closes may overwrite errno.
    const int forkError = errno;
    ::close(self);
    ::close(devNull);
    if (child < 0) fail(forkError, "fork");
    // Matters only if the child ends while this process still runs; otherwise the child simply
    // gets a new parent.
    reapWhenDone(child);
    return child;
}

}  // namespace tolvane::hostkit
