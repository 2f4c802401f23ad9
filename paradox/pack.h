/*
 * paradox/pack.h - packing a table: the format side.
 *
 * A pack gives back the space of deleted records ("What a pack changes" in
 * docs/format.md):
 *  - the records are read in chain order and refilled into blocks 1..m,
 *    each full but the last; the free list is dropped and the file cut to
 *    header + m blocks;
 *  - of the .DB header only the fields that name blocks change (0x0A, 0x0C,
 *    0x0E, 0x10, 0x3A, 0x4D); every other byte is kept;
 *  - the .PX of a keyed table is rebuilt over the new blocks, one level or
 *    more, keeping its header bytes but those that name blocks;
 *  - the Blk Num hint of every record of every maintained .X is set to the
 *    new block of its record, found through the primary-key bytes; the .X
 *    keeps every other byte, and the .Y does not change (.X blocks stay);
 *  - the .MB is laid out afresh (paradox/blob_pack.h) in the same pass,
 *    when that makes it smaller: only the u32 location of each moved
 *    blob's pointer changes in the records;
 *  - .VAL, .TV, .FAM are not touched.
 * Packing a packed table gives the same bytes again.
 *
 * This interface knows the format only: which files to write and what
 * goes in them.  Exclusive opens, temporary names, the check of the result
 * and the swap are the engine's (engine/table_pack.h,
 * engine/table_pack.cpp).  Its code, a file a job:
 *   pack_check.cpp       the checks before a pack (pack_check.h)
 *   pack_plan.cpp        the plan: new sizes, the .PX and .MB layouts
 *   pack_write.cpp       write_packed, in its steps, and what its writing
 *                        thread may touch
 *   pack_threads.h/.cpp  that thread's relay, and the work split in parts
 *   pack_writers.h/.cpp  buffered output, the writers of the new .MB and .PX,
 *                        the blobs read many at a time in file order
 *   key_index.h/.cpp     the index from primary key to new block
 *   pack_digest.h/.cpp   what the digest takes, alike for both sides
 *   pack_read_back.cpp   check_packed_data, check_packed_indexes (and in
 *                        two steps: read_packed_indexes,
 *                        finish_packed_indexes)
 * beside paradox/hash.h (every hash) and paradox/blob_pack.h (the fresh
 * layout of a .MB).
 *
 * Memory stays bounded whatever the table's size: the .DB is streamed a
 * block at a time, the .PX level-1 blocks are written as they fill (only
 * the upper levels, one entry per index block, are kept), and the index
 * from primary key to new block that the .X rewrite needs holds a 64-bit
 * hash and a block number per record (10 bytes) up to
 * PackOptions::key_map_budget; a table with more records is done in
 * several passes, each over one range of hashes.  The .X records are
 * looked up a window of blocks at a time, in hash order.  A 520 MB table
 * of 1.8 million records packs in under 40 MiB.
 */
#ifndef PDXKEEP_PARADOX_PACK_H
#define PDXKEEP_PARADOX_PACK_H

#include "os/file.h"
#include "paradox/table.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace paradox {

/* A Reader over a file of the file layer that the caller has open; the
 * first failing size or read is kept in *failure, so that an I/O error is
 * reported as one and not as damage.  f and failure are plain or shared
 * pointers, and must outlive the Reader. */
template <typename FilePtr, typename StatusPtr>
Reader reader_over(FilePtr f, StatusPtr failure)
{
    Reader r;
    uint64_t size = 0;
    if (os::Status st = f->size(&size); !st && failure->ok())
        *failure = st;
    r.size = size;
    r.read = [f, failure](uint64_t off, void *buf, size_t n) {
        os::Status st = f->read_at(off, buf, n);
        if (!st && failure->ok())
            *failure = st;
        return st.ok();
    };
    return r;
}

/* The members a pack may write a new version of: .DB, .PX, .Xnn, .XGn and
 * .MB.  Which of them a given pack writes is in its PackPlan. */
bool pack_rewrites(MemberKind k);

/* Why a table is not packed. */
enum class PackRefusal {
    none,
    damaged,            /* a family file fails the checks */
    encrypted,
    write_protected,    /* 0x38 */
    needs_rebuild,      /* 0x14, 0x2A or 0x4F set */
    index_unsupported,  /* keyed without a matching .PX; an .X not maintained or stale */
    too_large,          /* the new .PX would need counts beyond 32,767 */
    blob_shared,        /* two records name the same blob */
};
const char *pack_refusal_name(PackRefusal r);

struct PackCheck {
    PackRefusal refusal = PackRefusal::none;
    std::string text;   /* plain English, for logs and pdxtool */
    bool ok() const { return refusal == PackRefusal::none; }
};

/* The shape of a rebuilt .PX: levels from the root down. */
struct IndexLayout {
    uint32_t entry_size = 0;        /* .PX 0x00 */
    uint32_t block_size = 0;
    uint32_t per_block = 0;         /* entries a block holds, cp */
    std::vector<uint32_t> blocks;   /* blocks of each level, [0] = root level */
    std::vector<uint32_t> entries;  /* entries of each level */
    uint32_t total_blocks = 0;
    uint32_t total_entries = 0;
    uint32_t max_count = 0;         /* the largest count any entry holds */
    /* Entries of block i of a level: cp - 1 in each but the last, which
     * takes the rest; all of them when the level is one block. */
    uint32_t entries_in_block(size_t level, uint32_t i) const;
};

/* The shape of an index of `blocks` target blocks in blocks of
 * block_size bytes and entries of entry_size: as a pack builds a .PX (a
 * repair builds a .Y so too); false when no tree of 65,535 blocks holds
 * it. */
bool index_layout(uint32_t blocks, uint32_t entry_size, uint32_t block_size, IndexLayout *out);

struct PackPlan {
    uint32_t records = 0;
    uint32_t capacity = 0;          /* records per .DB block */
    uint16_t blocks_before = 0;     /* 0x0C of the .DB */
    uint16_t blocks_after = 0;      /* m */
    uint64_t db_size = 0;           /* bytes of the new .DB */
    bool keyed = false;
    IndexLayout px;                 /* keyed tables */
    uint64_t px_size = 0;
    std::vector<uint64_t> x_sizes;  /* one per secondary index, as now */
    /* The blob file: its size before and after; compacted only when that
     * makes it smaller (and a fresh layout exists).  mb_note says why not. */
    bool has_mb = false;
    bool mb_compacted = false;
    uint64_t mb_size_before = 0;
    uint64_t mb_size_after = 0;     /* = before when not compacted */
    uint64_t mb_blobs = 0;          /* blobs the records name */
    std::string mb_note;
    /* The checks of the blocks are left to write_packed's walk
     * (check_and_plan with walk_in_write, for a table without a blob
     * layout to plan): the table is then read once for both. */
    bool checks_in_write = false;
    /* The checks of the .MB (its structure, every record's pointer into
     * it) are left to write_packed (check_and_plan with walk_in_write, for
     * a table with a blob layout to plan): it reads the .MB once, in file
     * order, for them and for the blobs it copies. */
    bool blob_checks_in_write = false;
    uint64_t bytes_to_write() const;
    /* Bytes given back: by the .DB and the .PX, and by the .MB. */
    uint64_t db_bytes_freed(const Header &db) const;
    uint64_t mb_bytes_freed() const { return mb_size_before - mb_size_after; }
};

/* ".MB 1236992 -> 434176 bytes", or ".MB 53248 bytes, unchanged (why)";
 * "" for a table without one. */
std::string blob_gain_text(const PackPlan &p);

/* The checks before a pack on an open table: headers, the whole verifier,
 * encryption, protection and rebuild flags, the primary index and every
 * secondary index; the first reason to refuse. */
PackCheck check_packable(Table &t);

/* Computes the new sizes, the .PX layout and the .MB layout; refuses a
 * table whose index the format cannot hold (counts above 32,767, index
 * blocks too small) or two of whose records share a blob.  Walks the
 * records once when the table has a blob file. */
PackCheck plan_pack(Table &t, PackPlan *plan);

/* check_packable and plan_pack in one walk of the records.  With
 * walk_in_write, a table whose plan needs no walk (no blob layout to plan)
 * gets only the checks that need no walk (headers, flags, which indexes
 * and their layouts), and plan->checks_in_write: the walk's checks are
 * then made by write_packed as it reads the blocks; a table with one gets
 * every check but those of the .MB, and plan->blob_checks_in_write:
 * write_packed makes those as it reads the .MB. */
PackCheck check_and_plan(Table &t, PackPlan *plan, bool walk_in_write = false);

/* The plan of a table whose checks were made otherwise (a repair's sound
 * table of the records it saves, paradox/repair.h): the sizes and the .PX
 * layout as plan_pack makes them.  The .MB is kept as it is, unless
 * fresh_blobs: then it is laid out afresh whatever its size (a damaged one
 * is replaced so), with the walk of the records that takes. */
PackCheck plan_for_repair(Table &t, bool fresh_blobs, PackPlan *plan);

/* Where the new members go: files opened read/write and empty. */
struct PackTargets {
    os::File *db = nullptr;
    os::File *px = nullptr;             /* keyed tables */
    std::vector<os::File *> x;          /* one per t.secondary_indexes(), same order */
    /* The bytes of each present .X, copied whole with its hints set as it
     * goes; the copies run side by side, so each Reader must be usable on
     * a thread of its own (its own file, its own failure status). */
    std::vector<Reader> x_sources;
    os::File *mb = nullptr;             /* when plan.mb_compacted */
    /* Called once the new .DB is complete, before the .PX and .X are
     * written: the engine starts flushing it meanwhile. */
    std::function<void()> on_db_written;
    /* Called once every new file is complete but for the .X files (which
     * have their size and header by then), and the digest but for its .X
     * parts: from then on write_packed
     * reads and writes only the new .X files (and their sources), so the
     * engine reads the rest back meanwhile (check_packed_data) on another
     * thread.  A pack whose key index takes more than one pass reads the
     * new .DB again for each, and calls it at the end instead. */
    std::function<void()> on_data_written;
};

/* What the new files must read back as, beyond the records themselves. */
struct PackDigest {
    uint32_t records = 0;
    uint64_t record_hash = 0;           /* the records in order (blob locations left
                                           out when the .MB is compacted) */
    uint64_t blob_hash = 0;             /* every blob's place, length, mod and bytes
                                           (a sum of BlobShare, pack_digest.h) */
    /* Each .X: the sum of its units' hashes with the Blk Num of every
     * record of its chain zeroed, taken of the original; and the sum of
     * the hints set, each at its place (pack_digest.h). */
    std::vector<uint64_t> x_hashes;
    std::vector<uint64_t> x_hints;
    /* Every byte written, as sums of unit_hash (paradox/hash.h) over header
     * and blocks.  The .DB's only where the .MB is compacted: record_hash
     * leaves the blob locations out then.  Otherwise every byte of the new
     * .DB is what it must be without them: its header equal to db_header,
     * each block's 6-byte header the one its place and count give (the
     * verifier's chain checks and the read-back's blocks 1..m in order, each
     * full but the last), its records the original's (record_hash) and the
     * rest of the block zeros; and the file's size the plan's. */
    uint64_t db_units = 0, px_units = 0, mb_units = 0;
    std::vector<uint8_t> db_header;     /* the new .DB's header as written */
};

struct PackOptions {
    /* Bytes for the primary key -> block index of one .X pass, 10 bytes a
     * record: 40 MiB holds 4.1 million records at a time, which keeps a
     * pack under 64 MiB whatever the table's size.  Tests set it small to
     * exercise the passes. */
    size_t key_map_budget = size_t(40) << 20;
};

/* Result of writing or checking: an I/O failure, or a fault in the table's
 * (or the new files') content. */
struct PackStatus {
    os::Status io;
    MaybeError error;
    /* The checks made in the writing walk refuse the table (error says
     * why); none for a failure of the writing itself. */
    PackRefusal refusal = PackRefusal::none;
    bool ok() const { return io.ok() && !error; }
    std::string message() const;
};

/* Writes the new .DB, .PX and .X files (not flushed).  t must have passed
 * check_packable and plan_pack, or check_and_plan with the checks left to
 * this walk (plan.checks_in_write, or blob_checks_in_write for the .MB's):
 * then a table that fails them is refused through the status's refusal,
 * with what was written to be thrown away. */
PackStatus write_packed(Table &t, const PackPlan &plan, const PackTargets &out,
                        PackDigest *digest, const PackOptions &opt = {});

/* Reads a table made of the new files back, in two steps, which are all
 * of it together: every byte of each new file as written (by a hash of
 * each header and block; for the .DB of a table whose records are copied
 * as they are, by what each byte must be: PackDigest::db_units), every
 * check of the verifier, the record
 * sequence equal to the original's as the write read it (by a hash),
 * every blob's bytes, length and modification number equal to the
 * original's, the free-space table of a new .MB exact, every .X equal but
 * for its hints and every hint naming a block of the new .DB, the file
 * sizes of the plan.  `packed` is open over the new files (and the
 * untouched .MB, .Y); the original is not read again.
 *
 * The first step reads no .X past its header, so it may run while
 * write_packed sets the hints (see PackTargets::on_data_written); the
 * second checks the .X files, and must follow a first that succeeded, on
 * the same `packed`.  It reads as many indexes side by side, each (its .X
 * and .Y) on a thread of its own, as packed.set_index_threads allows (one
 * after the other by default); the failure is that of the first index in the table's order that fails,
 * as reading them one after the other would give, and *failed (when
 * given) its place in secondary_indexes() (their count when none fails):
 * the indexes before it passed, those after it may not have been read. */
PackStatus check_packed_data(Table &packed, const PackPlan &plan, const PackDigest &digest);
PackStatus check_packed_indexes(Table &packed, const PackPlan &plan, const PackDigest &digest,
                                size_t *failed = nullptr);

/* check_packed_indexes in two steps, for a caller that reads the indexes
 * back while check_packed_data still runs on another thread over the same
 * `packed` (which reads no .X or .Y past its header): read_packed_indexes
 * makes every check but the one of each index's key bytes against the
 * new table's records, which needs check_packed_data's walk;
 * finish_packed_indexes, once check_packed_data has succeeded, makes
 * those and gives the failure, and *failed, as check_packed_indexes. */
struct IndexReadBack {
    PackStatus missing;                 /* the indexes not as the digest has them */
    std::vector<PackStatus> walked;     /* each index's: the verifier's checks */
    std::vector<PackStatus> rest;       /* then the pack's own */
    std::vector<uint64_t> key_sums;     /* the index's side of the key bytes' check */
    bool keys_later = false;
};
IndexReadBack read_packed_indexes(Table &packed, const PackPlan &plan, const PackDigest &digest);
PackStatus finish_packed_indexes(Table &packed, const IndexReadBack &r, size_t *failed = nullptr);

} // namespace paradox

#endif
