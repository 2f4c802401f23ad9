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

void mask_blob_locations(std::span<const uint8_t> r, const std::vector<const Field *> &bfields,
                         std::vector<uint8_t> &masked)
{
    std::memcpy(masked.data(), r.data(), masked.size());
    for (const Field *f : bfields)
        std::memset(&masked[blob_pointer_at(f)], 0, 4);
}

void add_blob_meta(StreamHash &h, const BlobPointer &p)
{
    uint8_t meta[6];
    put_le32(meta, p.length);
    put_le16(meta + 4, p.modification);
    h.add(meta, sizeof meta);
}

BlobShare::BlobShare(uint64_t seq, const BlobPointer &p) : seq_(seq), h_(mix_splitmix64(seq + 1))
{
    add_blob_meta(h_, p);
}

uint64_t BlobShare::value() const { return mix_murmur3(h_.value() ^ mix_splitmix64(seq_)); }

void add_without_hints(StreamHash &h, const Block &b, std::vector<uint8_t> &scratch)
{
    const size_t keep = b.record_size - 2;
    scratch.resize(size_t(b.record_count) * keep);
    for (uint32_t i = 0; i < b.record_count; i++)
        std::memcpy(scratch.data() + i * keep, b.record(i).data(), keep);
    h.add(scratch.data(), scratch.size());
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
