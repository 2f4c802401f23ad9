/*
 * engine/copy.h - the table copy (DbiCopyTable), internal.
 *
 * A copy of table T to destination D (a folder and a base name) runs:
 *
 *  1. The source family: T's own names in its folder (os::list_family_names,
 *     so a folder of thousands of tables is not listed once per table),
 *     after recovery has put right an earlier pack of T there (a pack at
 *     work on T makes the copy busy).
 *  2. A Replacement of D's family (engine/replace.h): D's lock for the
 *     whole copy, and what an earlier copy there left put right.
 *  3. Write: every member of T's family (never a lock file) is copied,
 *     with every source file open for reading with full sharing and
 *     without following a symbolic link (a member that is one is
 *     DBIERR_NOTSUPPORTED), to its temporary in D's folder.  Before the
 *     first byte and after the last, every member's size and modification
 *     and change times, T's .DB header and .MB header block and the
 *     family's file names are taken; when they differ, the temporaries go
 *     and the copy starts over, three tries in all, then
 *     DBIERR_TABLECHANGED.
 *  4. Commit: the new members are renamed in, the .DB last, and members of
 *     an older copy that T does not have are removed, under the journal.
 *
 * In a copy group (DbiBeginCopyGroup) step 4 waits: the copy's
 * Replacement, its lock and its open temporaries join the group's, and
 * the waiting copies are committed together (Replacement::commit_together)
 * at the group's end, or first when
 *  - they hold open_file_budget() files (each holds its lock and one file
 *    per member), or group_bytes_max bytes: beyond that the files of one
 *    flush are many enough for it to cost what theirs cost, and the cache
 *    holds no more unflushed data than that for us;
 *  - the next copy would not have room beside the older copies that the
 *    waiting ones replace, which go only when they are committed;
 *  - the next copy's source or destination has the name of a waiting
 *    copy's destination: its lock is ours already, and its files are not
 *    in place yet.
 *
 * A group lists the source folder once for its copies up to each commit
 * (step 1 takes the family from that listing), and once more before the
 * commit in place of step 3's look after each copy: a copy whose source
 * family gained or lost a member meanwhile is copied again, alone.
 *
 * A new member takes the name of the older copy's member that it replaces
 * when the two differ only in case, so that a rename replaces it on every
 * file system; else it is D's base and the source member's extension.
 *
 * The older copy is never a file that this database has put in place for
 * another destination (another table), nor, when T has a case twin in its
 * folder (paradox/family.h), a file whose base is not spelled exactly as
 * D's: two tables whose names differ only in case are each copied under
 * their own names.  A destination folder that does not tell those names
 * apart (where the new member's name already names the other's file) gets
 * no copy: DBIERR_NAMECLASH, naming both, and the other copy stays.
 *
 * Step 3 takes each member's digest (paradox/digest.h) of the bytes its
 * temporary holds, piece by piece as they are written (os::copy_data; on
 * Linux each piece is read back from the temporary, for a member of more
 * than one piece on a helper thread that follows the kernel's copy); a
 * copy put in place is recorded with its members, sizes and digests for
 * DbiOpenCopyList.
 *
 * The check of each copy in place (DbiRegisterCopyCheck) is made once the
 * copy is wholly in place: its commit done (renames, removals, journal
 * gone, every folder flush), so that what is checked is what a later
 * `pdxtool verify` of the folder reads.  A copy alone is checked on the
 * calling thread after its lock is let go.  A group's copies are handed,
 * at each commit, to the group's CopyChecker (copy_check.h), whose thread
 * checks them while the caller writes the next copies and the next
 * commits wait on the disk; at the group's end the calling thread checks
 * too, from the other end of what is left, and waits for the last.  Why that
 * order is safe:
 *  - the checker reads only files that are in place, under their final
 *    names, and changes nothing;
 *  - nothing in this process changes them while they are read: each
 *    copy's family has a FamilyReader (replace.h) from before its lock is
 *    let go until its check is done, and every replacement and recovery
 *    of a family (a later copy to the same destination, a copy from it, a
 *    pack or restore of it) takes its lock only after the family's
 *    readers are done.  Another program may change the copy meanwhile, as
 *    it may after any check;
 *  - the checker is given the names of the copy's members instead of
 *    listing the folder: the calling thread keeps creating and renaming
 *    temporaries in that folder, and a listing taken between one of its
 *    changes and the note of it could keep a name that is gone (the kept
 *    names of os/file_posix.cpp).  Those are the names the copy put
 *    there, so the look at the family finds the journal and lock gone;
 *  - the checker calls no entry point and holds no Call, so the engine's
 *    call mutex and the one-thread-at-a-time rule of os::File hold: the
 *    files it opens are its own.  It has no progress sink; the caller's
 *    thread calls the sink while it waits at the group's end;
 *  - the outcomes go into the record (PlacedCopy::check) on the calling
 *    thread, after the checker's thread has finished with them.
 */
#ifndef PDXKEEP_ENGINE_COPY_H
#define PDXKEEP_ENGINE_COPY_H

#include "engine/copy_check.h"
#include "engine/dbi.h"
#include "os/file.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace engine {

struct Database;        /* engine/databases.h */

/* Copies of a source that keeps changing before DBIERR_TABLECHANGED. */
constexpr int copy_tries = 3;
/* What the waiting copies of a group may have written before they are
 * committed (above). */
constexpr uint64_t group_bytes_max = uint64_t(256) << 20;

/* A copy that DbiCopyTable accepted in a group but that could not be put
 * in place. */
struct LateCopyFailure {
    std::string dest_name;  /* as DbiCopyTable was given it */
    DBIResult result;
    std::string text;
};

/* One member of a copy put in place. */
struct CopiedMember {
    std::string name;       /* in the destination folder */
    uint64_t size = 0;
    std::string digest;     /* paradox::StreamDigest::text() of the bytes copied */
};

struct PlacedCopy {
    std::string dest_name;  /* as DbiCopyTable was given it */
    std::string dest_dir;   /* its folder */
    std::vector<CopiedMember> members;  /* .DB first */
    /* Its check where it lies (DbiRegisterCopyCheck): none asked for, or
     * handed to the group's checker, or made (`check` says what it found). */
    enum class Checked { no, pending, done } checked = Checked::no;
    CopyCheckOutcome check;
};

/* What a database's copies have put in place. */
struct CopyRecord {
    /* Since the database was opened or its last DbiBeginCopyGroup, in the
     * order they were put in place (DbiOpenCopyList). */
    std::vector<PlacedCopy> list;
    /* Every file put in place since the database was opened -> the copy
     * (destination folder and base) it belongs to; see placed_key(). */
    std::unordered_map<std::string, std::string> owner;
};

/* The .DB header that a copy compares before and after it reads the
 * table (step 3): as long as its header-size field says, the first 2 KiB
 * when that value is implausible (a changing header is all it looks
 * for), never more than the file's size; what the file holds of it. */
os::Status read_db_header(os::File &db, uint64_t size, std::vector<uint8_t> *out);

/* Commits the waiting copies of db's group and ends it (DbiEndCopyGroup,
 * and the database's close hook for a group left open: DbiCloseDatabase
 * and DbiExit reach it through Database::on_close, engine/databases.h),
 * once every copy in place that is to be checked has been; nothing when
 * none is open. */
std::vector<LateCopyFailure> end_copy_group(Database &db);

} // namespace engine

#endif
