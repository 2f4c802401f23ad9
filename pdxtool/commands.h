/*
 * pdxtool/commands.h - the subcommands of pdxtool.
 *
 * Each command gets its own arguments (after the command name) and returns
 * the exit status: 0 success, 1 a table is unsound, unreadable or could not
 * be copied or packed, 2 usage or an alias that cannot be opened.
 * A new command is one function here and one line in the table of main.cpp.
 */
#ifndef PDXKEEP_PDXTOOL_COMMANDS_H
#define PDXKEEP_PDXTOOL_COMMANDS_H

#include <string>
#include <vector>

namespace pdxtool {

using Args = std::vector<std::string>;

constexpr int exit_ok = 0;
constexpr int exit_failed = 1;
constexpr int exit_usage = 2;

int run_info(const Args &args);
int run_verify(const Args &args);
int run_dump(const Args &args);
int run_pack(const Args &args);
int run_recover(const Args &args);
int run_aliases(const Args &args);
int run_backup(const Args &args);
int run_restore(const Args &args);

/* For verify FOLDER: where the folder holds a backup manifest, every file
 * of the backup against the size and digest it records, each one that is
 * missing, extra or changed on a line of its own; whether all hold (true
 * also when there is no manifest). */
bool verify_backup_files(const std::string &folder);

/* A pack or copy that is replacing the table's files now, or that stopped
 * in the middle: its files are then a mixture that no command should read
 * as a table.  The line that verify prints for it ("PATH: ...", without
 * its newline), which dump and info give as their refusal too, or "" when
 * there is none.  Needs the engine's session. */
std::string unfinished_replacement(const std::string &path);
/* For a command that reads a table by itself (dump, info): whether such a
 * replacement makes it refuse the table, which it then says on standard
 * error, "pdxtool COMMAND: " and verify's line.  Opens its own session. */
bool refused_as_unfinished(const char *command, const std::string &path);

/* Writes to standard output/error as bytes (no newline translation). */
void out(const std::string &s);
void err(const std::string &s);
/* One line of standard output, its newline added: names from a folder
 * are outside input, and a control byte in one (a line feed) is written
 * as os::escape_line writes it, so that it cannot make a line of its own. */
void out_line(const std::string &line);

} // namespace pdxtool

#endif
