/*
 * Registers a callback that enumerates the current thread's top-level windows, hidden ones
 * included, and returns their count as text.
 */
#include "tests/wine/window_count.h"

#include <windows.h>

#include <string>

#include "tests/support/fake_engine.h"

namespace {

BOOL CALLBACK CountWindow(HWND, LPARAM param)
{
    ++*reinterpret_cast<int *>(param);
    // FALSE would stop the enumeration at the first window.
    return TRUE;
}

} // namespace

void NoteWindowsAtExit()
{
    fake_engine::SetExitNote([] {
        int count = 0;
        EnumThreadWindows(GetCurrentThreadId(), CountWindow, reinterpret_cast<LPARAM>(&count));
        return " windows=" + std::to_string(count);
    });
}
