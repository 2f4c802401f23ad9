/*
 * paradox/hash.h - every hash the Paradox code computes, and what each
 * one hashes.
 *
 * But for fnv1a64, whose value `pdxtool dump` prints, none of these values
 * is written anywhere or compared with one made by another build: each
 * lives for one run (a verify, a pack and its read-back) and only needs to
 * tell equal inputs from different ones, so each is chosen for its job's
 * input and speed:
 *
 *   StreamHash, hash_bytes   a byte stream of any length, however it is cut
 *                            into pieces: the pack's digests of records,
 *                            blobs and .X entries (paradox/pack.h); XXH3-64,
 *                            the xxHash library's, which the backup's
 *                            digests take already (paradox/digest.h);
 *   unit_hash                one unit of a file (its header, a block, a
 *                            4 KiB unit of a .MB) at its place: XXH3-64
 *                            seeded by the unit's number, summed over a
 *                            file, it proves every byte reads back as
 *                            written, whatever the order of the units;
 *   key_index_hash           a primary key's bytes, for the pack's index
 *                            from key to new block (paradox/key_index.h):
 *                            short keys, sorted by their hash, so its top
 *                            bits must be spread well;
 *   key_sum_hash             a key's bytes, for the verifier's comparison
 *                            of two sets of keys (a .X against its table)
 *                            as sums of these in any order;
 *   fnv1a64                  a blob's bytes, for `pdxtool dump` ("<length>:
 *                            <hex>"): FNV-1a, so that the text is the same
 *                            on every machine and in every build.
 *
 * The key hashes are inline: they run once for every record of a table.
 * The XXH3 ones run through the build of xxHash that the processor runs
 * fastest, with the same values whichever it is (hash_xxh3.h).
 */
#ifndef PDXKEEP_PARADOX_HASH_H
#define PDXKEEP_PARADOX_HASH_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace paradox {

/* The last step of MurmurHash3 (fmix64): every input bit reaches every
 * output bit. */
inline uint64_t mix_murmur3(uint64_t x)
{
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDull;
    x ^= x >> 33;
    x *= 0xC4CEB9FE1A85EC53ull;
    x ^= x >> 33;
    return x;
}

/* The output step of SplitMix64, the same job with other constants. */
inline uint64_t mix_splitmix64(uint64_t z)
{
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

/* Bytes p[i] .. p[i + 3] as a little-endian word (one load on x86). */
inline uint64_t load_le32(const uint8_t *p)
{
    return uint64_t(p[0]) | uint64_t(p[1]) << 8 | uint64_t(p[2]) << 16 | uint64_t(p[3]) << 24;
}

/* Up to 8 bytes as a little-endian word, zeros above them.  The key
 * hashes run once for every record, on keys of a few bytes: a copy of a
 * length known only here would be a call to memcpy each time, so the
 * bytes are taken in loads of a size fixed at compile time, two of them
 * overlapping where n is not a power of two. */
inline uint64_t load_word(const uint8_t *p, size_t n)
{
    if (n >= 8)
        return load_le32(p) | load_le32(p + 4) << 32;
    if (n >= 4)
        return load_le32(p) | load_le32(p + n - 4) << (8 * (n - 4));
    if (n == 0)
        return 0;
    /* n = 1, 2, 3: the first, middle and last byte cover them all. */
    return uint64_t(p[0]) | uint64_t(p[n / 2]) << (8 * (n / 2)) | uint64_t(p[n - 1]) << (8 * (n - 1));
}

/* FNV-1a, 64 bits, continued from h (fnv1a64_basis to start). */
constexpr uint64_t fnv1a64_basis = 0xcbf29ce484222325ull;
inline uint64_t fnv1a64(uint64_t h, std::span<const uint8_t> b)
{
    for (uint8_t c : b) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

/* Streaming 64-bit hash of a byte string, for the digests: the value
 * depends on the bytes only, not on how they were cut into add() calls, so
 * one side may add records one by one and the other whole blocks of them.
 * XXH3-64 with the seed (the xxHash header, as paradox/digest.h uses it):
 * its state is kept here as bytes, so that this header needs no xxhash.h
 * (hash.cpp checks that they fit it). */
class StreamHash {
public:
    explicit StreamHash(uint64_t seed = 0x9E3779B97F4A7C15ull);
    void add(const uint8_t *p, size_t n);
    uint64_t value() const;

    static constexpr size_t state_bytes = 640;

private:
    alignas(64) unsigned char state_[state_bytes];
};
uint64_t hash_bytes(const uint8_t *p, size_t n, uint64_t seed);

/* The hash of unit number `unit` of a file (n bytes at p), to be summed
 * over the file: a unit that moved reads back as another sum. */
uint64_t unit_hash(uint64_t unit, const uint8_t *p, size_t n);

/* The hash of a primary key's n bytes for the pack's key index: short
 * keys are the rule, so no set-up per call; its top 16 bits choose the
 * index's bucket and group. */
inline uint64_t key_index_hash(const uint8_t *p, size_t n)
{
    constexpr uint64_t seed = 0x243F6A8885A308D3ull;
    uint64_t h = seed ^ n;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        h = (h ^ load_word(p + i, 8)) * 0x9E3779B97F4A7C15ull;
        h = (h << 31) | (h >> 33);
    }
    if (i < n)
        h = (h ^ load_word(p + i, n - i)) * 0x9E3779B97F4A7C15ull;
    return mix_murmur3(h);
}

/* The hash of a key's n bytes whose sums over two sets of records compare
 * the sets in any order: keys of up to 8 bytes (most primary keys) go
 * straight into the mixer, longer ones through FNV-1a first.  The final
 * mix must spread every input bit, since sums are compared. */
inline uint64_t key_sum_hash(const uint8_t *p, uint32_t n)
{
    uint64_t h;
    if (n <= 8) {
        h = load_word(p, n);
        h ^= uint64_t(n) << 59;
    } else {
        h = fnv1a64(fnv1a64_basis, std::span<const uint8_t>(p, n));
    }
    return mix_splitmix64(h);
}

} // namespace paradox

#endif
