/*
 * pdxtool/help.h - the commands of pdxtool in one table: each one's name,
 * its function, its usage lines and its help.  `pdxtool help` (--help,
 * -h, /?) and `pdxtool help COMMAND` print from it on standard output, and
 * a usage error prints the command's usage lines from it on standard
 * error, so that the two never differ.
 */
#ifndef PDXKEEP_PDXTOOL_HELP_H
#define PDXKEEP_PDXTOOL_HELP_H

#include <string>

#include "pdxtool/commands.h"

namespace pdxtool {

struct Command {
    const char *name;
    int (*run)(const Args &);
    const char *usage;      /* its lines, "\n" between them, each after "pdxtool " */
    const char *summary;    /* one line for the list of commands */
    const char *text;       /* what it does, its options and its exit status */
};

/* The command of that name, or null. */
const Command *find_command(const std::string &name);

/* pdxtool help: every command with its usage, the options they share,
 * the exit status, where the alias catalogue is read from (the file that
 * this run would read) and how the output is encoded. */
std::string general_help();
/* pdxtool help COMMAND */
std::string command_help(const Command &c);

/* "pdxtool help": prints the help (all, or the command's, when args names
 * one) on standard output; exit 0, or 2 for a command that does not exist. */
int run_help(const Args &args);

/* A command line that is wrong: "pdxtool COMMAND: WHAT", the command's
 * usage and where to read more, on standard error.  Returns exit_usage. */
int usage_error(const std::string &command, const std::string &what);

} // namespace pdxtool

#endif
