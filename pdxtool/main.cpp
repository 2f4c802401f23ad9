/*
 * pdxtool - look at, check, copy and pack Paradox tables from the command
 * line.  The commands, their usage and their help are one table
 * (pdxtool/help.cpp); `pdxtool help` lists them.
 */
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>

#include "pdxtool/alias_run.h"
#include "pdxtool/backup_set.h"
#include "pdxtool/commands.h"
#include "pdxtool/console.h"
#include "pdxtool/console_platform.h"
#include "pdxtool/help.h"
#include "pdxtool/options.h"

namespace pdxtool {

/* The command's arguments, or help: "--help", "-h" or "/?" anywhere
 * before "--" asks for the command's help instead of running it. */
static int run_command(const Command &c, const Args &args)
{
    for (const std::string &a : args) {
        if (a == "--")
            break;
        if (asks_for_help(a))
            return run_help({c.name});
    }
    return c.run(args);
}

} // namespace pdxtool

int main(int argc, char **argv)
try {
    using namespace pdxtool;
    platform::prepare_streams();
    set_command_line(argc, argv);
    if (argc < 2)
        return usage_error("", "no command given");
    const std::string first = argv[1];
    if (first == "--version") {
        console().line(std::string("pdxtool ") + program_version());
        return exit_ok;
    }
    Args args(argv + 2, argv + argc);
    if (asks_for_help(first))
        return run_help(args);
    if (const Command *c = find_command(first))
        return run_command(*c, args);
    return usage_error("", "unknown command \"" + first + "\"");
} catch (const std::bad_alloc &) {
    std::fputs("pdxtool: out of memory\n", stderr);
    return pdxtool::exit_failed;
} catch (const std::exception &e) {
    std::fprintf(stderr, "pdxtool: %s\n", e.what());
    return pdxtool::exit_failed;
} catch (...) {
    std::fputs("pdxtool: unexpected failure\n", stderr);
    return pdxtool::exit_failed;
}
