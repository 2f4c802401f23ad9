/*
 * paradox/hash.cpp - the stream hash of the digests and the unit hash of
 * the read-back (see hash.h for what each hashes).
 */
#include "paradox/hash.h"

#include <algorithm>

namespace paradox {

/* Eight independent lanes of 8 bytes, so that the multiplications of one
 * stripe do not wait for each other: the loop is bound by the rate of
 * multiplications, not by their latency. */
static constexpr uint64_t lane_multiplier[StreamHash::lanes] = {
    0x9E3779B97F4A7C15ull, 0xC2B2AE3D27D4EB4Full, 0x165667B19E3779F9ull, 0x27D4EB2F165667C5ull,
    0x9FB21C651E98DF25ull, 0xD6E8FEB86659FD93ull, 0xFF51AFD7ED558CCDull, 0xC4CEB9FE1A85EC53ull};
static constexpr unsigned lane_shift[StreamHash::lanes] = {29, 31, 27, 33, 30, 28, 32, 26};

StreamHash::StreamHash(uint64_t seed)
{
    static constexpr uint64_t start[lanes] = {
        0, 0x6A09E667F3BCC908ull, 0xBB67AE8584CAA73Bull, 0x3C6EF372FE94F82Bull,
        0xA54FF53A5F1D36F1ull, 0x510E527FADE682D1ull, 0x9B05688C2B3E6C1Full, 0x1F83D9ABFB41BD6Bull};
    for (unsigned i = 0; i < lanes; i++)
        lane_[i] = seed ^ start[i];
}

/* The lanes over `count` stripes from p, kept in registers meanwhile (the
 * bytes may alias anything, so the compiler would store them after every
 * step otherwise). */
void StreamHash::stripes(const uint8_t *p, size_t count)
{
    uint64_t l[lanes];
    for (unsigned i = 0; i < lanes; i++)
        l[i] = lane_[i];
    for (; count > 0; count--, p += stripe_bytes)
        for (unsigned i = 0; i < lanes; i++) {
            const uint64_t x = (l[i] ^ load_word(p + 8 * i, 8)) * lane_multiplier[i];
            l[i] = x ^ (x >> lane_shift[i]);
        }
    for (unsigned i = 0; i < lanes; i++)
        lane_[i] = l[i];
}

void StreamHash::add(const uint8_t *p, size_t n)
{
    n_ += n;
    if (buffered_) {
        size_t k = std::min(n, stripe_bytes - buffered_);
        std::memcpy(buf_ + buffered_, p, k);
        buffered_ += k;
        p += k;
        n -= k;
        if (buffered_ < stripe_bytes)
            return;
        stripes(buf_, 1);
        buffered_ = 0;
    }
    if (n >= stripe_bytes) {
        stripes(p, n / stripe_bytes);
        p += n / stripe_bytes * stripe_bytes;
        n %= stripe_bytes;
    }
    if (n) {
        std::memcpy(buf_, p, n);
        buffered_ = n;
    }
}

uint64_t StreamHash::value() const
{
    uint64_t h = 0;
    for (unsigned i = 0; i < lanes; i++)
        h = mix_murmur3(h ^ lane_[i]) + i;
    size_t i = 0;
    for (; i + 8 <= buffered_; i += 8) {
        h = (h ^ load_word(buf_ + i, 8)) * 0x9E3779B97F4A7C15ull;
        h ^= h >> 29;
    }
    /* The tail and the length, so that a string of zeros differs from a
     * shorter one. */
    h = (h ^ load_word(buf_ + i, buffered_ - i)) * 0xBF58476D1CE4E5B9ull;
    return mix_murmur3(h ^ mix_murmur3(n_));
}

uint64_t hash_bytes(const uint8_t *p, size_t n, uint64_t seed)
{
    StreamHash h(seed);
    h.add(p, n);
    return h.value();
}

uint64_t unit_hash(uint64_t unit, const uint8_t *p, size_t n)
{
    return hash_bytes(p, n, 0x6A09E667F3BCC909ull ^ (unit * 0x9E3779B97F4A7C15ull));
}

} // namespace paradox
