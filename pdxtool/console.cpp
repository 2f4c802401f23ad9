#include "pdxtool/console.h"

#include <cstdio>

#include "os/file.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace pdxtool {

namespace {

#ifdef _WIN32

std::wstring wide_from_ansi(const std::string &text)
{
    if (text.empty())
        return std::wstring();
    int n = MultiByteToWideChar(CP_ACP, 0, text.data(), int(text.size()), nullptr, 0);
    std::wstring w(size_t(n > 0 ? n : 0), L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_ACP, 0, text.data(), int(text.size()), w.data(), n);
    return w;
}

/* The console behind a standard handle, or null when it is redirected
 * (GetConsoleMode fails on a file or a pipe). */
HANDLE console_of(DWORD which)
{
    HANDLE h = GetStdHandle(which);
    DWORD mode = 0;
    return h != INVALID_HANDLE_VALUE && h != nullptr && GetConsoleMode(h, &mode) ? h : nullptr;
}

/* Every write to the console may fail (a pipe whose reader has gone, a
 * console closed, a full disk behind a redirection), and none stops the
 * run: what must be kept goes to the log and the manifest, which are
 * written before and whatever the console does. */
void write_to(DWORD which, FILE *stream, const std::string &text)
{
    if (HANDLE console = console_of(which)) {
        /* WriteConsoleW takes UTF-16 whatever the console's code page:
         * the one way that shows Cyrillic right under chcp 866 as well. */
        std::wstring w = wide_from_ansi(text);
        DWORD written = 0;
        WriteConsoleW(console, w.data(), DWORD(w.size()), &written, nullptr);
        return;
    }
    std::string utf8 = engine_text_to_utf8(text);
    std::fwrite(utf8.data(), 1, utf8.size(), stream);
    std::fflush(stream);
}

#else

/* (A failed write is ignored, as on Windows; SIGPIPE is ignored in main.) */
void write_to(int fd, FILE *stream, const std::string &text)
{
    (void)fd;
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

#endif

/* Characters, not bytes, for the width of the progress line: UTF-8
 * continuation bytes do not count (on Windows every ANSI byte is one). */
size_t shown_width(const std::string &text)
{
    size_t n = 0;
    for (unsigned char c : text)
        n += (c & 0xC0) != 0x80;
#ifdef _WIN32
    n = text.size();
#endif
    return n;
}

#ifdef _WIN32
const DWORD kOut = STD_OUTPUT_HANDLE, kErr = STD_ERROR_HANDLE;
#else
const int kOut = 1, kErr = 2;
#endif

} // namespace

std::string engine_text_to_utf8(const std::string &text) { return os::native_to_utf8(text); }

Console::Console()
{
#ifdef _WIN32
    terminal_ = console_of(STD_OUTPUT_HANDLE) != nullptr;
#else
    terminal_ = isatty(1) == 1;
#endif
}

Console::~Console() { clear_progress(); }

void Console::clear_progress()
{
    if (progress_width_ == 0)
        return;
    write_to(kOut, stdout, "\r" + std::string(progress_width_, ' ') + "\r");
    progress_width_ = 0;
}

void Console::line(const std::string &text)
{
    clear_progress();
    progress_fresh_ = true;
    write_to(kOut, stdout, text + "\n");
}

void Console::error(const std::string &text)
{
    clear_progress();
    progress_fresh_ = true;
    std::fflush(stdout);
    write_to(kErr, stderr, text + "\n");
}

void Console::progress(const std::string &text)
{
    if (!terminal_)
        return;
    auto now = std::chrono::steady_clock::now();
    if (!progress_fresh_ && now - last_progress_ < std::chrono::milliseconds(100))
        return;
    progress_fresh_ = false;
    last_progress_ = now;
    /* Keep within a common 80-column window so that the line never wraps
     * (a wrapped line cannot be rewritten with a carriage return). */
    std::string shown = os::escape_line(text);
    while (shown_width(shown) > 79)
        shown.pop_back();
#ifndef _WIN32
    /* and never half a UTF-8 character at the end (on Windows every ANSI
     * byte is a character, Cyrillic letters are 0xC0..0xFF there) */
    while (!shown.empty() && (uint8_t(shown.back()) & 0xC0) == 0xC0)
        shown.pop_back();
#endif
    size_t width = shown_width(shown);
    std::string pad = width < progress_width_ ? std::string(progress_width_ - width, ' ') : "";
    write_to(kOut, stdout, "\r" + shown + pad);
    progress_width_ = width > progress_width_ ? width : progress_width_;
}

std::string byte_count(uint64_t bytes)
{
    char buf[32];
    if (bytes >= (uint64_t(1) << 20))
        std::snprintf(buf, sizeof buf, "%.1f MiB", double(bytes) / double(uint64_t(1) << 20));
    else if (bytes >= 1024)
        std::snprintf(buf, sizeof buf, "%llu KiB", static_cast<unsigned long long>(bytes / 1024));
    else
        std::snprintf(buf, sizeof buf, "%llu bytes", static_cast<unsigned long long>(bytes));
    return buf;
}

} // namespace pdxtool
