/*
 * command_line.h - the program's own reader of its command line.
 *
 * Portable: no windows.h, so that it is tested natively as well.
 *
 * The rules, for the whole line, parameter 0 (the program's name as the
 * line spells it) included:
 *  - parameters are separated by runs of characters with codes 1 to 32;
 *  - a double quote opens a quoted stretch that ends at the next double
 *    quote or at the end of the line; the quotes are dropped and everything
 *    between them is kept, blanks included; quoted and unquoted stretches
 *    join, so a"b c"d is the one parameter ab cd;
 *  - two double quotes in a row where a parameter would begin are skipped
 *    like blanks, so "" alone is no parameter at all;
 *  - a parameter holds at most kMaxParameterLength characters; the rest of
 *    a longer run starts the next parameter (a quoted stretch that was open
 *    at the cut stays open in it).
 */
#ifndef PDXKEEP_APP_COMMAND_LINE_H
#define PDXKEEP_APP_COMMAND_LINE_H

#include <string>
#include <vector>

inline constexpr size_t kMaxParameterLength = 4096;

/* Every parameter of the line, parameter 0 first.  A null line gives none. */
std::vector<std::string> SplitCommandLine(const char *line);

/* The parameters after parameter 0. */
std::vector<std::string> CommandLineArguments(const char *line);

#endif
