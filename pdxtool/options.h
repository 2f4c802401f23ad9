/*
 * pdxtool/options.h - the options of a command line, read in one pass
 * the same way for every command.
 *
 * Options may come anywhere after the command name, each at most once, as
 * "--log FILE" or "--log=FILE"; "--" ends them, so a table named "--x.db"
 * can still be given.  An option that the command does not take is an
 * error, named in the one line that the scan gives back.
 */
#ifndef PDXKEEP_PDXTOOL_OPTIONS_H
#define PDXKEEP_PDXTOOL_OPTIONS_H

#include <string>
#include <utility>
#include <vector>

namespace pdxtool {

struct Scanned {
    std::vector<std::string> positional;
    std::vector<std::pair<std::string, std::string>> options;   /* name, value */
};

/* with_value: the options that take a value; flags: those that take none.
 * Gives "" or what is wrong ("unknown option --frob", "--log needs a
 * value"). */
std::string scan(const std::vector<std::string> &args, const std::vector<std::string> &with_value,
                 const std::vector<std::string> &flags, Scanned *out);

/* The value of an option given (a flag's is ""), or null. */
const std::string *option(const Scanned &s, const char *name);

/* Whether an argument asks for help: "--help", "-h" or "/?". */
bool asks_for_help(const std::string &arg);

} // namespace pdxtool

#endif
