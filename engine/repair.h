/*
 * engine/repair.h - repairing a damaged table in place, crash-safe
 * (internal; DbiRepairTable in dbi.h, `pdxtool repair`).
 *
 * The order of a repair of table B in folder D, and why nothing is lost
 * at any step:
 *  1. B taken as a pack takes it (engine/table_pack.h): the replacement
 *     lock (Replacement::begin: an earlier replacement of B finished or
 *     undone first), the lock files of the older engine, every member
 *     opened without sharing (no link followed) and, where a new version
 *     may be written, for writing; all held to the end.  Nobody else
 *     reads or writes B from here until its swap.
 *  2. Every check of the verifier over the handles held: a sound table
 *     is left as it is.
 *  3. The plan (paradox/repair.h): which records are saved, in which
 *     order, which values are blanked, which records go to the problems
 *     table, which indexes are kept, rebuilt or taken out.  A table that
 *     cannot be repaired is refused here, with nothing written.
 *  4. Room for the kept copy, the new members, the problems table and a
 *     margin.
 *  5. The kept copy: every member of B that the swap replaces given a
 *     second name in a new kept folder (engine/restore.h, keep_links: a
 *     hard link, no bytes copied, no room taken; after the swap those
 *     names are the old files alone), every member that stays in place
 *     copied there, read back, flushed (on a file system without hard
 *     links, every member copied).  From here on the original family is whole there whatever
 *     happens; a repair that fails before its journal removes the links
 *     again (they would follow the live table), a copy stays.
 *  6. The problems table, when any record goes there: a family of its
 *     own (B_keyviol, or B_keyviol2 ... when that is taken), written as
 *     temporaries, read back and put in place by a replacement of its
 *     own.  It replaces nothing.
 *  7. B's new members written as temporaries through the pack's writing
 *     (paradox::write_packed, over the sound table of the records saved)
 *     and read back: every check of the verifier, every byte as written,
 *     the records as saved (by the pack's digest, and by a sum of every
 *     record that the plan took from the original's own bytes).
 *  8. Commit (replace.h): the journal, then the renames (the .DB last)
 *     and the removal of the indexes taken out, each old member's handle
 *     closed just before its own step.
 * Before the journal a failure or a crash leaves B as it was (and the
 * kept folder, which is only ever a copy, and the problems table, which
 * holds copies); from the journal on B is the repaired table, by this
 * call or by the next recovery.  A dry run makes steps 1 to 4 with
 * shared opens and a look for the holders (as the restore's dry run),
 * and nothing written.
 */
#ifndef PDXKEEP_ENGINE_REPAIR_H
#define PDXKEEP_ENGINE_REPAIR_H

#include "engine/dbi.h"
#include "paradox/pack.h"

#include <cstdint>
#include <string>
#include <vector>

namespace engine {

struct RepairItem {
    DBIRepairItem item = dbiREPAIRFOUND;
    std::string text;
    uint64_t count = 0;
};

struct RepairReport {
    DBIResult result = DBIERR_NONE;
    DBIRepairState state = dbiREPAIRSOUND;
    std::string text;               /* plain English, for a failure */
    std::string kept;               /* the kept folder made (a dry run: that would be) */
    std::vector<RepairItem> items;  /* dbi.h's order */
    bool left_to_recovery = false;  /* failed after the journal: the next
                                       recovery finishes the repair */
    bool in_place = false;          /* failed once the swap was done and its
                                       journal gone: the last flush of the folder */
};

/* The problems table's base for table `base`: "<base>_keyviol". */
std::string problems_base(const std::string &base);

/* Repairs the table whose .DB is db_path (DbiRepairTable's work).  With
 * kept_by_links false the kept folder is a copy even where the file system
 * has hard links (as on one that has none: tests). */
RepairReport repair_table_file(const std::string &db_path, bool dry_run,
                               const paradox::PackOptions &opt = {}, bool kept_by_links = true);

} // namespace engine

#endif
