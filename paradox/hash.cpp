/*
 * paradox/hash.cpp - the stream hash of the digests and the unit hash of
 * the read-back (see hash.h for what each hashes): XXH3-64, over the
 * xxHash header alone (XXH_INLINE_ALL, as in digest.cpp).
 */
#include "paradox/hash.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <new>

namespace paradox {

static_assert(sizeof(XXH3_state_t) <= StreamHash::state_bytes &&
                  alignof(XXH3_state_t) <= 64,
              "StreamHash::state_ holds an XXH3_state_t");

static XXH3_state_t *state_of(unsigned char *bytes)
{
    return std::launder(reinterpret_cast<XXH3_state_t *>(bytes));
}

StreamHash::StreamHash(uint64_t seed)
{
    /* Zeroed first (XXH3_INITSTATE does as much): the reset compares the
     * seed with the one the state held, and keeps the secret it derived
     * from that one when they are equal, so a state of stray bytes that
     * happen to hold the seed would hash with a stray secret. */
    XXH3_64bits_reset_withSeed(new (state_) XXH3_state_t{}, seed);
}

void StreamHash::add(const uint8_t *p, size_t n)
{
    if (n > 0)
        XXH3_64bits_update(state_of(state_), p, n);
}

uint64_t StreamHash::value() const
{
    return XXH3_64bits_digest(state_of(const_cast<unsigned char *>(state_)));
}

uint64_t hash_bytes(const uint8_t *p, size_t n, uint64_t seed)
{
    return XXH3_64bits_withSeed(p, n, seed);
}

uint64_t unit_hash(uint64_t unit, const uint8_t *p, size_t n)
{
    return hash_bytes(p, n, 0x6A09E667F3BCC909ull ^ (unit * 0x9E3779B97F4A7C15ull));
}

} // namespace paradox
