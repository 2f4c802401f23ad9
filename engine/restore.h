/*
 * engine/restore.h - a table put back from a backup folder
 * (DbiRestoreTable), a journal set aside (DbiSetAsideJournal), and the
 * kept folders both keep their files in (internal).
 *
 * The order of a restore of table B from backup folder K into folder D,
 * and why nothing is lost at any step:
 *  1. K's family of B: listed, every member opened without sharing (no
 *     symbolic link followed) and held to the end, and checked by the
 *     verifier through those handles, so that what is checked is what is
 *     copied.  A copy into K that stopped half way (a journal of B in K)
 *     is refused: K's files of B are then a mixture.  With the backup's
 *     record of B's files (its manifest), the family held must be those
 *     names and sizes.  Nothing is written yet, anywhere.
 *  2. D's family of B taken as a pack takes it: the replacement lock
 *     (Replacement::begin: an earlier pack, copy or restore of B finished
 *     or undone first), the lock files of the older engine, every member
 *     opened without sharing (no link followed) and for writing, so that
 *     a read-only member is found now; all held to the end.  From here
 *     on nobody else reads or writes B until its swap.
 *  3. Room: the kept copy, the temporaries and a margin, or DISKFULL.
 *  4. The kept copy: a new kept folder (kept_folder), each member of B
 *     copied into it through the handle held, read back and compared
 *     byte for byte, all flushed, then the folder and its parent.  A
 *     crash before that is complete leaves B as it was, and a kept folder
 *     that may be partial (never removed: it is only ever a copy).
 *  5. Each member of K's B written beside D's as a temporary, through the
 *     handle held, and read back and compared byte for byte; with a
 *     record, the digest of the bytes read for it must be the recorded
 *     one.  So the bytes put in place are the very bytes the backup
 *     recorded, whatever happened to K's files between the caller's own
 *     look at them and step 1, or since (POSIX locks are advisory).
 *  6. Commit (replace.h): the journal, then the renames (the .DB last)
 *     and the removals of D's members that K does not have, each old
 *     member's handle closed just before its own step.
 * Before the journal a failure or a crash leaves D's B as it was; from it
 * on B is restored, by this call or by the next recovery; the kept copy
 * is whole before the journal, so the old family is at every moment in
 * place or in its kept folder.  A dry run makes steps 1 to 3 without the
 * lock (which would be a file made): it looks at a replacement at work
 * or left half way, as verify does, instead; and without an open that
 * shuts another program out, even for a moment: it looks for the holders
 * of the files that the restore would open without sharing (holder_of in
 * restore.cpp) and reads through opens shared with everybody.
 */
#ifndef PDXKEEP_ENGINE_RESTORE_H
#define PDXKEEP_ENGINE_RESTORE_H

#include "engine/dbi.h"
#include "os/file.h"

#include <cstdint>
#include <string>
#include <vector>

namespace paradox {
class StreamDigest;
}

namespace engine {

/* The kept folders' root, in the table's folder (dbi.h, "Kept folders"):
 * no extension, so that no table list or family takes it for a table's
 * file, and no dated backup's name. */
constexpr const char *kept_root_name = "pdxkeep-kept";
/* What a kept folder holds, the middle word of its name. */
constexpr const char *kept_before_restore = "before-restore";
constexpr const char *kept_set_aside = "set-aside";
constexpr const char *kept_before_repair = "before-repair";

/* The local time as a kept folder's name begins: "2026-12-22_093000". */
std::string kept_stamp();

/* A kept folder for `what` of table `base` in dir: under dir's
 * pdxkeep-kept, "<stamp> <what> <base>", or "<stamp>-N <what> <base>"
 * (N from 2) while that name is taken.  With make it is made (the root
 * too when missing), and both made durable; without, only its name is
 * chosen, nothing made (a dry run).  The root must be a real folder: a
 * symbolic link there is Err::link, anything else but a folder
 * Err::not_file, and nothing is made in it.  A path longer than
 * max_path is Err::path_too_long, with nothing made.  *path is set once
 * the folder is made, even when what follows (its flush) fails. */
os::Status kept_folder(const std::string &dir, const std::string &what, const std::string &base,
                       bool make, std::string *path, size_t max_path = SIZE_MAX);

/* One file of a family held open, to be kept. */
struct KeptFile {
    std::string name;               /* its file name, kept under it */
    std::string path;               /* where it is (its attributes are kept too) */
    os::File *file = nullptr;       /* open for reading; held without sharing */
    uint64_t size = 0;
};
/* Keeps every file of files, byte for byte, in a new kept folder for
 * `what` of table base in dir (kept_folder): each copied through its
 * handle, read back and compared, all flushed, then the folder.  *kept
 * gets the folder once it is made, even when what follows fails; a copy
 * that does not read back as written is Err::io with *differs set. */
os::Status keep_files(const std::string &dir, const std::string &what, const std::string &base,
                      const std::vector<KeptFile> &files, std::string *kept, bool *differs);

/* The same with a hard link (os::hard_link) for each file whose `linked`
 * is true: a second name in the kept folder, no byte copied.  Only for the
 * files that the caller's replacement renames new ones over, or removes:
 * until then the caller holds them without sharing, after it the kept
 * names are the only ones of the old files, which nobody wrote since.  A
 * file that stays in place (a .VAL, or a .MB that is not rewritten) is
 * copied as keep_files copies it, since a link to it would follow every
 * later change of the live table.  A replacement that does not happen
 * leaves the links aliasing the live table; the caller removes the kept
 * folder then (remove_kept_links).  Where the file system has no hard
 * links (Err::invalid) nothing is left made, *kept is cleared, and the
 * caller copies every file instead. */
os::Status keep_links(const std::string &dir, const std::string &what, const std::string &base,
                      const std::vector<KeptFile> &files, const std::vector<bool> &linked,
                      std::string *kept, bool *differs);
/* Removes the names files have in kept, and the folder. */
os::Status remove_kept_links(const std::string &kept, const std::vector<KeptFile> &files);

/* Copies the first `size` bytes of from into to, then reads to back and
 * compares every byte with from again: a difference is Err::io on to's
 * path with *differs set (a write that the disk or its driver lost or
 * changed: from is held without sharing, so it did not change meanwhile).
 * digest, when given, is fed the bytes read for the copy. */
os::Status copy_checked(os::File &from, uint64_t size, os::File &to, bool *differs,
                        paradox::StreamDigest *digest = nullptr);

/* A dry run's look for another program that holds path open, where the
 * command opens it without sharing, found without an open that shuts
 * anybody out even for a moment: Err::busy when one does (restore.cpp). */
os::Status holder_of(const std::string &path);

/* The lock file of table base among names (dir's) that another program
 * holds, or empty.  A dry run looks with holder_of only; otherwise each is
 * taken with lock_file_held (table_open.h) and kept in *held. */
std::string lock_held_elsewhere(const std::string &dir, const std::vector<std::string> &names,
                                const std::string &base, bool dry_run,
                                std::vector<os::File> *held);

struct RestoreItem {
    DBIRestoreItem item = dbiRESTOREKEPT;
    std::string name;
    uint64_t size = 0;
};

struct RestoreReport {
    DBIResult result = DBIERR_NONE;
    std::string text;               /* plain English, for a failure */
    std::string kept;               /* the kept folder made (a dry run: that would be) */
    std::vector<RestoreItem> items; /* dbi.h's order: KEPT, members, notes */
    bool left_to_recovery = false;  /* failed after the journal: the next
                                       recovery finishes the restore */
    bool in_place = false;          /* failed once the swap was done and its
                                       journal gone: the last flush of the folder */
};

/* One file of the backup's table as the backup recorded it
 * (RESTOREMemberDesc). */
struct RecordedMember {
    std::string name;
    uint64_t size = 0;
    std::string digest;
};

/* Restores table `table` (a base name, any letter case) of folder
 * backup_dir into dir (DbiRestoreTable's work); recorded, when not null,
 * the files the backup recorded of it. */
RestoreReport restore_table(const std::string &dir, const std::string &table,
                            const std::string &backup_dir, bool dry_run,
                            const std::vector<RecordedMember> *recorded = nullptr);

/* DbiSetAsideJournal's work for table `base` in dir: moved gets the
 * names moved, in the order they were moved; a kept folder whose path
 * would be longer than max_path is Err::path_too_long, nothing moved. */
struct SetAside {
    DBIResult result = DBIERR_NONE;
    std::string text;
    std::string kept;
    std::vector<std::string> moved;
};
SetAside set_aside_journal(const std::string &dir, const std::string &base,
                           size_t max_path = SIZE_MAX);

} // namespace engine

#endif
