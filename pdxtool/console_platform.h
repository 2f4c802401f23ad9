/*
 * pdxtool/console_platform.h - the half of the console that differs by
 * platform: console_win32.cpp (the Win32 console API) and
 * console_posix.cpp.  Only console.cpp and main.cpp use it; everything
 * else writes through the Console (console.h).
 */
#ifndef PDXKEEP_PDXTOOL_CONSOLE_PLATFORM_H
#define PDXKEEP_PDXTOOL_CONSOLE_PLATFORM_H

#include <string>

namespace pdxtool::platform {

enum class Stream { out, err };

/* At the start of main: the standard streams made ready for the console's
 * writes (binary on Windows, so that the C runtime adds no CR of its own;
 * on POSIX a write to a closed pipe fails instead of ending the process,
 * so that a pager that quits never stops a backup before its manifest). */
void prepare_streams();

/* Whether the stream is a console or terminal (not redirected). */
bool is_terminal(Stream s);

/* Writes UTF-8 text to the stream when it is a console that takes text as
 * characters (a Windows console, as wide characters whatever its code
 * page); false when it is not one, and the caller writes bytes. */
bool write_to_console(Stream s, const std::string &utf8);

/* The line end of a text file on this platform: CRLF on Windows (Notepad
 * before Windows 10 shows LF alone as one long line), LF on POSIX. */
const char *text_line_end();

} // namespace pdxtool::platform

#endif
