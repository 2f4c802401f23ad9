/*
 * pdxtool/console_posix.cpp - the console's POSIX half (console_platform.h):
 * a terminal takes the UTF-8 bytes as they are.
 */
#include "pdxtool/console_platform.h"

#include <csignal>

#include <unistd.h>

namespace pdxtool::platform {

void prepare_streams()
{
    /* A console pipe that is closed (a pager quit, a terminal gone) must not
     * end a backup between its copies and its manifest: a write to it
     * fails instead, and the console ignores that. */
    std::signal(SIGPIPE, SIG_IGN);
}

bool is_terminal(Stream s) { return isatty(s == Stream::out ? 1 : 2) == 1; }

bool write_to_console(Stream, const std::string &) { return false; }

const char *text_line_end() { return "\n"; }

} // namespace pdxtool::platform
