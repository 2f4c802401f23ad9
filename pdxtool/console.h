/*
 * pdxtool/console.h - standard output and error as the user sees them,
 * the one way every command writes its text.
 *
 * Two kinds of text come in: the engine's 8-bit form (names of files and
 * tables, the engine's words, the command line: on Windows the ANSI code
 * page, on POSIX the bytes of the file system, normally UTF-8), and UTF-8
 * (names and values read from inside a table, decoded from its code page
 * by paradox/record.h).  Each is converted once, here:
 *  - to a Windows console as wide characters (WriteConsoleW), so that
 *    Cyrillic reads right whatever the console's code page (chcp 866,
 *    1251 or 65001);
 *  - redirected to a file or a pipe as UTF-8 without a byte-order mark
 *    (a stream may be appended to with >>, and a filter such as findstr
 *    or "for /f" must see each line start with its first word), lines
 *    ending in CRLF on Windows and LF on POSIX;  `dump --encoding`
 *    writes in a single-byte code page instead (set_output_code_page);
 *  - on POSIX to a terminal as the UTF-8 it is.
 *
 * A write that fails (a closed pipe, a console gone) is ignored: the
 * console never stops a run.  What differs by platform (the Win32 console
 * API, isatty) is in console_win32.cpp and console_posix.cpp
 * (console_platform.h).
 *
 * On a terminal a long run shows its progress in one line that is rewritten
 * in place (at most ten times a second) and wiped before the next plain
 * line; redirected, only the plain lines appear.
 */
#ifndef PDXKEEP_PDXTOOL_CONSOLE_H
#define PDXKEEP_PDXTOOL_CONSOLE_H

#include <chrono>
#include <cstdint>
#include <string>

namespace pdxtool {

/* An 8-bit text of the engine as UTF-8 (identity on POSIX):
 * os::native_to_utf8. */
std::string engine_text_to_utf8(const std::string &text);

class Console {
public:
    Console();
    ~Console();
    Console(const Console &) = delete;
    Console &operator=(const Console &) = delete;

    /* One line of standard output (line) or error (error), text in the
     * engine's form; its control characters are written as
     * os::escape_line writes them, so that a name makes no line of its
     * own, and the line end is added. */
    void line(const std::string &text);
    void error(const std::string &text);
    /* The same for text in UTF-8. */
    void line_utf8(const std::string &text);
    void error_utf8(const std::string &text);
    /* Text in UTF-8 as it is: nothing escaped, each "\n" the platform's
     * line end (help texts). */
    void text_utf8(const std::string &text);
    /* Bytes of UTF-8 to standard output exactly as given (CSV, which
     * ends its own lines in CRLF), but for the output code page. */
    void data_utf8(const std::string &text);

    /* Standard output, when it is redirected, in the single-byte code
     * page cp (paradox/codepage.h) instead of UTF-8; 0 for UTF-8.  A
     * character without a byte there is written as '?' and counted. */
    void set_output_code_page(uint16_t cp) { output_cp_ = cp; }
    size_t replaced() const { return replaced_; }
    /* Whether standard output is a console or terminal (not redirected). */
    bool is_terminal() const { return terminal_; }

    /* The progress line (terminal only, text in the engine's form); the
     * first call after a plain line always shows, later ones at most
     * every 100 ms. */
    void progress(const std::string &text);
    bool progress_shown() const { return terminal_ && !progress_off_; }
    /* No progress line from now on (--quiet). */
    void no_progress() { progress_off_ = true; }

private:
    enum class Stream { out, err };
    void write(Stream s, const std::string &utf8, bool lines);
    void clear_progress();

    bool terminal_ = false;
    bool progress_off_ = false;
    uint16_t output_cp_ = 0;
    size_t replaced_ = 0;
    size_t progress_width_ = 0;         /* characters of the progress line shown */
    bool progress_fresh_ = true;
    std::chrono::steady_clock::time_point last_progress_{};
};

/* The console of this process: every command writes through it. */
Console &console();

/* "34.5 MiB", "812 KiB", "17 bytes" */
std::string byte_count(uint64_t bytes);

} // namespace pdxtool

#endif
