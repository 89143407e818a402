// The sibling test game in its smallest form: a process that stays alive
// until it is asked to quit. The platform self-test installs, launches and
// releases it; SIGTERM (the launcher's quit) or SIGINT end it with status 0.

#include <signal.h>

int main() {
    sigset_t quit;
    sigemptyset(&quit);
    sigaddset(&quit, SIGTERM);
    sigaddset(&quit, SIGINT);
    // An inherited "ignore" would drop SIGTERM before sigwait could see it.
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    sigprocmask(SIG_BLOCK, &quit, nullptr);
    int received = 0;
    sigwait(&quit, &received);
    return 0;
}
