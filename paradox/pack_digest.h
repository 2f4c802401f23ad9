/*
 * paradox/pack_digest.h - what a pack's digest takes of the table, in one
 * place for the two sides that must take it alike: the writing, which
 * hashes what it writes, and the read-back, which hashes what it reads
 * (PackDigest in pack.h; "The read-back" in docs/format.md).
 *
 *  - a record: its bytes with every blob location zeroed when the .MB is
 *    laid out afresh, since the locations move (the blob hash checks what
 *    they name);
 *  - a blob: its place among the blobs, its length and modification
 *    number (6 bytes), then its bytes, each blob's hash summed;
 *  - a .X: every unit (header, blocks, bytes past them) as a file's are
 *    taken, but with the Blk Num of every record of its chain zeroed (the
 *    hint that the pack sets); and apart, each record's Blk Num at its
 *    place (x_hint_share), summed;
 *  - a file: the sum of the unit hashes of its header, its blocks and any
 *    bytes past them (UnitGrid), so that every byte counts.
 */
#ifndef PDXKEEP_PARADOX_PACK_DIGEST_H
#define PDXKEEP_PARADOX_PACK_DIGEST_H

#include "paradox/hash.h"
#include "paradox/table.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace paradox {

/* The blob fields of a table's records. */
std::vector<const Field *> blob_fields(const Header &h);

/* Where a blob field keeps its pointer: its last 10 bytes, the u32
 * location first (docs/format.md, "Fields and record values"). */
inline size_t blob_pointer_at(const Field *f) { return f->offset + f->size - fmt::blob_pointer_size; }

/* A block's records as the digest takes them where the blobs move: one
 * after another into masked (resized) with every blob location zeroed,
 * to be hashed at once (a hash call for each record costs more than its
 * bytes). */
void mask_block_blob_locations(const Block &b, const std::vector<const Field *> &bfields,
                               std::vector<uint8_t> &masked);

/* One blob's part of the blob hash, which is their sum: its bytes, hashed
 * with a seed made of its place among the blobs the records name (in
 * chain order, then field order), its length and its modification number.
 * A sum, so that the read-back may take the blobs in the order of the
 * file, and the writing in the order of the records.  A blob that comes
 * in pieces is streamed (add, value); one whole at hand is hashed at once
 * (whole), with the same value and without a stream's set-up. */
class BlobShare {
public:
    BlobShare(uint64_t seq, const fmt::BlobPointer &p);
    void add(std::span<const uint8_t> bytes) { h_.add(bytes.data(), bytes.size()); }
    uint64_t value() const;
    static uint64_t whole(uint64_t seq, const fmt::BlobPointer &p, std::span<const uint8_t> bytes);

private:
    static uint64_t seed(uint64_t seq, const fmt::BlobPointer &p);
    static uint64_t finish(uint64_t seq, uint64_t h);
    uint64_t seq_;
    StreamHash h_;
};

/* A block of a .X on its chain as the digest takes it: the unit hash of
 * its bytes with the Blk Num (last 2 bytes) of each of its `records`
 * records of record_size zeroed, made in scratch. */
uint64_t x_unit_without_hints(uint16_t number, std::span<const uint8_t> block, uint32_t records,
                              uint32_t record_size, std::vector<uint8_t> &scratch);

/* One record's Blk Num at its place (block, record): a bijection of the
 * three, so that the sum of them over a .X stands for every hint. */
inline uint64_t x_hint_share(uint16_t block, uint32_t record, uint16_t hint)
{
    return mix_splitmix64(uint64_t(block) << 32 | uint64_t(record) << 16 | hint);
}

/* The units of a block file for the content hash: the header is unit 0,
 * block k unit k, and bytes past the last block one unit more. */
struct UnitGrid {
    uint64_t header_size, block_size, size;
    uint64_t start(uint64_t unit) const
    {
        return unit == 0 ? 0 : header_size + (unit - 1) * block_size;
    }
    uint64_t end(uint64_t unit) const { return std::min(size, start(unit + 1)); }
};

/* Reads a whole file in pieces of whole units, each up to about a
 * megabyte; *sum gets the sum of its units' hashes, and each piece goes to
 * piece(offset, bytes), which stops the walk by returning false. */
enum class UnitWalk { done, read_failed, stopped };
UnitWalk for_each_unit_piece(
    const Reader &r, const UnitGrid &g, uint64_t *sum,
    const std::function<bool(uint64_t from, const std::vector<uint8_t> &bytes)> &piece);

/* The sum of a whole file's unit hashes; false when it cannot be read. */
bool sum_units(const Reader &r, const UnitGrid &g, uint64_t *sum);

} // namespace paradox

#endif
