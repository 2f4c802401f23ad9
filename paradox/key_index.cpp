/*
 * paradox/key_index.cpp - sorting the key index (see key_index.h).
 */
#include "paradox/key_index.h"
#include "paradox/pack_threads.h"

#include <cstring>

namespace paradox {

void KeyIndex::reserve(uint64_t expected)
{
    // An even share per bucket, plus an eighth and 16 for uneven hashes: a million records reserve
    // 4410. More entries than that still fit; the vectors grow.
    size_t each = size_t(expected / buckets + expected / buckets / 8 + 16);
    for (unsigned i = 0; i < buckets; i++) {
        hashes_[i].reserve(each);
        blocks_[i].reserve(each);
    }
}

void KeyIndex::clear()
{
    // The vectors keep their memory for the next pass. The directory stays stale until seal runs
    // again, so find must wait for that.
    for (unsigned i = 0; i < buckets; i++) {
        hashes_[i].clear();
        blocks_[i].clear();
    }
}

void KeyIndex::seal(unsigned parts)
{
    // Parts get disjoint bucket ranges, so they need no lock. Three parts take 0..84, 85..169 and
    // 170..255.
    run_parts(parts, [&](unsigned part) {
        for (unsigned k = part * buckets / parts; k < (part + 1) * buckets / parts; k++)
            seal_bucket(k);
    });
}

void KeyIndex::seal_bucket(unsigned k)
{
    std::vector<uint64_t> th;
    std::vector<uint16_t> tb;
    std::vector<uint64_t> &h = hashes_[k];
    std::vector<uint16_t> &b = blocks_[k];
    const size_t n = h.size();
    // Counts go one slot up, so the running sum gives each group's start: sizes 2, 0, 3 become 0,
    // 2, 2, 5.
    uint32_t start[groups + 1] = {};
    for (uint64_t x : h)
        start[group_of(x) + 1]++;
    for (unsigned g = 0; g < groups; g++)
        start[g + 1] += start[g];
    th.resize(n);
    tb.resize(n);
    uint32_t at[groups];
    std::memcpy(at, start, sizeof at);
    for (size_t i = 0; i < n; i++) {
        uint32_t to = at[group_of(h[i])]++;
        th[to] = h[i];
        tb[to] = b[i];
    }
    /* Each group by (hash, block), then written back without the
     * repeats of a hash. */
    uint32_t *dir = directory_[k].data();
    size_t out = 0;
    for (unsigned g = 0; g < groups; g++) {
        dir[g] = uint32_t(out);
        for (uint32_t i = start[g] + 1; i < start[g + 1]; i++) {
            const uint64_t x = th[i];
            const uint16_t y = tb[i];
            uint32_t j = i;
            for (; j > start[g] && (th[j - 1] > x || (th[j - 1] == x && tb[j - 1] > y));
                 j--) {
                th[j] = th[j - 1];
                tb[j] = tb[j - 1];
            }
            th[j] = x;
            tb[j] = y;
        }
        // Equal hashes are neighbours with the lower block first, so keeping the first is enough.
        // Reading from the copies lets h and b be overwritten.
        for (uint32_t i = start[g]; i < start[g + 1]; i++)
            if (i == start[g] || th[i] != th[i - 1]) {
                h[out] = th[i];
                b[out] = tb[i];
                out++;
            }
    }
    dir[groups] = uint32_t(out);
    h.resize(out);
    b.resize(out);
}

} // namespace paradox
