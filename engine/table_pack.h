/*
 * engine/table_pack.h - packing one table in place, crash-safe (internal).
 *
 * Used by DbiDoRestructure (engine/restructure.cpp) and `pdxtool pack`.
 *
 * The order of a pack, and why it is safe at every step:
 *  1. Complete or clean up an earlier pack of the folder (recover_swaps).
 *  2. Open every member of the family exclusively and keep it open: from
 *     here until its own rename nobody else reads or writes the table.
 *  3. Check the table (paradox::check_packable): anything doubtful is
 *     refused with nothing written.
 *  4. Check the free space for the new .DB, .PX, every .X and the .MB
 *     (when the pack compacts it).
 *  5. Write them as "<member>.pdxkeep-new" beside the table, flush them,
 *     and read them back through the verifier, the record sequence and
 *     every .X compared with the original's.  Until here a failure or a
 *     crash leaves the table as it was, and the temporaries are removed
 *     (now, or by the next recovery).
 *  6. Write the journal (engine/swap_journal.h).  From here on the swap is
 *     completed, by this pack or by whoever opens the folder next.
 *  7. Rename each new member over the old one, the .DB last, then remove
 *     the journal.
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
    std::string text;               /* plain English: what was done or why not */
    paradox::PackPlan plan;         /* what the pack gives back, member by member
                                       (set once the table passed its checks) */
};

/* Packs the table whose .DB is db_path (any letter case of the name).
 * Results: DBIERR_NONE; DBIERR_NOSUCHTABLE, DBIERR_LOCKED (busy),
 * DBIERR_ENCRYPTED, DBIERR_CORRUPT, DBIERR_WRITEPROTECTED,
 * DBIERR_NEEDSREBUILD, DBIERR_INDEXUNSUPPORTED (nothing written);
 * DBIERR_DISKFULL, DBIERR_IO, DBIERR_NOACCESS (nothing changed, unless the
 * text says the swap is left to recovery). */
PackReport pack_table_file(const std::string &db_path, const paradox::PackOptions &opt = {});

} // namespace engine

#endif
