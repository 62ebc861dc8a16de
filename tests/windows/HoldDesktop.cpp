// Holds Wine's desktop for the length of a test run (scripts/test-windows.sh).
//
// Under Wine the first program that asks for the desktop window starts the
// desktop process (explorer.exe), and libgcrypt's random gatherer asks in
// every process that loads it; Wine ends that process one second after the
// desktop's last user has gone. This program is such a user: it asks for the
// desktop window, writes one line to standard output once it has it, and stays
// until it is killed. Started on /dev/null before the tests, it keeps one
// desktop process for the whole run, holding none of a test's descriptors.
// (What a test leaves behind cannot hold ctest's pipe either: each test
// program runs through cmake/wine-run.sh.)

#include <windows.h>

#include <cstdio>

int main() {
    if (!::GetDesktopWindow()) return 1;
    std::puts("desktop held");
    std::fflush(stdout);
    ::Sleep(INFINITE);
    return 0;
}
