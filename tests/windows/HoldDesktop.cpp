// Holds Wine's desktop for the length of a test run (scripts/test-windows.sh).
//
// Under Wine the first program that asks for the desktop window starts the
// desktop process (explorer.exe), and libgcrypt's random gatherer asks in
// every process that loads it. That process keeps the Unix standard error of
// the program that started it, which under ctest is the test's output pipe,
// and ctest waits for every holder of that pipe; Wine ends it only one second
// after the desktop's last user has gone, which in a parallel run may be long
// after the test's time limit. This program is such a user: it asks for the
// desktop window, writes one line to standard output once it has it, and stays
// until it is killed. Started on /dev/null before the tests, it makes the
// desktop process one that holds no test's output, and keeps it for the run.

#include <windows.h>

#include <cstdio>

int main() {
    if (!::GetDesktopWindow()) return 1;
    std::puts("desktop held");
    std::fflush(stdout);
    ::Sleep(INFINITE);
    return 0;
}
