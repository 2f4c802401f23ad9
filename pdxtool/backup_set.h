/*
 * pdxtool/backup_set.h - what `pdxtool backup` and `pdxtool pack --alias`
 * decide without the engine: their command lines, the dated folders of a
 * backup set with the manifest that marks each one, the removal of the
 * oldest ones (--keep) and the lines of the log (--log).
 *
 * A backup set is a folder whose subfolders are named by the local time of
 * their backup, YYYY-MM-DD_HHMMSS (a second backup within the same second
 * gets "-2", "-3" ...; the names still sort by time).  Each finished one
 * holds, beside the copied tables, the manifest "pdxkeep-backup.txt":
 *
 *   pdxkeep backup 1                 magic and version: the first line
 *   alias: DATA
 *   started: 2026-12-22 02:00:00
 *   table: CLIENTS.db: copied        one line per table, in list order
 *   table: ORDERS.db: failed: busy: in use by another program (...)
 *   finished: 2026-12-22 02:00:07
 *   result: complete                 or: incomplete, N of M tables failed
 *
 * in the bytes that the engine gives for names (the ANSI code page on
 * Windows), so that the table names in it are the file system's own.  The
 * manifest is written last, through a temporary name and a rename, so a
 * folder that carries it holds a backup that ran to its end.
 *
 * Pruning is deliberately narrow: only a subfolder named as a dated backup
 * and carrying a manifest with the first line above is ever a candidate;
 * of a candidate only the family members of the tables its manifest lists
 * and the manifest itself are removed, and the folder only when that left
 * it empty.  Whatever else a user keeps in the backup folder stays.
 */
#ifndef PDXKEEP_PDXTOOL_BACKUP_SET_H
#define PDXKEEP_PDXTOOL_BACKUP_SET_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "os/file.h"

namespace pdxtool {

/* ---- command lines ----------------------------------------------------- */

struct BackupCommand {
    std::string alias;
    std::string folder;
    bool dated = false;
    unsigned keep = 0;          /* 0: --keep not given */
    std::string log;            /* "": no --log */
};

struct PackCommand {
    std::string alias;          /* --alias; "" when tables are given */
    std::vector<std::string> tables;
    std::string log;
};

/* Each gives "" for a good command line, else what is wrong with it in
 * one line.  Options may come anywhere after the command name, each at
 * most once, as "--keep N" or "--keep=N"; "--" ends them.  --keep takes
 * 1..100000 and needs --dated (it prunes dated backups only). */
std::string parse_backup_command(const std::vector<std::string> &args, BackupCommand *out);
std::string parse_pack_command(const std::vector<std::string> &args, PackCommand *out);

/* ---- time -------------------------------------------------------------- */

struct LocalTime {
    int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

LocalTime local_time_now();
std::string dated_folder_name(const LocalTime &t);      /* 2026-12-22_020000 */
std::string time_stamp(const LocalTime &t);             /* 2026-12-22 02:00:00 */
/* Whether a folder name is one that dated_folder_name (with a "-N"
 * suffix) gives. */
bool is_dated_folder_name(std::string_view name);

/* ---- the manifest ------------------------------------------------------ */

constexpr const char *manifest_name = "pdxkeep-backup.txt";
constexpr const char *manifest_magic = "pdxkeep backup 1";

struct ManifestMember { std::string file_name; uint64_t size = 0; std::string digest; };
struct ManifestTable {
    std::string file_name;      /* CLIENTS.db */
    std::string result;         /* "copied", or "failed: why" */
    bool damaged = false;       /* "copied, damaged: <damage>" */
    std::string damage;
    std::vector<ManifestMember> members;
};

struct Manifest {
    std::string alias;
    LocalTime started, finished;
    std::vector<ManifestTable> tables;
    size_t failures = 0;
};

std::string manifest_text(const Manifest &m);
/* The table file names of a manifest text; false when its first line is
 * not the magic (not a manifest of ours). */
bool manifest_tables(std::string_view text, std::vector<std::string> *file_names);

/* Creates a new dated subfolder of folder for a backup started at t;
 * *path gets its path. */
os::Status make_dated_folder(const std::string &folder, const LocalTime &t, std::string *path);
/* Writes the manifest into a dated folder (temporary name, flush, rename). */
os::Status write_manifest(const std::string &dated_folder, const Manifest &m);

/* ---- pruning ----------------------------------------------------------- */

struct PruneStep {
    std::string name;           /* the dated folder */
    bool removed = false;
    std::string why;            /* when not removed: what was in the way */
};

/* The dated backups of folder that carry a manifest, oldest first. */
std::vector<std::string> marked_backups(const std::string &folder);

/* Removes the oldest marked backups of folder beyond the keep newest.
 * Call it only after a backup that succeeded for every table; nothing at
 * all is done when last_backup_failed is true. */
std::vector<PruneStep> prune_backups(const std::string &folder, unsigned keep,
                                     bool last_backup_failed);

/* ---- the log ----------------------------------------------------------- */

/* "2026-12-22 02:00:07 CLIENTS.db: copied\n" */
std::string log_line(const LocalTime &t, std::string_view line);

/* Appends text at the end of the file, created when missing. */
os::Status append_to_file(const std::string &path, std::string_view text);

} // namespace pdxtool

#endif
