/*
 * paradox/key_index.h - the index from primary key to new block that the
 * pack's .X hints are set by ("The secondary indexes" in docs/format.md).
 *
 * Memory: 10 bytes a record (a 64-bit hash of its key and its new block)
 * and a directory of 1 KiB a bucket; a table with more records than
 * PackOptions::key_map_budget allows is done in several passes, each over
 * one range of hashes (pack_write.cpp).
 */
#ifndef PDXKEEP_PARADOX_KEY_INDEX_H
#define PDXKEEP_PARADOX_KEY_INDEX_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace paradox {

/* The new block of every record of one pass, found by the 64-bit hash of
 * its primary-key bytes (key_index_hash, paradox/hash.h).  Entries are kept in 256 buckets by the hash's
 * top byte; once the .DB walk is over each bucket is sorted by hash (a
 * counting sort by the next byte, then the few entries of each of its 256
 * groups in place) and gets a directory of where each group starts.  The
 * .X records are then looked up a window at a time, bucket by bucket, so
 * that every lookup searches a bucket already in the cache instead of
 * missing it somewhere in a table of tens of megabytes, and lands within
 * a group of a few dozen entries.  10 bytes a record, and 1 KiB a bucket.
 *
 * Two keys with the same 64-bit hash (about one chance in 10^7 for a
 * million records) share the lower of their blocks: Blk Num is a hint
 * ("What Blk Num means"), and either block exists. */
class KeyIndex {
public:
    static constexpr unsigned buckets = 256;
    static constexpr size_t bytes_per_entry = sizeof(uint64_t) + sizeof(uint16_t);
    static unsigned bucket_of(uint64_t h) { return unsigned(h >> 56); }
    static unsigned group_of(uint64_t h) { return unsigned(h >> 48) & 0xFF; }

    void reserve(uint64_t expected);
    void clear();
    void add(uint64_t h, uint16_t block)
    {
        unsigned k = bucket_of(h);
        hashes_[k].push_back(h);
        blocks_[k].push_back(block);
    }
    /* Sorts every bucket by hash and makes its directory; equal hashes
     * keep the lower block.  The buckets are shared out among `parts`
     * threads. */
    void seal(unsigned parts);
    /* The block of a key hash, 0 when no record has it.  The hashes of a
     * group are spread evenly over its range, so the search starts where
     * the hash would sit and walks the few entries to it. */
    uint16_t find(uint64_t h) const
    {
        const unsigned k = bucket_of(h), g = group_of(h);
        const uint32_t lo = directory_[k][g], hi = directory_[k][g + 1];
        if (lo == hi)
            return 0;
        const uint64_t *hv = hashes_[k].data();
        size_t i = lo + size_t(((h >> 16) & 0xFFFFFFFFu) * uint64_t(hi - lo) >> 32);
        while (i > lo && hv[i] > h)
            i--;
        while (i + 1 < hi && hv[i] < h)
            i++;
        return hv[i] == h ? blocks_[k][i] : 0;
    }

private:
    static constexpr unsigned groups = 256;     /* by the hash's second byte */

    void seal_bucket(unsigned k);

    std::vector<uint64_t> hashes_[buckets];
    std::vector<uint16_t> blocks_[buckets];
    /* On the heap: 257 KiB would be much for the stack of a worker thread. */
    std::vector<std::array<uint32_t, groups + 1>> directory_ =
        std::vector<std::array<uint32_t, groups + 1>>(buckets);
};

} // namespace paradox

#endif
