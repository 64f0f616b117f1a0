// Zelvane desktop application entry point.
#include <csignal>
#include <cstdio>

int main() {
    // Writing to a pipe whose reader has gone must fail with an error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::puts("Zelvane 0.15.9 Beta: the desktop window is not built yet; "
              "use build/bin/zelvane-detect to run a detection job from the command line.");
    return 0;
}
