// A small program for the child-process test: starts `sleep 600` twice through
// ChildProcess, once from its main thread and once from a thread that ends right after,
// prints both pids on one line and then waits until its standard input closes (or it is
// killed).
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "platform/process/child.hpp"

using zelvane::platform::process::ChildProcess;

int main() {
    auto first = ChildProcess::spawn("sleep", {"600"});
    if (!first) return 1;
    decltype(first) second;
    std::thread([&second] { second = ChildProcess::spawn("sleep", {"600"}); }).join();
    if (!second) return 1;
    std::printf("%d %d\n", static_cast<int>((*first)->pid()), static_cast<int>((*second)->pid()));
    std::fflush(stdout);
    char c;
    while (::read(STDIN_FILENO, &c, 1) > 0) {}
    return 0;
}
