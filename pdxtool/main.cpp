/*
 * pdxtool - look at and check Paradox tables from the command line.
 *
 *   pdxtool info TABLE.db
 *   pdxtool verify TABLE.db|FOLDER...  |  pdxtool verify --alias ALIAS
 *   pdxtool dump TABLE.db
 *   pdxtool pack TABLE.db...  |  pdxtool pack --alias ALIAS
 *   pdxtool aliases
 *   pdxtool backup ALIAS FOLDER [--dated] [--keep N] [--log FILE]
 *   pdxtool restore ALIAS FOLDER [TABLE.db...] [--log FILE] [--dry-run]
 *   pdxtool recover [--set-aside] TABLE.db...
 *   pdxtool --version
 */
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>

#include "os/file.h"
#include "pdxtool/alias_run.h"
#include "pdxtool/backup_set.h"
#include "pdxtool/commands.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <csignal>
#endif

namespace pdxtool {

struct Command {
    const char *name;
    const char *args;
    const char *what;
    int (*run)(const Args &);
};

static const Command commands[] = {
    {"info", "TABLE.db", "header, fields, keys, space and family of a table", run_info},
    {"verify", "TABLE.db|FOLDER... | --alias ALIAS",
     "check every file of each table (of every table of a folder or an alias);\n"
     "      one line per table",
     run_verify},
    {"dump", "TABLE.db", "the records as CSV (UTF-8)", run_dump},
    {"pack", "TABLE.db... | --alias ALIAS  [--log FILE]",
     "pack each table (or every table of the alias) in place; one line per table", run_pack},
    {"aliases", "", "the alias catalogue: name, type, folder", run_aliases},
    {"backup", "ALIAS FOLDER [--dated] [--keep N] [--log FILE]",
     "copy every table of the alias into FOLDER (--dated: into a new subfolder\n"
     "      named by the time; --keep N: then remove the oldest dated backups beyond N)",
     run_backup},
    {"restore", "ALIAS FOLDER [TABLE.db...] [--log FILE] [--dry-run]",
     "put the tables of a backup (or those named) back into the alias's folder, the\n"
     "      files they replace kept in a folder it names; --dry-run: only say what it would do",
     run_restore},
    {"recover", "[--set-aside] TABLE.db...",
     "finish a pack or copy of each table that was interrupted (--set-aside: move a\n"
     "      journal that cannot be finished, and its temporaries, into a kept folder)",
     run_recover},
};

void out(const std::string &s) { std::fwrite(s.data(), 1, s.size(), stdout); }
void out_line(const std::string &line) { out(os::escape_line(line) + "\n"); }
void err(const std::string &s)
{
    std::fflush(stdout);
    std::fwrite(s.data(), 1, s.size(), stderr);
}

static int usage()
{
    std::string s = "usage:\n";
    for (const Command &c : commands)
        s += std::string("  pdxtool ") + c.name + " " + c.args + "\n      " + c.what + "\n";
    s += "  pdxtool --version\n";
    err(s);
    return exit_usage;
}

} // namespace pdxtool

int main(int argc, char **argv)
try {
#ifdef _WIN32
    /* CSV lines end in CRLF by themselves; stop the C runtime adding CRs. */
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    using namespace pdxtool;
#ifndef _WIN32
    /* A console pipe that is closed (a pager quit, a terminal gone) must not
     * end a backup between its copies and its manifest: a write to it
     * fails instead, and the console ignores that. */
    std::signal(SIGPIPE, SIG_IGN);
#endif
    set_command_line(argc, argv);
    if (argc < 2)
        return usage();
    if (std::strcmp(argv[1], "--version") == 0) {
        out(std::string("pdxtool ") + program_version() + "\n");
        return exit_ok;
    }
    for (const Command &c : commands) {
        if (std::strcmp(argv[1], c.name) == 0) {
            Args args(argv + 2, argv + argc);
            return c.run(args);
        }
    }
    err(std::string("pdxtool: unknown command \"") + argv[1] + "\"\n");
    return usage();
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
