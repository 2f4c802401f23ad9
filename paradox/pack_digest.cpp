/*
 * paradox/pack_digest.cpp - what a pack's digest takes (see pack_digest.h).
 */
#include "paradox/pack_digest.h"

#include <cstring>

namespace paradox {

using namespace fmt;

/* Bytes read at a time by the walk over a file's units: enough that the
 * cost of a read vanishes beside its bytes, few enough to stay in the
 * cache while they are hashed (and copied). */
static constexpr size_t unit_piece_bytes = size_t(1) << 20;

std::vector<const Field *> blob_fields(const Header &h)
{
    std::vector<const Field *> out;
    for (const Field &f : h.fields)
        if (is_blob_type(f.type))
            out.push_back(&f);
    return out;
}

void mask_block_blob_locations(const Block &b, const std::vector<const Field *> &bfields,
                               std::vector<uint8_t> &masked)
{
    const size_t rs = b.record_size, n = size_t(b.record_count) * rs;
    masked.resize(n);
    std::memcpy(masked.data(), b.bytes.data() + block_header_size, n);
    for (size_t at = 0; at < n; at += rs)
        for (const Field *f : bfields)
            std::memset(&masked[at + blob_pointer_at(f)], 0, 4);
}

uint64_t BlobShare::seed(uint64_t seq, const BlobPointer &p)
{
    return mix_splitmix64(seq + 1) ^ mix_murmur3(uint64_t(p.length) << 16 | p.modification);
}

uint64_t BlobShare::finish(uint64_t seq, uint64_t h) { return mix_murmur3(h ^ mix_splitmix64(seq)); }

BlobShare::BlobShare(uint64_t seq, const BlobPointer &p) : seq_(seq), h_(seed(seq, p)) {}

uint64_t BlobShare::value() const { return finish(seq_, h_.value()); }

uint64_t BlobShare::whole(uint64_t seq, const BlobPointer &p, std::span<const uint8_t> bytes)
{
    /* XXH3 streamed and at once give the same value for the same bytes
     * and seed. */
    return finish(seq, hash_bytes(bytes.data(), bytes.size(), seed(seq, p)));
}

uint64_t x_unit_without_hints(uint16_t number, std::span<const uint8_t> block, uint32_t records,
                              uint32_t record_size, std::vector<uint8_t> &scratch)
{
    scratch.assign(block.begin(), block.end());
    for (uint32_t i = 0; i < records; i++) {
        const size_t end = block_header_size + size_t(i + 1) * record_size;
        if (end > scratch.size())
            break;
        scratch[end - 2] = scratch[end - 1] = 0;
    }
    return unit_hash(number, scratch.data(), scratch.size());
}

UnitWalk for_each_unit_piece(
    const Reader &r, const UnitGrid &g, uint64_t *sum,
    const std::function<bool(uint64_t from, const std::vector<uint8_t> &bytes)> &piece)
{
    *sum = 0;
    std::vector<uint8_t> buf;
    for (uint64_t u = 0; g.start(u) < g.size;) {
        uint64_t from = g.start(u), to = g.end(u), last = u;
        while (to < g.size && g.end(last + 1) - from <= unit_piece_bytes)
            to = g.end(++last);
        buf.resize(size_t(to - from));
        if (!r.read(from, buf.data(), buf.size()))
            return UnitWalk::read_failed;
        for (; u <= last; u++)
            *sum += unit_hash(u, buf.data() + (g.start(u) - from), size_t(g.end(u) - g.start(u)));
        if (!piece(from, buf))
            return UnitWalk::stopped;
    }
    return UnitWalk::done;
}

bool sum_units(const Reader &r, const UnitGrid &g, uint64_t *sum)
{
    return for_each_unit_piece(r, g, sum, [](uint64_t, const std::vector<uint8_t> &) {
               return true;
           }) == UnitWalk::done;
}

} // namespace paradox
