#include "paradox/digest.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string digest_of(const std::string &bytes, size_t piece)
{
    paradox::StreamDigest d;
    for (size_t at = 0; at < bytes.size(); at += piece)
        d.update(bytes.data() + at, std::min(piece, bytes.size() - at));
    return d.text();
}

/* Bytes whose digests are known, and the same bytes fed in pieces of any
 * size give the same text. */
TEST(Digest, KnownVectorsAnyPieces)
{
    /* The empty input's XXH3-128 (seed 0), as xxhsum -H2 prints it. */
    EXPECT_EQ(paradox::StreamDigest().text(), "xxh128:99aa06d3014798d86001c324468d497f");
    std::string big(3 << 20, '\0');
    for (size_t i = 0; i < big.size(); i++)
        big[i] = char((i * 2654435761u) >> 13);
    const std::string whole = digest_of(big, big.size());
    for (size_t piece : {1u, 7u, 240u, 4096u, 1u << 20})
        EXPECT_EQ(digest_of(big.substr(0, 100000), piece), digest_of(big.substr(0, 100000), 100000))
            << piece;
    EXPECT_EQ(digest_of(big, 1 << 20), whole);
    EXPECT_EQ(whole.size(), 7u + 32u);
    std::string changed = big;
    changed[big.size() / 2] ^= 1;
    EXPECT_NE(digest_of(changed, 1 << 20), whole);
}

/* Against the xxHash project's own program, where it is installed
 * (scripts/setup.sh): the same 32 digits for files of several sizes,
 * across its internal stripe and block boundaries. */
TEST(Digest, AgreesWithXxh128sum)
{
    if (std::system("xxh128sum --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "xxh128sum is not installed";
    testsupport::TempDir d;
    for (size_t size : {0u, 1u, 16u, 17u, 128u, 129u, 240u, 241u, 1024u, 65536u, 1000003u}) {
        std::string bytes(size, '\0');
        for (size_t i = 0; i < size; i++)
            bytes[i] = char(i * 31 + (i >> 8));
        const std::string path = d.file("f" + std::to_string(size));
        {
            os::File f;
            ASSERT_TRUE(f.open(path, os::Mode::create_new, os::Share::exclusive));
            ASSERT_TRUE(f.write_at(0, bytes.data(), bytes.size()));
        }
        std::string out;
        FILE *p = popen(("xxh128sum '" + path + "' 2>/dev/null").c_str(), "r");
        ASSERT_TRUE(p);
        char buf[256];
        while (fgets(buf, sizeof buf, p))
            out += buf;
        ASSERT_EQ(pclose(p), 0);
        os::File f;
        ASSERT_TRUE(f.open(path, os::Mode::read, os::Share::share_all));
        std::string text;
        uint64_t n = 0;
        ASSERT_TRUE(paradox::file_digest(f, &text, &n));
        EXPECT_EQ(n, size);
        EXPECT_EQ(text, "xxh128:" + out.substr(0, 32)) << size << ": " << out;
        EXPECT_EQ(digest_of(bytes, 1000), text);
    }
}

} // namespace
