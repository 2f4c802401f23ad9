/* The two builds of XXH3-64 behind hash.h (paradox/hash_xxh3.h): the one
 * for every processor and the AVX2 one give the same values, hashed at
 * once or streamed in any pieces, for every length class of XXH3 (short
 * inputs, the middle sizes, long ones in stripes and blocks), for the
 * seeds the pack uses, and from any alignment; and both give xxHash's own
 * values. */
#include "paradox/hash.h"
#include "paradox/hash_xxh3.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <vector>

namespace {

using paradox::xxh3::Calls;

std::vector<uint8_t> pattern(size_t n)
{
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = uint8_t(i * 7 + (i >> 12));
    return b;
}

uint64_t streamed(const Calls &c, const uint8_t *p, size_t n, uint64_t seed, size_t piece)
{
    alignas(64) unsigned char state[paradox::StreamHash::state_bytes];
    std::memset(state, 0, sizeof state);
    c.reset(state, seed);
    for (size_t at = 0; at < n; at += piece)
        c.update(state, p + at, std::min(piece, n - at));
    return c.digest(state);
}

/* Every build this program has on this processor. */
std::vector<const Calls *> builds()
{
    std::vector<const Calls *> v = {&paradox::xxh3::baseline};
    if (const Calls *a = paradox::xxh3::avx2())
        v.push_back(a);
    return v;
}

TEST(Hash, KnownValuesInEveryBuild)
{
    /* xxhsum -H3 of the empty input and of pattern(4096), pattern(100000). */
    const std::vector<uint8_t> b = pattern(100000);
    for (const Calls *c : builds()) {
        SCOPED_TRACE(c->name);
        EXPECT_EQ(c->once(b.data(), 0, 0), 0x2d06800538d394c2ull);
        EXPECT_EQ(c->once(b.data(), 4096, 0), 0x8fb047a89e810965ull);
        EXPECT_EQ(c->once(b.data(), 100000, 0), 0x793bbfd2c15f7076ull);
        EXPECT_EQ(streamed(*c, b.data(), 100000, 0, 4096), 0x793bbfd2c15f7076ull);
    }
    /* What hash.h uses is one of them, and the AVX2 one where it runs. */
    const Calls &chosen = paradox::xxh3::chosen();
    EXPECT_EQ(&chosen, paradox::xxh3::avx2() ? paradox::xxh3::avx2() : &paradox::xxh3::baseline);
}

TEST(Hash, BuildsAgreeOnEveryLengthSeedAndAlignment)
{
    const Calls *avx2 = paradox::xxh3::avx2();
    if (!avx2)
        GTEST_SKIP() << "no AVX2 build of XXH3 here (Windows build, or the processor lacks AVX2)";
    const Calls &base = paradox::xxh3::baseline;
    const std::vector<uint8_t> b = pattern(70000);
    /* Lengths on each side of XXH3's bounds: 0-3, 4-8, 9-16, 17-128,
     * 129-240, then stripes of 64 and blocks of 1024 bytes (default
     * secret), the 4 KiB unit and 3,000-byte blob of the pack, and a long
     * input of many blocks. */
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 300; n++)
        lengths.push_back(n);
    for (size_t n : {511, 512, 513, 1023, 1024, 1025, 3000, 4095, 4096, 4097, 65536, 69999})
        lengths.push_back(n);
    const uint64_t seeds[] = {0, 1, 0x9E3779B97F4A7C15ull,
                              0x6A09E667F3BCC909ull ^ (12345 * 0x9E3779B97F4A7C15ull)};
    for (size_t align : {0, 1, 3, 31}) {
        for (size_t n : lengths) {
            for (uint64_t seed : seeds) {
                SCOPED_TRACE(testing::Message() << "length " << n << " seed " << seed
                                                << " offset " << align);
                const uint8_t *p = b.data() + align;
                const uint64_t want = base.once(p, n, seed);
                EXPECT_EQ(avx2->once(p, n, seed), want);
                if (n % 97 == 0 || n > 300) {
                    for (size_t piece : {1, 63, 64, 240, 1000, 4096})
                        EXPECT_EQ(streamed(*avx2, p, n, seed, piece), want) << "piece " << piece;
                }
            }
        }
    }
    /* A state streamed partly by one build and finished by the other: the
     * two keep the same state, so that which build runs is no part of a
     * value. */
    alignas(64) unsigned char state[paradox::StreamHash::state_bytes];
    std::memset(state, 0, sizeof state);
    base.reset(state, 77);
    base.update(state, b.data(), 5000);
    avx2->update(state, b.data() + 5000, 60000);
    EXPECT_EQ(base.digest(state), base.once(b.data(), 65000, 77));
}

} // namespace
