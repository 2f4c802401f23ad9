/*
 * pdxtool/console_win32.cpp - the console's Win32 half (console_platform.h).
 */
#include "pdxtool/console_platform.h"

#include <cstdio>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace pdxtool::platform {

namespace {

/* The console behind a standard handle, or null when it is redirected
 * (GetConsoleMode fails on a file or a pipe). */
HANDLE console_of(Stream s)
{
    HANDLE h = GetStdHandle(s == Stream::out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    DWORD mode = 0;
    return h != INVALID_HANDLE_VALUE && h != nullptr && GetConsoleMode(h, &mode) ? h : nullptr;
}

std::wstring wide_from_utf8(const std::string &text)
{
    if (text.empty())
        return std::wstring();
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
    std::wstring w(size_t(n > 0 ? n : 0), L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), w.data(), n);
    return w;
}

} // namespace

void prepare_streams()
{
    /* Line ends are the console's to write (CRLF when redirected, CSV's
     * own CRLF): stop the C runtime adding CRs. */
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

bool is_terminal(Stream s) { return console_of(s) != nullptr; }

bool write_to_console(Stream s, const std::string &utf8)
{
    HANDLE con = console_of(s);
    if (!con)
        return false;
    /* WriteConsoleW takes UTF-16 whatever the console's code page: the one
     * way that shows Cyrillic right under chcp 866 as well (WriteFile of
     * UTF-8 bytes needs chcp 65001, of ANSI bytes chcp 1251). */
    std::wstring w = wide_from_utf8(utf8);
    DWORD written = 0;
    WriteConsoleW(con, w.data(), DWORD(w.size()), &written, nullptr);
    return true;
}

const char *text_line_end() { return "\r\n"; }

} // namespace pdxtool::platform
