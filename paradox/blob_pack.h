/*
 * paradox/blob_pack.h - laying out a fresh blob file (.MB) for a pack.
 *
 * docs/format.md, "The blob file (.MB)" and ".MB in a pack".  The live
 * blobs are laid out in the order the records and their blob fields are
 * met (chain order, then field order), the way the original engine writes
 * a fresh file:
 *  - a blob of a single-blob block (type 2) gets a type 2 block of its own,
 *    ceil((9 + length) / 4096) units, at the end of the file;
 *  - a blob of a suballocated block (type 3) goes into the first block, in
 *    the order of the free-space table, whose free chunks hold it; when none
 *    does, a new type 3 block is appended and its entry takes the first dead
 *    slot of the table, or goes at its end.  Slots are taken from 63 down,
 *    data packed from 0x150 on; a block whose free chunks run out keeps its
 *    entry as a dead one (kind 0) with the count it had before;
 *  - every blob keeps its block type, length and modification number.
 * Nothing is ever moved twice, so one pass over the records gives every
 * new location, and the same pass run again gives the same ones.
 *
 * Memory: the free-space table (at most 672 entries) and, while writing,
 * one 4 KiB image of every type 3 block that still has free chunks.
 */
#ifndef PDXKEEP_PARADOX_BLOB_PACK_H
#define PDXKEEP_PARADOX_BLOB_PACK_H

#include "paradox/table.h"

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace paradox {

struct BlobEntry {
    uint32_t unit = 0;          /* block offset / 4096 */
    uint8_t kind = 0;           /* fmt::MbEntryKind */
    uint16_t count = 0;
};

/* Where each blob goes.  place() is deterministic: two layouts fed the same
 * blobs give the same locations. */
class BlobLayout {
public:
    struct Placed {
        uint32_t location = 0;  /* the record's new u32 location */
        uint32_t unit = 0;      /* of the block */
        uint8_t slot = 0xFF;    /* 0..63, 0xFF for a type 2 block */
        uint32_t data_offset = 0; /* in a type 3 block */
        bool new_block = false;   /* the first blob of a type 3 block */
        bool block_full = false;  /* no chunk of the type 3 block is left */
    };
    /* Places a blob of `length` bytes; `single` for a type 2 blob.  False
     * when the free-space table would overflow (no fresh layout exists). */
    bool place(bool single, uint32_t length, Placed *out);
    /* Units of the file so far (the header is unit 0). */
    uint64_t units() const { return end_; }
    const std::vector<BlobEntry> &entries() const { return entries_; }

private:
    struct Open {               /* a type 3 block that can still take blobs */
        uint32_t entry;         /* its index in entries_ */
        int next_slot = 63;
        uint32_t next_data = fmt::mb_first_data_offset;
    };
    std::vector<BlobEntry> entries_;
    std::vector<Open> open_;    /* in table order of their entries */
    uint64_t end_ = 1;
};

/* One bit for every blob of the original file a record names (a unit and a
 * slot), to find two records that share one.  Covers what a u32 location
 * can name; grows with the file, 8 bytes a unit. */
class BlobUse {
public:
    /* False when the blob was named before. */
    bool claim(const fmt::BlobPointer &p);

private:
    std::vector<uint64_t> bits_;    /* a word per unit: bit 0..63 a slot; one bit for type 2 */
};

/* The header block of the new file: bytes 0x00..0x37 of the old one, the
 * free-space table, zeros to 0xFFF. */
std::vector<uint8_t> blob_header_block(std::span<const uint8_t> old_head,
                                       const std::vector<BlobEntry> &entries);

/* Whether a blob file's fixed header bytes are the ones every known file
 * has (a fresh layout is made only for those). */
bool blob_header_is_known(std::span<const uint8_t> head);

/* Reads a freshly laid out blob file once, front to back: its blocks step
 * to its end, it has no free block, every type 3 block with free chunks has
 * a live entry in the free-space table with exactly that count and every
 * live entry such a block; *unit_sum is the sum of its units' hashes. */
MaybeError check_fresh_blob_file(const std::string &name, const Reader &r, uint64_t *unit_sum);

/* The same checks over the file's bytes handed over in order, a piece of
 * whole units at a time, as another pass reads them (the verifier's pass
 * over a new .MB, BlobFile::observe_walk): one read of the file serves
 * both.  finish() gives the first failure, or that the pieces did not
 * cover the file exactly; failed() whether one is known already. */
class FreshBlobCheck {
public:
    FreshBlobCheck(std::string name, uint64_t size);
    void add(uint64_t from, std::span<const uint8_t> bytes);
    bool failed() const { return error_.has_value(); }
    MaybeError finish(uint64_t *unit_sum);

private:
    Error err(int64_t off, std::string text) const;
    MaybeError step(uint64_t unit, const uint8_t *p);
    std::string name_;
    uint64_t size_, units_;
    std::map<uint32_t, uint16_t> live_;     /* unit -> count of each kind 2 entry */
    uint64_t next_block_ = 0;               /* unit where the next block starts */
    uint64_t seen_ = 0;                     /* units handed over */
    uint64_t sum_ = 0;
    MaybeError error_;
};

} // namespace paradox

#endif
