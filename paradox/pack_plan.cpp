/*
 * paradox/pack_plan.cpp - the plan of a pack: the new sizes, the layout of
 * the new .PX and of the new .MB, and whether the .MB is laid out afresh
 * at all ("What a pack changes" in docs/format.md).  The checks before a
 * pack are in pack_check.cpp; check_and_plan makes both in one walk.
 */
#include "paradox/blob_pack.h"
#include "paradox/pack.h"
#include "paradox/pack_check.h"
#include "paradox/pack_digest.h"

#include <algorithm>

namespace paradox {

using namespace fmt;

/* Index entry counts are 16-bit words in the field encoding; values
 * above 32,767 would need the top bit, and how the original engine stores
 * them is not known, so a pack never writes one. */
static constexpr uint32_t max_index_count = 32767;

bool pack_rewrites(MemberKind k)
{
    return k == MemberKind::db || k == MemberKind::px || k == MemberKind::x ||
           k == MemberKind::xg || k == MemberKind::mb;
}

uint64_t PackPlan::bytes_to_write() const
{
    uint64_t n = db_size + px_size + (mb_compacted ? mb_size_after : 0);
    for (uint64_t s : x_sizes)
        n += s;
    return n;
}

uint64_t PackPlan::db_bytes_freed(const Header &db) const
{
    return blocks_after < blocks_before
               ? uint64_t(blocks_before - blocks_after) * db.block_size()
               : 0;
}

std::string blob_gain_text(const PackPlan &p)
{
    if (!p.has_mb)
        return "";
    if (p.mb_compacted)
        return ".MB " + std::to_string(p.mb_size_before) + " -> " +
               std::to_string(p.mb_size_after) + " bytes";
    return ".MB " + std::to_string(p.mb_size_before) + " bytes, unchanged (" + p.mb_note + ")";
}

/* ---- the blob file's plan -------------------------------------------- */

/* Sees every record in chain order: finds blobs named twice and lays the
 * blobs out as a fresh file would hold them. */
struct BlobPlanner {
    Table &t;
    std::vector<const Field *> fields;
    BlobLayout layout;
    BlobUse use;
    bool overflow = false;
    uint64_t blobs = 0;

    explicit BlobPlanner(Table &table) : t(table), fields(blob_fields(table.header())) {}
    bool active() const { return t.blob_file() && !fields.empty(); }

    MaybeError operator()(const Block &b)
    {
        if (!active())
            return std::nullopt;
        for (uint32_t i = 0; i < b.record_count; i++) {
            std::span<const uint8_t> rec = b.record(i);
            for (const Field *f : fields) {
                const BlobPointer p = read_blob_pointer(&rec[blob_pointer_at(f)]);
                if (p.location == 0)
                    continue;
                blobs++;
                if (!use.claim(p))
                    return t.db().error(
                        "blob-shared", b.number,
                        int64_t(t.db().block_offset(b.number) + block_header_size +
                                uint64_t(i) * b.record_size + f->offset),
                        "field " + f->name + " names the blob at " +
                            std::to_string(p.mb_offset()) + " slot " +
                            std::to_string(p.index()) + ", which another record names too",
                        ErrorKind::blob_shared);
                BlobLayout::Placed pl;
                if (!overflow && !layout.place(p.index() == 0xFF, p.length, &pl))
                    overflow = true;
            }
        }
        return std::nullopt;
    }

    /* The .MB part of the plan. */
    PackCheck finish(PackPlan &p)
    {
        BlobFile *mb = t.blob_file();
        p.has_mb = mb != nullptr;
        if (!mb)
            return {};
        p.mb_size_before = p.mb_size_after = mb->file_size();
        p.mb_blobs = blobs;
        uint8_t head[mb_free_table];
        if (!fields.empty() && mb->file_size() >= mb_unit && !mb->read_at(0, head, sizeof head))
            return refuse(PackRefusal::damaged, mb->name() + ": the header could not be read");
        if (fields.empty()) {
            p.mb_note = "the table has no blob fields";
        } else if (mb->file_size() < mb_unit || !blob_header_is_known(head)) {
            p.mb_note = "the blob file's header differs from every known one";
        } else if (overflow) {
            p.mb_note = "a fresh layout would not fit the free-space table";
        } else if (layout.units() * mb_unit >= mb->file_size()) {
            p.mb_note = "already as small as a fresh layout";
        } else {
            p.mb_compacted = true;
            p.mb_size_after = layout.units() * mb_unit;
        }
        return {};
    }
};

/* ---- the .DB and the .PX --------------------------------------------- */

/* Index levels over `m` data blocks: one block when the
 * entries fit; otherwise blocks of cp - 1 entries (as the original
 * engine's fresh builds) and parent levels until one block remains. */
static bool layout_index(uint32_t m, uint32_t entry_size, uint32_t block_size, IndexLayout *out)
{
    IndexLayout l;
    l.entry_size = entry_size;
    l.block_size = block_size;
    if (entry_size == 0 || block_size <= block_header_size)
        return false;
    l.per_block = (block_size - block_header_size) / entry_size;
    if (m == 0) {
        *out = l;
        return true;
    }
    if (l.per_block < 1)
        return false;
    std::vector<uint32_t> entries{m}, blocks;
    for (;;) {
        uint32_t e = entries.back();
        uint32_t b;
        if (e <= l.per_block) {
            b = 1;
        } else {
            if (l.per_block < 3) /* cp - 1 < 2: the levels would never shrink */
                return false;
            b = (e + l.per_block - 2) / (l.per_block - 1);
        }
        blocks.push_back(b);
        if (b == 1)
            break;
        entries.push_back(b);
    }
    std::reverse(entries.begin(), entries.end());
    std::reverse(blocks.begin(), blocks.end());
    l.entries = entries;
    l.blocks = blocks;
    for (uint32_t b : blocks)
        l.total_blocks += b;
    for (uint32_t e : entries)
        l.total_entries += e;
    *out = l;
    return l.total_blocks <= max_blocks;
}

bool index_layout(uint32_t blocks, uint32_t entry_size, uint32_t block_size, IndexLayout *out)
{
    return layout_index(blocks, entry_size, block_size, out);
}

uint32_t IndexLayout::entries_in_block(size_t level, uint32_t i) const
{
    const uint32_t n = entries[level], b = blocks[level];
    if (b == 1)
        return n;
    uint32_t fill = per_block - 1;
    return i + 1 < b ? fill : n - fill * (b - 1);
}

/* The largest count of any entry: level-1 counts are the records of a data
 * block; a parent's count is the sum of its child block's counts. */
static uint32_t largest_count(const IndexLayout &l, uint32_t records, uint32_t capacity)
{
    if (l.entries.empty())
        return 0;
    size_t levels = l.entries.size();
    uint32_t m = l.entries[levels - 1];
    std::vector<uint64_t> counts(m, capacity);
    counts[m - 1] = records - uint64_t(capacity) * (m - 1);
    uint64_t largest = *std::max_element(counts.begin(), counts.end());
    for (size_t lv = levels - 1; lv > 0; lv--) {
        uint32_t b = l.blocks[lv];
        std::vector<uint64_t> up;
        size_t at = 0;
        for (uint32_t i = 0; i < b; i++) {
            uint32_t n = l.entries_in_block(lv, i);
            uint64_t sum = 0;
            for (uint32_t k = 0; k < n; k++)
                sum += counts[at++];
            up.push_back(sum);
            largest = std::max(largest, sum);
        }
        counts = std::move(up);
    }
    return largest > UINT32_MAX ? UINT32_MAX : uint32_t(largest);
}

static PackCheck plan_core(Table &t, PackPlan *plan);

PackCheck plan_pack(Table &t, PackPlan *plan)
{
    PackCheck c = plan_core(t, plan);
    if (!c.ok())
        return c;
    BlobPlanner bp(t);
    if (bp.active()) {
        MaybeError failure;
        if (MaybeError e = t.for_each_block([&](const Block &b) {
                failure = bp(b);
                return !failure;
            }))
            return refuse(PackRefusal::damaged, *e);
        if (failure)
            return refuse(PackRefusal::blob_shared, *failure);
    }
    return bp.finish(*plan);
}

PackCheck plan_for_repair(Table &t, bool fresh_blobs, PackPlan *plan)
{
    PackCheck c = plan_core(t, plan);
    if (!c.ok())
        return c;
    BlobPlanner bp(t);
    if (!fresh_blobs || !bp.active()) {
        BlobFile *mb = t.blob_file();
        plan->has_mb = mb != nullptr;
        if (mb) {
            plan->mb_size_before = plan->mb_size_after = mb->file_size();
            plan->mb_note = "kept as it is";
        }
        return {};
    }
    MaybeError failure;
    if (MaybeError e = t.for_each_block([&](const Block &b) {
            failure = bp(b);
            return !failure;
        }))
        return refuse(PackRefusal::damaged, *e);
    if (failure)
        return refuse(PackRefusal::blob_shared, *failure);
    if (bp.overflow)
        return refuse(PackRefusal::too_large,
                      t.blob_file()->name() + ": a fresh layout would not fit the free-space table");
    if (PackCheck f = bp.finish(*plan); !f.ok())
        return f;
    uint8_t head[mb_free_table];
    BlobFile *mb = t.blob_file();
    if (mb->file_size() < mb_unit || !mb->read_at(0, head, sizeof head) ||
        !blob_header_is_known(head))
        return refuse(PackRefusal::damaged,
                      mb->name() + ": its header block differs from every known one, so no "
                                   "fresh blob file can be made from it");
    plan->mb_compacted = true;
    plan->mb_size_after = bp.layout.units() * mb_unit;
    plan->mb_note.clear();
    return {};
}

PackCheck check_and_plan(Table &t, PackPlan *plan, bool walk_in_write)
{
    BlobPlanner bp(t);
    if (walk_in_write && !bp.active()) {
        /* No blob layout to plan: the plan needs the headers only, and
         * the checks of the blocks are made as the writing walk reads
         * them. */
        PackCheck c = check_before_walk(t);
        if (c.ok())
            c = plan_core(t, plan);
        if (c.ok())
            c = bp.finish(*plan);
        plan->checks_in_write = c.ok();
        return c;
    }
    if (walk_in_write) {
        /* A blob layout to plan: one walk of the records for the checks and
         * the plan, the .MB left to the writing, which reads it once for
         * its checks and for the blobs it copies (or checks, where the .MB
         * stays as it is). */
        PackCheck c = check_before_walk(t);
        if (!c.ok())
            return c;
        if (MaybeError e = t.verify_leaving_blob_file(nullptr, [&](const Block &b) { return bp(b); }))
            return refusal_for(t, *e);
        if (c = plan_core(t, plan); !c.ok())
            return c;
        if (c = bp.finish(*plan); !c.ok())
            return c;
        plan->blob_checks_in_write = true;
        return c;
    }
    PackCheck c = check_packable_with(t, [&](const Block &b) { return bp(b); });
    if (!c.ok())
        return c;
    if (c = plan_core(t, plan); !c.ok())
        return c;
    return bp.finish(*plan);
}

static PackCheck plan_core(Table &t, PackPlan *plan)
{
    const Header &db = t.header();
    PackPlan p;
    p.records = db.records;
    p.capacity = db.capacity();
    p.blocks_before = db.blocks_file;
    p.keyed = db.file_type == type_db_keyed;
    if (p.capacity == 0)
        return refuse(PackRefusal::damaged, t.db().name() + ": record larger than a block");
    uint64_t m = (uint64_t(p.records) + p.capacity - 1) / p.capacity;
    if (m > max_blocks)
        return refuse(PackRefusal::damaged, t.db().name() + ": more records than blocks can hold");
    p.blocks_after = uint16_t(m);
    p.db_size = db.header_size + m * db.block_size();
    if (p.keyed) {
        BlockFile *px = t.primary_index();
        if (!px)
            return refuse(PackRefusal::index_unsupported, t.db().name() + ": no .PX");
        const Header &ph = px->header();
        if (!layout_index(uint32_t(m), ph.record_size, ph.block_size(), &p.px))
            return refuse(PackRefusal::too_large,
                          px->name() + ": the index blocks are too small for this table");
        p.px.max_count = largest_count(p.px, p.records, p.capacity);
        if (p.px.max_count > max_index_count)
            return refuse(PackRefusal::too_large,
                          px->name() + ": an index entry would count " +
                              std::to_string(p.px.max_count) +
                              " records, more than the format is known to hold (32,767)");
        p.px_size = ph.header_size + uint64_t(p.px.total_blocks) * ph.block_size();
    }
    for (auto &s : t.secondary_indexes())
        p.x_sizes.push_back(s.x.file_size());
    *plan = p;
    return {};
}

} // namespace paradox
