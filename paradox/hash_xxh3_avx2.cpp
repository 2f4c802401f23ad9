/*
 * paradox/hash_xxh3_avx2.cpp - XXH3-64 with AVX2 (hash_xxh3.h says why
 * and why this file includes nothing else).  Compiled with -mavx2; called
 * only where the processor has it.
 */
#ifndef __AVX2__
#error "compile this file with -mavx2"
#endif
#define XXH_INLINE_ALL
#define XXH_VECTOR XXH_AVX2
#include <xxhash.h>

#include "paradox/hash_xxh3_calls.h"

extern "C" {
/* Plain C names, so that the table in hash.cpp reaches them without a C++
 * declaration being compiled here. */
void pdxkeep_xxh3_avx2_reset(void *s, uint64_t seed) { pdxkeep_xxh3_reset(s, seed); }
void pdxkeep_xxh3_avx2_update(void *s, const uint8_t *p, size_t n) { pdxkeep_xxh3_update(s, p, n); }
uint64_t pdxkeep_xxh3_avx2_digest(const void *s) { return pdxkeep_xxh3_digest(s); }
uint64_t pdxkeep_xxh3_avx2_once(const uint8_t *p, size_t n, uint64_t seed)
{
    return pdxkeep_xxh3_once(p, n, seed);
}
}
