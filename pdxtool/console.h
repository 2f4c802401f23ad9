/*
 * pdxtool/console.h - standard output and error as the user sees them.
 *
 * Texts come in the engine's 8-bit form: on Windows the ANSI code page
 * (table and alias names as the file system has them), on POSIX the bytes
 * of the file system, normally UTF-8.  On a Windows console they are shown
 * through the wide console call, so Cyrillic names read right whatever the
 * console's own code page (chcp 866, 1251 or 65001); redirected to a file
 * or a pipe they are written as UTF-8.  On POSIX the bytes go out as they
 * are.
 *
 * A write that fails (a closed pipe, a console gone) is ignored: the
 * console never stops a run.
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

    /* A plain line of standard output; the newline is added. */
    void line(const std::string &text);
    /* A line of standard error. */
    void error(const std::string &text);
    /* The progress line (terminal only); the first call after a plain line
     * always shows, later ones at most every 100 ms. */
    void progress(const std::string &text);
    bool progress_shown() const { return terminal_; }

private:
    void clear_progress();

    bool terminal_ = false;
    size_t progress_width_ = 0;         /* characters of the progress line shown */
    bool progress_fresh_ = true;
    std::chrono::steady_clock::time_point last_progress_{};
};

/* "34.5 MiB", "812 KiB", "17 bytes" */
std::string byte_count(uint64_t bytes);

} // namespace pdxtool

#endif
