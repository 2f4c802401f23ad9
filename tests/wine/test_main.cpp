/*
 * test_main.cpp - GoogleTest main of the Wine tests, with a watchdog: a
 * dialog test that waits for a window that never comes must not hang the
 * run, so the whole program ends with an error after a generous limit.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>

#include "tests/wine/window_count.h"

namespace {

DWORD WINAPI Watchdog(void *)
{
    Sleep(240000);
    std::fprintf(stderr, "watchdog: the tests did not finish in 240 s\n");
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), 3);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    /* The message boxes and dialogs of the tests must not wait for a user
     * if something goes wrong: they are dismissed by the tests, and this
     * bounds the rest. */
    CreateThread(nullptr, 0, Watchdog, nullptr, 0, nullptr);
    LoadLibraryA("comctl32.dll");
    NoteWindowsAtExit();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
