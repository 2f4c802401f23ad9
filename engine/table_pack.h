/*
 * engine/table_pack.h - packing one table in place, crash-safe (internal).
 *
 * Used by DbiDoRestructure (beside it in engine/table_pack.cpp), through
 * which the pack command of the dialog and of `pdxtool pack` reaches it.
 *
 * The order of a pack, and why it is safe at every step:
 *  1. Take the family's lock for the whole pack and complete or clean up
 *     an earlier pack or copy of it (Replacement::begin, engine/replace.h).
 *  2. Open every member of the family exclusively and keep it open: from
 *     here until its own rename nobody else reads or writes the table.
 *  3. Check the table (paradox::check_and_plan): anything doubtful is
 *     refused.  A table whose .MB gets a fresh layout is checked whole
 *     here, in the walk that plans the layout, with nothing written; any
 *     other has only the checks that need no walk of its blocks here, and
 *     the rest in step 5.
 *  4. Check the free space for the new .DB, .PX, every .X and the .MB
 *     (when the pack compacts it).
 *  5. Write them as "<member>.pdxkeep-new" beside the table (each with
 *     the permissions and owner of the member it replaces), the blocks'
 *     checks of step 3 made in the same walk of the table where they were
 *     left to it (one read of the table for both: a table it refuses is
 *     refused as in step 3, its temporaries removed), and read them back
 *     through the verifier, the record sequence and every .X compared
 *     with the original's (all but the .X files on a thread of their own
 *     while the .X hints are set, the .X files, one a thread, once they
 *     are written).  Until here a failure or a crash leaves the
 *     table as it was, and the temporaries are removed (now, or by the
 *     next recovery).
 *  6. Commit (engine/replace.h): flush them, write the journal; from here
 *     on the swap is completed, by this pack or by the next recovery; then
 *     rename each new member over the old one, the .DB last, closing the
 *     old one just before, and remove the journal.
 * A member that is a symbolic link is refused (the rename would replace
 * the link, not the table it points to).
 */
#ifndef PDXKEEP_ENGINE_TABLE_PACK_H
#define PDXKEEP_ENGINE_TABLE_PACK_H

#include "engine/dbi.h"
#include "paradox/pack.h"

#include <string>

namespace engine {

struct PackReport {
    DBIResult result = DBIERR_NONE;
    uint16_t blocks_before = 0;     /* blocks in the .DB before, 0x0C */
    uint16_t blocks_after = 0;      /* and after; equal to before when not packed */
    bool left_to_recovery = false;  /* failed once the journal was written: the
                                       next open of the folder finishes the swap */
    bool in_place = false;          /* failed once the swap was done and its
                                       journal gone: the last flush of the folder */
    std::string text;               /* plain English: what was done or why not */
    paradox::PackPlan plan;         /* what the pack gives back, member by member
                                       (set once the table passed its checks) */
};

/* Packs the table whose .DB is db_path (any letter case of the name).
 * Results: DBIERR_NONE; DBIERR_NOSUCHTABLE, DBIERR_LOCKED (busy: another
 * program holds a member, or another pack or copy of the table is under
 * way), DBIERR_ENCRYPTED, DBIERR_CORRUPT (also: an earlier journal of the
 * table is damaged), DBIERR_WRITEPROTECTED, DBIERR_NEEDSREBUILD,
 * DBIERR_INDEXUNSUPPORTED, DBIERR_NOTSUPPORTED (a member is a symbolic
 * link, or not a regular file) (nothing written);
 * DBIERR_DISKFULL, DBIERR_IO, DBIERR_NOACCESS (nothing changed, unless the
 * text says the swap is left to recovery). */
PackReport pack_table_file(const std::string &db_path, const paradox::PackOptions &opt = {});

} // namespace engine

#endif
