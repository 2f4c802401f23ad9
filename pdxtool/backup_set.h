/*
 * pdxtool/backup_set.h - what `pdxtool backup` decides without the engine:
 * the dated folders of a backup set with the manifest that marks each one,
 * the removal of old ones (--keep) and the log (--log).  The command lines
 * are read in command_lines.h.
 *
 * A backup set is a folder whose subfolders are named by the local time of
 * their backup, YYYY-MM-DD_HHMMSS (a second backup within the same second
 * gets "-2", "-3" ...; they are ordered by the time, then by that number,
 * so "..._020000-10" comes after "..._020000-9").  Each finished one holds,
 * beside the copied tables, the manifest "pdxkeep-backup.txt", written last
 * (temporary name, flush, rename, folder flush), so a folder that carries
 * it holds a backup that ran to its end:
 *
 *   pdxkeep backup 2                 magic and version: the first line
 *   alias: SALES
 *   started: 2026-12-22 02:00:00
 *   table: CLIENTS.db                one block per table, in list order
 *     result: copied                 in place and sound
 *     member: 123456 xxh128:<32 hex> CLIENTS.DB
 *     member: 2048 xxh128:<32 hex> CLIENTS.PX
 *   table: ORDERS.db
 *     result: copied, damaged: ORDERS.DB: offset 0x1800: ... [check]
 *     member: ...
 *   table: STOCK.db
 *     result: failed: busy: in use by another program
 *   finished: 2026-12-22 02:00:07
 *   result: complete                 or: incomplete: <the counts in words>
 *
 * (the lines of a table start with two spaces).  A member line is the size
 * in decimal, the digest of the bytes the copy read and wrote, and the
 * file name, which is the rest of the line.  "result: complete" only when
 * there was at least one table and every table is copied and sound.
 *
 * The text is UTF-8 (the engine's names, in the ANSI code page on Windows,
 * converted), with a byte-order mark and CRLF line ends; a reader takes a
 * mark or none, CRLF or LF.  Every name and engine text in it goes through
 * os::escape_controls, so that no name can make a line of its own (a name
 * holding a line feed cannot forge a "table:" line) and each is read back
 * exactly.  Version 1 (ANSI bytes, LF, lines "table: NAME.db: RESULT", no
 * members) is still read: its copied tables count as copied and sound.
 *
 * Retention (--keep N) removes only what is its own and never the last
 * sound copy of a table:
 *  - it looks only at real folders directly inside the backup folder that
 *    are named as dated backups and carry a manifest of the same alias (as
 *    aliases are compared, ASCII letters in either case).  No link,
 *    junction or other reparse point is followed, and every look and
 *    removal is made relative to the folder as it was opened (os::Dir);
 *  - a backup counts when it copied at least one table, every table
 *    copied and sound, and its manifest says so ("result: complete");
 *  - nothing is removed unless this run's own backup counts;
 *  - the newest N counted backups are kept and everything newer than the
 *    oldest of them; of the older ones each is removed unless it holds
 *    the newest sound copy of some table named in the set's manifests
 *    (kept, and the table named);
 *  - never removed: this run's folder, a folder whose name or manifest
 *    time is later than this run's start (a clock that was once wrong, a
 *    set from another time zone: reported, and neither counted nor
 *    removed), a folder without a manifest (an unfinished backup), one
 *    whose manifest does not read;
 *  - of a backup that goes, only the members its manifest lists (version
 *    1: the family members of its tables) and the manifest are removed,
 *    the manifest last, and the folder only when that left it empty.
 */
#ifndef PDXKEEP_PDXTOOL_BACKUP_SET_H
#define PDXKEEP_PDXTOOL_BACKUP_SET_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "os/file.h"

namespace pdxtool {

/* The program's version, CMake's project(VERSION): "1.0.0". */
const char *program_version();

/* ---- time -------------------------------------------------------------- */

struct LocalTime {
    int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
    auto operator<=>(const LocalTime &) const = default;
};

LocalTime local_time_now();
std::string dated_folder_name(const LocalTime &t);      /* 2026-12-22_020000 */
std::string time_stamp(const LocalTime &t);             /* 2026-12-22 02:00:00 */
bool parse_time_stamp(std::string_view text, LocalTime *out);
/* Whether a folder name is one that dated_folder_name (with a "-N"
 * suffix) gives; *time and *n (1 without a suffix) get its parts. */
bool is_dated_folder_name(std::string_view name, LocalTime *time = nullptr, uint32_t *n = nullptr);
/* The order of dated folder names: by the time, then by N as a number. */
bool dated_before(std::string_view a, std::string_view b);

/* ---- the manifest ------------------------------------------------------ */

constexpr const char *manifest_name = "pdxkeep-backup.txt";
constexpr const char *manifest_magic = "pdxkeep backup 2";
constexpr const char *manifest_magic_v1 = "pdxkeep backup 1";

struct ManifestMember { std::string file_name; uint64_t size = 0; std::string digest; };
struct ManifestTable { std::string file_name; std::string result;   /* "copied", "failed: why" */
                       bool damaged = false; std::string damage;    /* "copied, damaged: <damage>" */
                       std::vector<ManifestMember> members; };

/* Names and texts in the engine's form (the ANSI code page on Windows):
 * the writer converts them, the parser converts them back. */
struct Manifest {
    unsigned version = 2;       /* as read */
    std::string alias;
    LocalTime started, finished;
    std::vector<ManifestTable> tables;
    /* Failures of the run that are no table's (the table list could not
     * be read to its end): such a backup is incomplete. */
    size_t other_failures = 0;
    std::string result;         /* as read: "complete", "incomplete: ..." */
};

/* Copied, and its copy's checks found no damage. */
bool is_sound(const ManifestTable &t);
/* A backup that retention counts: at least one table, every one sound,
 * and (as read) its result line says complete. */
bool is_counted(const Manifest &m);
/* What the result line says of m's tables: "complete", or "incomplete: "
 * and the counts in words. */
std::string manifest_result(const Manifest &m);

std::string manifest_text(const Manifest &m);
/* Version 1 and 2; false for anything else, or a text that does not read
 * as a whole (then it is no manifest of ours). */
bool parse_manifest(std::string_view text, Manifest *out);

/* The base of a table's file name in a manifest: "CLIENTS.db" -> "CLIENTS". */
std::string table_base(const std::string &file_name);

/* The manifest's text in the held folder, read through an open that
 * follows no link (a link or a non-file is refused): Err::not_found when
 * it has none, Err::invalid when it is too big to be one. */
os::Status read_manifest_text(const os::Dir &dir, std::string *text);

/* Creates a new dated subfolder of folder for a backup started at t;
 * *path gets its path. */
os::Status make_dated_folder(const std::string &folder, const LocalTime &t, std::string *path);
/* Writes the manifest into a dated folder (temporary name, flush, rename,
 * folder flush). */
os::Status write_manifest(const std::string &dated_folder, const Manifest &m);

/* ---- the folders of a set ---------------------------------------------- */

/* A dated folder of a backup set that has no manifest: a backup that
 * stopped before its end (or one running now), with the table bases that
 * have pdxkeep's temporaries, journal or lock there.  dir stays open (on
 * Windows it cannot be swapped while it is held). */
struct UnfinishedBackup {
    std::string name;
    os::Dir dir;
    std::vector<std::string> bases;
};
os::Status unfinished_backups(const std::string &folder, std::vector<UnfinishedBackup> *out);

/* ---- retention --------------------------------------------------------- */

struct Retention {
    std::string alias;          /* the alias of this run */
    std::string own;            /* the folder this run made (its name) */
    LocalTime started;          /* this run's start */
    unsigned keep = 0;
};

struct PruneStep {
    enum class What { removed, kept, warning };
    What what = What::kept;
    std::string name;           /* the dated folder */
    std::string why;            /* kept or warning: the reason */
};

/* Applies retention to folder; the steps say what went, what was kept
 * for a reason and what was found out of place.  Removes nothing unless
 * r.own is in the set and counted. */
std::vector<PruneStep> prune_backups(const std::string &folder, const Retention &r);

/* ---- the log ----------------------------------------------------------- */

/* "2026-12-22 02:00:07 CLIENTS.db: copied\r\n": the text converted to
 * UTF-8 with its control characters escaped (os::escape_line). */
std::string log_line(const LocalTime &t, std::string_view text);

/* The log of --log: a regular file opened without following a link, its
 * folder made when missing (one level, as the backup folder is), UTF-8
 * with a byte-order mark when it is new, a line appended for each call. */
class LogFile {
public:
    os::Status open(const std::string &path);
    os::Status append(const LocalTime &t, std::string_view text);
    bool is_open() const { return file_.is_open(); }

private:
    os::File file_;
};

} // namespace pdxtool

#endif
