/*
 * paradox/repair.h - repairing a damaged table: the format side.
 *
 * A repair gives back every record of a damaged table that can be saved,
 * says what could not be, and changes nothing that it is not sure of
 * ("The repair" in docs/format.md).  Its work on the .DB:
 *
 *  1. Salvage::analyse reads the .DB once in file order, as far as the file
 *     goes (a file cut short keeps every record that lies whole in it), and
 *     keeps a summary of each block: its links, its offset word, its first
 *     and last key, the sum of its records' hashes.  A block whose offset
 *     word is not a record count loses its records (they cannot be told
 *     apart); a record whose blob pointer resolves to nothing keeps the
 *     record and loses the value (the field made blank).
 *  2. Which blocks hold live records: every block with records that the
 *     free list (walked from 0x4D up to any damage) does not hold.  So a
 *     block that no one accounts for is taken for a lost piece of the
 *     chain, and a free block's leftovers stay behind.
 *  3. Their order: the pieces that agreeing links (next and prev) join,
 *     placed from the header's first block on, each piece after the one a
 *     one-sided link names; where no link tells, by block number, and the
 *     report says so.  A keyed table whose pieces are not certain, or whose
 *     keys do not ascend along them, has its blocks put in key order
 *     instead, as far as the evidence of paradox/key_order.h decides; where
 *     it cannot, the table is left as it is.
 *  4. Records whose key equals one kept before them, or that the evidence
 *     shows out of order, go to the problems table; the first of each key
 *     stays.
 *  5. The table the repair writes is then read through a sound table of
 *     its own (virtual_db): the salvaged blocks on one chain 1 -> 2 -> ...,
 *     the header's counts made to fit, every dropped record and blanked
 *     value applied, so that the pack's writing and read-back
 *     (paradox/pack.h) make the new files from it.
 *
 * Nothing here writes a file or decides what the engine does with the
 * family (engine/repair.cpp does): this is the format's share only.
 */
#ifndef PDXKEEP_PARADOX_REPAIR_H
#define PDXKEEP_PARADOX_REPAIR_H

#include "os/file.h"
#include "paradox/key_order.h"
#include "paradox/pack.h"
#include "paradox/table.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace paradox {

/* One line of what a repair found and did. */
struct RepairNote {
    enum class Kind {
        found,          /* damage the checks found */
        fixed,          /* a count, a link or the free list recomputed */
        saved,          /* records saved (count) */
        lost,           /* records that could not be saved, and where they were */
        blanked,        /* a blob value that resolved to nothing, made blank */
        moved,          /* records moved to the problems table (count) */
        uncertain,      /* an order the repair could not be sure of */
        index_rebuilt,  /* an index written afresh */
        index_left,     /* an index that still needs a rebuild */
    };
    Kind kind;
    std::string text;
    uint64_t count = 0;
};

/* A record of the original .DB: its block and its place in the block. */
struct RecordRef {
    uint16_t block = 0;
    uint16_t index = 0;
};

struct SalvageOptions {
    /* The most blob values a repair names one by one in its report; the
     * rest are counted. */
    size_t named_blanks = 100;
};

/* The analysis of a .DB (steps 1 to 4 above) and the sound table it gives
 * (step 5).  One use: analyse, then the rest. */
class Salvage {
public:
    /* db: the .DB, its header parsed (BlockFile::open); mb: its blob file
     * (null when there is none), whose structure check decides which
     * pointers resolve.  A false return means the table cannot be repaired
     * (cannot_repair() says why); an I/O failure shows in the readers. */
    bool analyse(BlockFile &db, BlobFile *mb, const SalvageOptions &opt = {});
    const std::string &cannot_repair() const { return cannot_; }
    const std::vector<RepairNote> &notes() const { return notes_; }

    uint32_t saved() const { return saved_; }
    const std::vector<RecordRef> &moved() const { return moved_; }
    /* Whether anything of the .DB was found wrong (any note of kind found). */
    bool damaged() const { return damaged_; }
    /* Records or values lost: the run's exit status says so. */
    bool lost_anything() const { return lost_anything_; }

    /* The salvaged table as one sound .DB: header (its counts made to fit)
     * and blocks 1..n on one chain, read through the original's reader.
     * The Reader shares this Salvage's state: keep it alive meanwhile. */
    Reader virtual_db() const;
    /* The sum of key_sum_hash over every saved record as it will be in
     * the new .DB (blanked values zero, blob locations left out: they move
     * where the .MB is laid out afresh), in any order: the read-back
     * compares it with the new file's (record_sum). */
    uint64_t saved_sum() const { return saved_sum_; }
    /* The same over the saved records' primary keys alone (a keyed
     * table): what a maintained secondary index that still fits the
     * table holds (the verifier's secondary-keys check). */
    uint64_t saved_key_sum() const { return saved_key_sum_; }

    /* The record of the original a moved one is, with its blanks, into
     * out (a record's size). */
    bool read_record(const RecordRef &r, std::vector<uint8_t> &out) const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
    std::string cannot_;
    std::vector<RepairNote> notes_;
    std::vector<RecordRef> moved_;
    uint32_t saved_ = 0;
    uint64_t saved_sum_ = 0, saved_key_sum_ = 0;
    bool damaged_ = false;
    bool lost_anything_ = false;
};

/* The sum of key_sum_hash over every record of a .DB's chain (the
 * read-back's side of Salvage::saved_sum); false when the walk fails. */
bool record_sum(BlockFile &db, uint64_t *sum, std::string *why);

/* The header of a primary index for the table db: the old one's (old,
 * when it parses and fits the table's key) with its counts cleared, or
 * one made from the .DB's: file type 1, the key's fields, its record size,
 * the .DB's block size (at most 2 KiB), version and sort order.  A header alone: an
 * index of no blocks, which the pack's IndexWriter fills. */
std::vector<uint8_t> primary_index_header(const Header &db, const Header *old);


/* The header of an index tree (.PX over a .DB, .Y over a .X) of file type
 * `type` over the file data (its first key_fields fields): the old one's
 * (old, when it parses and fits) with its counts cleared, or one made
 * from data's header. */
std::vector<uint8_t> index_tree_header(const Header &data, uint16_t key_fields, uint8_t type,
                                       const Header *old);

/* A maintained secondary index made afresh over the records saved, where
 * the evidence allows it ("Secondary indexes in a repair" in
 * docs/format.md): which table column each of its fields copies is shown
 * by the old index's own entries (every entry whose record was saved holds
 * that record's values, upper-cased where the index ignores case), or,
 * where none can be read, by its field numbers naming columns of its
 * fields' types; its order is known (paradox/key_order.h) for every pair
 * of neighbours; it is not descending, and not of a kind whose flags no
 * file explains.  x gets the new .X (its old header with the counts made
 * to fit, records in key order, blocks full, Blk Num 1 for the pack to
 * set); the return is "" when made, else why not. */
std::string rebuild_secondary(const Header &db, const Reader &saved, BlockFile &old_x,
                              size_t budget, std::vector<uint8_t> *x);

/* The header of the problems table of db (`<table>_keyviol.db`): the
 * .DB's header as an unkeyed table of `records` records in `blocks`
 * blocks on one chain. */
std::vector<uint8_t> problems_table_header(const Header &db, uint32_t records, uint16_t blocks);

} // namespace paradox

#endif
