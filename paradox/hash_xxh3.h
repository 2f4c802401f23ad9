/*
 * paradox/hash_xxh3.h - the XXH3-64 calls behind hash.h's StreamHash,
 * hash_bytes and unit_hash, built once for every x86 processor and, in
 * the native build, once more for those with AVX2 (internal).
 *
 * Why twice: the pack hashes everything it writes and everything it
 * reads back (every unit of a new .MB, every blob, every record), about
 * as many bytes as it writes; xxHash picks its vector code when it is
 * compiled, and a build for every x86-64 processor gets SSE2, which on
 * the machines measured hashes 4 KiB units at 11 GB/s against 16 GB/s
 * with AVX2.  XXH3 is defined on its bytes, not on its vector code: both
 * builds give the same value for the same bytes and seed, and the same
 * streaming state (the test holds them to each other and to known values).
 *
 * hash_xxh3_avx2.cpp is compiled with -mavx2 and includes nothing but
 * xxhash.h (XXH_INLINE_ALL: internal linkage only), so that none of its
 * AVX2 code can stand in for an inline function of another file.  The
 * Windows build has the one path: GCC for 32-bit Windows does not keep
 * the stack aligned for AVX spills.
 */
#ifndef PDXKEEP_PARADOX_HASH_XXH3_H
#define PDXKEEP_PARADOX_HASH_XXH3_H

#include <cstddef>
#include <cstdint>

namespace paradox::xxh3 {

/* One build of the four calls.  `state` is an XXH3_state_t that hash.cpp
 * has made (zeroed, then reset here). */
struct Calls {
    const char *name;
    void (*reset)(void *state, uint64_t seed);
    void (*update)(void *state, const uint8_t *p, size_t n);
    uint64_t (*digest)(const void *state);
    uint64_t (*once)(const uint8_t *p, size_t n, uint64_t seed);
};

/* For every processor. */
extern const Calls baseline;
/* The AVX2 build where this program has one and the processor (and its
 * system) can run it, else null. */
const Calls *avx2();
/* What hash.h's calls use: avx2() where there is one, else baseline;
 * chosen once. */
const Calls &chosen();

} // namespace paradox::xxh3

#endif
