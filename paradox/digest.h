/*
 * paradox/digest.h - the digest that a backup records of each file it
 * copies, and that a check of the backup compares with.
 *
 * XXH3-128 (the xxHash library's 128-bit hash, seed 0): fast enough to
 * take of every byte as it is copied (many GB/s, far above any disk), and
 * with 128 bits no accidental match between a changed file and its record
 * is to be expected.  It is a check against accidents (a bad disk, a
 * change after the backup), not against a forger.  The text form is
 *
 *   xxh128:0123456789abcdef0123456789abcdef
 *
 * the 16 bytes of xxhsum's canonical form (big-endian: the high 64 bits
 * first) in lower-case hex, so that `xxh128sum FILE` prints the same 32
 * digits.
 */
#ifndef PDXKEEP_PARADOX_DIGEST_H
#define PDXKEEP_PARADOX_DIGEST_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "os/file.h"

namespace paradox {

constexpr const char *digest_prefix = "xxh128:";

/* XXH3-128 of a byte stream, fed in pieces. */
class StreamDigest {
public:
    StreamDigest();
    ~StreamDigest();
    StreamDigest(StreamDigest &&) noexcept;
    StreamDigest &operator=(StreamDigest &&) noexcept;
    void update(const void *p, size_t n);
    /* "xxh128:<32 hex>" of what was fed so far (more may follow). */
    std::string text() const;

private:
    struct State;
    std::unique_ptr<State> s_;
};

/* The digest and size of a whole file read through the file layer. */
os::Status file_digest(os::File &f, std::string *text, uint64_t *size);

} // namespace paradox

#endif
