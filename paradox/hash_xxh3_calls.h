/*
 * paradox/hash_xxh3_calls.h - the bodies of the four XXH3-64 calls of
 * hash_xxh3.h, included after xxhash.h (XXH_INLINE_ALL) by each file that
 * builds them, so that both builds are the same code.  Static: each
 * file's stay its own.  Nothing else is included here.
 */
static inline void pdxkeep_xxh3_reset(void *s, uint64_t seed)
{
    XXH3_64bits_reset_withSeed(static_cast<XXH3_state_t *>(s), seed);
}
static inline void pdxkeep_xxh3_update(void *s, const uint8_t *p, size_t n)
{
    if (n > 0)
        XXH3_64bits_update(static_cast<XXH3_state_t *>(s), p, n);
}
static inline uint64_t pdxkeep_xxh3_digest(const void *s)
{
    return XXH3_64bits_digest(static_cast<const XXH3_state_t *>(s));
}
static inline uint64_t pdxkeep_xxh3_once(const uint8_t *p, size_t n, uint64_t seed)
{
    return XXH3_64bits_withSeed(p, n, seed);
}
