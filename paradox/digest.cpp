/*
 * paradox/digest.cpp - XXH3-128 over the xxHash header alone
 * (XXH_INLINE_ALL: no library to link, the same code in both builds).
 */
#include "paradox/digest.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <vector>

namespace paradox {

// Defined here so that the header needs no xxHash include.
struct StreamDigest::State {
    XXH3_state_t xxh;
};

StreamDigest::StreamDigest() : s_(std::make_unique<State>())
{
    XXH3_128bits_reset(&s_->xxh);
}

// These are defaulted here, where State is complete, since the unique_ptr must be able to delete
// it. A moved-from digest has no state: assign to it before calling update() or text().
StreamDigest::~StreamDigest() = default;
StreamDigest::StreamDigest(StreamDigest &&) noexcept = default;
StreamDigest &StreamDigest::operator=(StreamDigest &&) noexcept = default;

void StreamDigest::update(const void *p, size_t n)
{
    // An empty piece leaves the hash as it was, and its pointer never reaches the library.
    if (n > 0)
        XXH3_128bits_update(&s_->xxh, p, n);
}

std::string StreamDigest::text() const
{
    XXH128_canonical_t c;
    // Taking the digest leaves the state unchanged, so update() may go on afterwards.
    XXH128_canonicalFromHash(&c, XXH3_128bits_digest(&s_->xxh));
    static const char hex[] = "0123456789abcdef";
    std::string out = digest_prefix;
    for (unsigned char b : c.digest) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

os::Status file_digest(os::File &f, std::string *text, uint64_t *size)
{
    *size = 0;
    text->clear();
    StreamDigest d;
    std::vector<unsigned char> buf(os::copy_chunk);
    for (;;) {
        size_t got = 0;
        // On a failed read the text stays empty and *size counts the bytes hashed so far.
        if (os::Status st = f.read_some(*size, buf.data(), buf.size(), &got); !st)
            return st;
        if (got == 0)
            break;
        d.update(buf.data(), got);
        *size += got;
    }
    *text = d.text();
    return {};
}

} // namespace paradox
