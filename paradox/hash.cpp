/*
 * paradox/hash.cpp - the stream hash of the digests and the unit hash of
 * the read-back (see hash.h for what each hashes): XXH3-64, over the
 * xxHash header alone (XXH_INLINE_ALL, as in digest.cpp), through the
 * build of it that the processor runs fastest (hash_xxh3.h).
 */
#include "paradox/hash.h"
#include "paradox/hash_xxh3.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "paradox/hash_xxh3_calls.h"

#include <new>

#ifdef PDXKEEP_XXH3_AVX2
extern "C" {
void pdxkeep_xxh3_avx2_reset(void *s, uint64_t seed);
void pdxkeep_xxh3_avx2_update(void *s, const uint8_t *p, size_t n);
uint64_t pdxkeep_xxh3_avx2_digest(const void *s);
uint64_t pdxkeep_xxh3_avx2_once(const uint8_t *p, size_t n, uint64_t seed);
}
#endif

namespace paradox {

namespace xxh3 {

const Calls baseline = {"baseline", pdxkeep_xxh3_reset, pdxkeep_xxh3_update, pdxkeep_xxh3_digest,
                        pdxkeep_xxh3_once};

const Calls *avx2()
{
#ifdef PDXKEEP_XXH3_AVX2
    static const Calls calls = {"avx2", pdxkeep_xxh3_avx2_reset, pdxkeep_xxh3_avx2_update,
                                pdxkeep_xxh3_avx2_digest, pdxkeep_xxh3_avx2_once};
    /* The compiler's test asks the system too whether it saves the AVX
     * registers (XGETBV), not only the processor whether it has them. */
    static const bool usable = __builtin_cpu_supports("avx2");
    return usable ? &calls : nullptr;
#else
    return nullptr;
#endif
}

const Calls &chosen()
{
    static const Calls &c = avx2() ? *avx2() : baseline;
    return c;
}

} // namespace xxh3

static_assert(sizeof(XXH3_state_t) <= StreamHash::state_bytes &&
                  alignof(XXH3_state_t) <= 64,
              "StreamHash::state_ holds an XXH3_state_t");

StreamHash::StreamHash(uint64_t seed)
{
    /* Zeroed first (XXH3_INITSTATE does as much): the reset compares the
     * seed with the one the state held, and keeps the secret it derived
     * from that one when they are equal, so a state of stray bytes that
     * happen to hold the seed would hash with a stray secret. */
    xxh3::chosen().reset(new (state_) XXH3_state_t{}, seed);
}

void StreamHash::add(const uint8_t *p, size_t n)
{
    xxh3::chosen().update(state_, p, n);
}

uint64_t StreamHash::value() const
{
    return xxh3::chosen().digest(state_);
}

uint64_t hash_bytes(const uint8_t *p, size_t n, uint64_t seed)
{
    return xxh3::chosen().once(p, n, seed);
}

uint64_t unit_hash(uint64_t unit, const uint8_t *p, size_t n)
{
    return hash_bytes(p, n, 0x6A09E667F3BCC909ull ^ (unit * 0x9E3779B97F4A7C15ull));
}

} // namespace paradox
