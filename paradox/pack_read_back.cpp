/*
 * paradox/pack_read_back.cpp - reading a pack's new files back before the
 * swap (see pack.h; "The read-back" in docs/format.md): every byte as
 * written, every check of the verifier, the records and blobs as the
 * original's, through the digest that the writing took.  The original is
 * not read again.
 */
#include "paradox/blob_pack.h"
#include "paradox/pack.h"
#include "paradox/pack_check.h"
#include "paradox/pack_digest.h"
#include "paradox/pack_threads.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace paradox {

using namespace fmt;

namespace {

/* What the read-back takes of the new .DB's blocks: the records in order,
 * their count; where the .MB was laid out afresh, the sum of the blocks'
 * unit hashes (the header's first) and every blob through its new
 * pointer; else the first block whose bytes past its records are not all
 * zeros (PackDigest::db_units says why that and the rest suffice). */
struct DataHashes {
    uint64_t units = 0;
    StreamHash records;
    uint64_t blob_sum = 0;      /* of BlobShare */
    uint32_t count = 0;
    uint32_t unclean_block = 0;
};

/* Whether the bytes of b past its records are all zeros. */
bool zeros_past_records(const Block &b, uint32_t record_size)
{
    const size_t used = block_header_size + size_t(b.record_count) * record_size;
    if (used >= b.bytes.size())
        return true;
    const uint8_t *p = b.bytes.data() + used;
    const size_t n = b.bytes.size() - used;
    return p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0;
}

/* The hashing of the new .DB's blocks, on a thread of its own while the
 * verifier reads and checks them: of blocks whose records are taken as
 * they are (no blob moved), the records and whether the rest is zeros;
 * where the .MB was laid out afresh (bfields set: the blob fields), each
 * block's unit hash and the records with their blob locations masked. */
class BlockHasher {
public:
    BlockHasher(uint32_t record_size, const std::vector<const Field *> *bfields)
        : rs_(record_size), bfields_(bfields)
    {
    }
    bool operator()(const Block &b)
    {
        h_.count += b.record_count;
        if (bfields_) {
            h_.units += unit_hash(b.number, b.bytes.data(), b.bytes.size());
            mask_block_blob_locations(b, *bfields_, masked_);
            h_.records.add(masked_.data(), masked_.size());
            return true;
        }
        h_.records.add(b.bytes.data() + block_header_size, size_t(b.record_count) * rs_);
        if (!h_.unclean_block && !zeros_past_records(b, rs_))
            h_.unclean_block = b.number;
        return true;
    }
    const DataHashes &hashes() const { return h_; }

private:
    const uint32_t rs_;
    const std::vector<const Field *> *bfields_;
    std::vector<uint8_t> masked_;
    DataHashes h_;
};

} // namespace

PackStatus check_packed_data(Table &packed, const PackPlan &plan, const PackDigest &digest)
{
    PackStatus ps;
    const Header &h = packed.header();
    const std::string &name = packed.db().name();
    if (packed.db().file_size() != plan.db_size || h.blocks_file != plan.blocks_after ||
        h.blocks_used != plan.blocks_after || h.free_head != 0) {
        ps.error = pack_error(name, "pack-size", "the new table is not header + m blocks");
        return ps;
    }
    if (plan.keyed) {
        BlockFile *px = packed.primary_index();
        if (!px || px->file_size() != plan.px_size) {
            ps.error = pack_error(name, "pack-index", "the new primary index has the wrong size");
            return ps;
        }
        uint64_t units = 0;
        const Header &ph = px->header();
        if (!sum_units(px->reader(), {ph.header_size, ph.block_size(), px->file_size()}, &units) ||
            units != digest.px_units) {
            ps.error = pack_error(px->name(), "pack-bytes",
                                  "the new primary index does not read back as written");
            return ps;
        }
    }
    BlobFile *mb = packed.blob_file();
    /* A fresh .MB is checked as fresh (FreshBlobCheck) and hashed unit by
     * unit from the verifier's own pass over it: the file is read once. */
    std::optional<FreshBlobCheck> fresh;
    struct Unobserve {
        BlobFile *mb;
        ~Unobserve()
        {
            if (mb)
                mb->observe_walk(nullptr);
        }
    } unobserve{nullptr};
    if (plan.mb_compacted) {
        if (!mb || mb->file_size() != plan.mb_size_after) {
            ps.error = pack_error(name, "pack-mb", "the new blob file has the wrong size");
            return ps;
        }
        fresh.emplace(mb->name(), mb->file_size());
        if (fresh->failed()) {
            uint64_t units;
            ps.error = *fresh->finish(&units);
            return ps;
        }
        mb->observe_walk([&](uint64_t off, std::span<const uint8_t> bytes) { fresh->add(off, bytes); });
        unobserve.mb = mb;
    }
    /* Every check of the verifier, and in its walk of the .DB (each block
     * once its own checks are made, blob pointers included) the records
     * in order, every byte of every block, and the blobs through their new
     * pointers: the new .DB is read once. */
    const std::vector<const Field *> bfields = blob_fields(h);
    uint32_t expect_block = 1;
    const uint32_t c = plan.capacity, rs = h.record_size;
    const uint64_t header_units = unit_hash(0, h.raw.data(), h.raw.size());
    /* The blocks hashed on a thread of its own; the blobs here, where
     * they are read. */
    BlockRelay<BlockHasher> relay(h.block_size(), rs, plan.mb_compacted ? &bfields : nullptr);
    relay.start();
    uint64_t blob_sum = 0;
    /* The blobs as the verifier's pass over the new .MB reads them, in
     * the file's order, each hashed as the writing hashed it. */
    std::optional<BlobShare> share;
    auto hash_blob = [&](const Table::BlobPiece &b) {
        if (b.first && b.last) {
            blob_sum += BlobShare::whole(b.seq, *b.p, b.bytes);
            return;
        }
        if (b.first)
            share.emplace(b.seq, *b.p);
        share->add(b.bytes);
        if (b.last)
            blob_sum += share->value();
    };
    MaybeError e = packed.verify_data(nullptr, [&](const Block &b) -> MaybeError {
        if (b.number != expect_block ||
            (b.number < plan.blocks_after && b.record_count != c))
            return pack_error(name, "pack-fill", "block " + std::to_string(b.number) +
                                                     " is not in place or not full");
        expect_block++;
        relay.put(b);
        return std::nullopt;
    }, plan.mb_compacted ? std::function<void(const Table::BlobPiece &)>(hash_blob) : nullptr);
    DataHashes got = relay.finish().hashes();
    got.units += header_units;
    got.blob_sum = blob_sum;
    /* The fresh file's own failure first, as when it was read on its own
     * before the verifier; then the verifier's; then the file not read
     * whole, or not as written. */
    if (fresh && fresh->failed()) {
        uint64_t units;
        ps.error = *fresh->finish(&units);
        return ps;
    }
    if (e) {
        ps.error = *e;
        return ps;
    }
    if (fresh) {
        uint64_t units = 0;
        if (MaybeError fe = fresh->finish(&units)) {
            ps.error = *fe;
            return ps;
        }
        if (units != digest.mb_units) {
            ps.error = pack_error(mb->name(), "pack-bytes",
                                  "the new blob file does not read back as written");
            return ps;
        }
    }
    if (expect_block != uint32_t(plan.blocks_after) + 1) {
        ps.error = pack_error(name, "pack-fill", "the new table's chain is not its blocks in order");
        return ps;
    }
    if (plan.mb_compacted ? got.units != digest.db_units
                          : h.raw != digest.db_header || got.unclean_block != 0) {
        ps.error = pack_error(name, "pack-bytes", "the new table does not read back as written");
        return ps;
    }
    if (got.count != digest.records || got.records.value() != digest.record_hash) {
        ps.error = pack_error(name, "pack-records",
                              "the records do not read back as the original's");
        return ps;
    }
    if (plan.mb_compacted && got.blob_sum != digest.blob_hash) {
        ps.error = pack_error(name, "pack-blobs",
                              "the blobs do not read back as the original's");
        return ps;
    }
    return ps;
}

namespace {

/* The read-back of secondary_indexes()[i] of the new table: its .X read
 * once, its chain by the verifier's walk, which hands each block over
 * once its checks are made, to be taken as the digest takes it (hints
 * zeroed) and its hints summed and checked; then every unit the chain
 * does not hold (the header, free blocks, bytes past the last block)
 * read on its own.  Touches only that index's files and its own sums.
 * With key_sum, the verifier's check of the key bytes is left to the
 * caller (Table::check_secondary_keys), to be made before what `rest`
 * says. */
void read_packed_index(Table &packed, const PackPlan &plan, const PackDigest &digest, size_t i,
                       uint64_t *key_sum, PackStatus *walked, PackStatus *rest)
{
    BlockFile &x = packed.secondary_indexes()[i].x;
    const uint32_t xrs = x.header().record_size;
    uint64_t masked = 0, hints = 0;
    std::vector<uint8_t> seen;      /* by block number: on the chain */
    std::vector<uint8_t> scratch;
    MaybeError e = packed.verify_secondary_index(i, nullptr, [&](const Block &b) -> MaybeError {
        if (seen.empty())
            seen.assign(size_t(x.header().blocks_file) + 1, 0);
        if (b.number >= seen.size() || seen[b.number])
            return x.error("pack-x", b.number, -1, "a block met twice on the chain");
        seen[b.number] = 1;
        masked += x_unit_without_hints(b.number, b.bytes, b.record_count, xrs, scratch);
        for (uint32_t k = 0; k < b.record_count; k++) {
            const uint16_t hint = decode_index_word(b.record(k).data() + xrs - 2);
            if (hint < 1 || hint > plan.blocks_after)
                return x.error("pack-hint", b.number, -1,
                               "Blk Num " + std::to_string(hint) +
                                   " names no block of the new table");
            hints += x_hint_share(b.number, k, hint);
        }
        return std::nullopt;
    }, key_sum);
    if (e) {
        walked->error = *e;
        return;
    }
    const Header &xh = x.header();
    if (x.file_size() != plan.x_sizes[i]) {
        rest->error = pack_error(x.name(), "pack-x", "the index changed beyond its block hints");
        return;
    }
    /* The header as it was read from the new file when it was opened. */
    masked += unit_hash(0, xh.raw.data(), xh.raw.size());
    const UnitGrid g{xh.header_size, xh.block_size(), x.file_size()};
    std::vector<uint8_t> buf;
    for (uint64_t u = 1; g.start(u) < g.size; u++) {
        if (u < seen.size() && seen[u])
            continue;
        buf.resize(size_t(g.end(u) - g.start(u)));
        if (!x.reader().read(g.start(u), buf.data(), buf.size())) {
            rest->error = pack_error(x.name(), "pack-bytes", "the new index could not be read back");
            return;
        }
        masked += unit_hash(u, buf.data(), buf.size());
    }
    if (masked != digest.x_hashes[i])
        rest->error = pack_error(x.name(), "pack-x", "the index changed beyond its block hints");
    else if (hints != digest.x_hints[i])
        rest->error = pack_error(x.name(), "pack-bytes",
                                 "the new index's hints do not read back as written");
}

/* Every index read back, as many side by side as packed allows
 * (Table::index_threads), one after another on each of `parts` threads,
 * a thread stopping at its first index that fails: every index before
 * the first that fails in the table's order has been read whole. */
IndexReadBack read_indexes(Table &packed, const PackPlan &plan, const PackDigest &digest,
                           bool keys_later)
{
    IndexReadBack r;
    const size_t n = packed.secondary_indexes().size();
    if (n != digest.x_hashes.size() || n != digest.x_hints.size() || n != plan.x_sizes.size()) {
        r.missing.error = pack_error(packed.db().name(), "pack-x",
                                     "secondary indexes missing after the pack");
        return r;
    }
    r.walked.resize(n);
    r.rest.resize(n);
    r.key_sums.assign(n, 0);
    r.keys_later = keys_later;
    const unsigned parts = unsigned(std::min<size_t>(packed.index_threads(), n ? n : 1));
    run_parts(parts, [&](unsigned part) {
        for (size_t i = part; i < n; i += parts) {
            read_packed_index(packed, plan, digest, i, keys_later ? &r.key_sums[i] : nullptr,
                              &r.walked[i], &r.rest[i]);
            if (!r.walked[i].ok() || !r.rest[i].ok())
                break;
        }
    });
    return r;
}

} // namespace

IndexReadBack read_packed_indexes(Table &packed, const PackPlan &plan, const PackDigest &digest)
{
    return read_indexes(packed, plan, digest, true);
}

PackStatus finish_packed_indexes(Table &packed, const IndexReadBack &r, size_t *failed)
{
    const size_t n = r.walked.size();
    if (failed)
        *failed = n;
    if (!r.missing.ok())
        return r.missing;
    /* The failure of the first index that fails in the table's order, as
     * one after the other gives it: the verifier's checks, its check of
     * the key bytes, then the pack's own. */
    for (size_t i = 0; i < n; i++) {
        PackStatus ps = r.walked[i];
        if (ps.ok() && r.keys_later)
            if (MaybeError e = packed.check_secondary_keys(i, r.key_sums[i]))
                ps.error = *e;
        if (ps.ok())
            ps = r.rest[i];
        if (!ps.ok()) {
            if (failed)
                *failed = i;
            return ps;
        }
    }
    return {};
}

PackStatus check_packed_indexes(Table &packed, const PackPlan &plan, const PackDigest &digest,
                                size_t *failed)
{
    return finish_packed_indexes(packed, read_indexes(packed, plan, digest, false), failed);
}

} // namespace paradox
