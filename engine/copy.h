/*
 * engine/copy.h - the table copy (DbiCopyTable), internal.
 *
 * A copy of table T to destination D (a folder and a base name) runs:
 *
 *  1. Settle D (settle_copy_destination): finish or undo what a copy that
 *     died there left, so that D holds one whole older copy or none.
 *  2. Write: every member of T's family (never a lock file) is copied,
 *     with every source file open for reading with full sharing, to
 *     "<D base>.<member's extension>.pdxkeep-copy" in D's folder and
 *     flushed.  Before and after, T's .DB header bytes, every member's
 *     size and the family's file names are taken; when they differ, the
 *     temporaries go and the copy starts over, three tries in all, then
 *     DBIERR_TABLECHANGED.
 *  3. Swap, in three phases, each ended by a flush of the folder:
 *     A. the older copy's members go to "<name>.pdxkeep-old", its .DB last
 *        (an older family without a .DB is no table and is removed);
 *     B. the temporaries are renamed to their final names, the .DB last;
 *     C. the "*.pdxkeep-old" files are removed, the .DB's last.
 *
 * So the state of D tells where a copy stopped, and step 1 of the next
 * copy (and the undo after a failed rename) puts it right:
 *   no .DB.pdxkeep-old, other .pdxkeep-old   stopped in A: the final .DB is
 *                                            the older one; rename back
 *   .DB.pdxkeep-old, no final .DB            stopped in B: the final names
 *                                            are new ones; remove them and
 *                                            rename the older copy back
 *   .DB.pdxkeep-old and a final .DB          stopped in C: the new copy is
 *                                            whole; remove the old files
 * plus, in every case, the temporaries are removed.  A final .DB is never
 * beside members of another generation once step 1 has run.  Until then,
 * after a crash in phase A or B, D shows either the older copy with some
 * members moved aside (A) or the new members without their .DB (B, not a
 * table at all); no reader of a Paradox folder takes either for a whole
 * table of mixed generations, since the moved-aside names and a missing
 * .DB are plain to see.
 */
#ifndef PDXKEEP_ENGINE_COPY_H
#define PDXKEEP_ENGINE_COPY_H

#include "os/file.h"

#include <string>
#include <vector>

namespace engine {

constexpr const char *copy_temp_suffix = ".pdxkeep-copy";
/* "<D base>.pdxkeep-lock", held open exclusively for the whole copy, so
 * that two copies to one destination (two programs, or two runs of one)
 * never settle or swap under each other: the second is DBIERR_LOCKED.  One
 * left behind by a crash is held by nobody and is simply taken again. */
constexpr const char *copy_lock_suffix = ".pdxkeep-lock";
constexpr const char *copy_old_suffix = ".pdxkeep-old";
/* Copies of a source that keeps changing before DBIERR_TABLECHANGED. */
constexpr int copy_tries = 3;

/* Step 1 above for table `base` in folder dir; *names (if given) gets the
 * folder's file names afterwards. */
os::Status settle_copy_destination(const std::string &dir, const std::string &base,
                                   std::vector<std::string> *names = nullptr);

} // namespace engine

#endif
