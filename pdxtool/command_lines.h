/*
 * pdxtool/command_lines.h - the command lines of backup, pack and restore,
 * read into what each command needs (options as pdxtool/options.h reads
 * them), so that their checks are tested without running a command.
 */
#ifndef PDXKEEP_PDXTOOL_COMMAND_LINES_H
#define PDXKEEP_PDXTOOL_COMMAND_LINES_H

#include <string>
#include <vector>

namespace pdxtool {

struct BackupCommand {
    std::string alias;
    std::string folder;
    bool dated = false;
    unsigned keep = 0;          /* 0: --keep not given */
    std::string log;            /* "": no --log */
    bool quiet = false;         /* --quiet: only failures on the console */
};

struct PackCommand {
    std::string alias;          /* --alias; "" when tables are given */
    std::vector<std::string> tables;
    std::string log;
    bool quiet = false;
};

struct RestoreCommand {
    std::string alias;
    std::string folder;
    std::vector<std::string> tables;    /* none: every sound table of the manifest */
    std::string log;
    bool dry_run = false;
    bool quiet = false;
};

/* Each gives "" for a good command line, else what is wrong with it in
 * one line.  Options as pdxtool/options.h reads them.  --keep takes
 * 1..100000 and needs --dated (it prunes dated backups only). */
std::string parse_backup_command(const std::vector<std::string> &args, BackupCommand *out);
std::string parse_pack_command(const std::vector<std::string> &args, PackCommand *out);
std::string parse_restore_command(const std::vector<std::string> &args, RestoreCommand *out);

} // namespace pdxtool

#endif
