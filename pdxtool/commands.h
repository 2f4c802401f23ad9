/*
 * pdxtool/commands.h - the subcommands of pdxtool.
 *
 * Each command gets its own arguments (after the command name) and returns
 * the exit status: 0 every table done, 1 a table is damaged, busy,
 * refused or failed (or a line could not be written to the log), 2
 * nothing could start: the command line, the alias, the catalogue, the
 * log or the backup folder.  A new command is one function here and one
 * entry, with its help, in the table of help.cpp.  Every text goes out
 * through the console (console.h).
 */
#ifndef PDXKEEP_PDXTOOL_COMMANDS_H
#define PDXKEEP_PDXTOOL_COMMANDS_H

#include <cstddef>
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
int run_repair(const Args &args);
int run_restore(const Args &args);

class RunLog;

/* For verify FOLDER: where the folder holds a backup manifest, every file
 * of the backup against the size and digest it records, each one that is
 * missing, extra or changed on a line of its own; the number of those
 * (0 also when there is no manifest; an unreadable manifest counts one). */
size_t verify_backup_files(const std::string &folder, RunLog &log);

/* A pack or copy that is replacing the table's files now, or that stopped
 * in the middle: its files are then a mixture that no command should read
 * as a table.  The line that verify prints for it ("busy: PATH: ..."),
 * which dump and info give as their refusal too, or "" when there is
 * none.  Needs the engine's session. */
std::string unfinished_replacement(const std::string &path);
/* For a command that reads a table by itself (dump, info): whether such a
 * replacement makes it refuse the table, which it then says on standard
 * error, "pdxtool COMMAND: " and verify's line.  Opens its own session. */
bool refused_as_unfinished(const char *command, const std::string &path);

} // namespace pdxtool

#endif
