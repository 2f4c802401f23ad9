/*
 * paradox/pack.cpp - packing a table: the format side (see pack.h).
 *
 * docs/format.md, "What a pack changes", says what each step writes and why.
 */
#include "paradox/pack.h"
#include "paradox/blob_pack.h"
#include "paradox/hash.h"

#include "os/progress.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

namespace paradox {

using namespace fmt;

/* Index entry counts are 16-bit words in the field encoding; values
 * above 32,767 would need the top bit, and how the original engine stores
 * them is not known, so a pack never writes one. */
static constexpr uint32_t max_index_count = 32767;

/* Output is gathered into this much before it goes to the file. */
static constexpr size_t write_buffer_size = size_t(1) << 20;
/* Written bytes between two starts of the writeback. */
static constexpr uint64_t writeback_step = uint64_t(16) << 20;

bool pack_rewrites(MemberKind k)
{
    return k == MemberKind::db || k == MemberKind::px || k == MemberKind::x ||
           k == MemberKind::xg || k == MemberKind::mb;
}

const char *pack_refusal_name(PackRefusal r)
{
    switch (r) {
    case PackRefusal::none: return "none";
    case PackRefusal::damaged: return "damaged";
    case PackRefusal::encrypted: return "encrypted";
    case PackRefusal::write_protected: return "write-protected";
    case PackRefusal::needs_rebuild: return "marked for rebuild";
    case PackRefusal::index_unsupported: return "index not supported";
    case PackRefusal::too_large: return "index too large";
    case PackRefusal::blob_shared: return "blob shared by two records";
    }
    return "unknown";
}

std::string PackStatus::message() const
{
    if (!io.ok())
        return os::describe(io, "pack");
    if (error)
        return error->message();
    return "ok";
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

/* ---- the primary key -> new block index ------------------------------ */

/* fn(0) .. fn(parts - 1), each but the first on a thread of its own (or
 * here, where the system will not start one), fn(0) here; back once all
 * are done, with the first exception of any thrown again. */
template <typename Fn> static void run_parts(unsigned parts, const Fn &fn)
{
    std::vector<std::exception_ptr> errors(parts);
    auto part = [&](unsigned i) {
        try {
            fn(i);
        } catch (...) {
            errors[i] = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(parts);
    for (unsigned i = 1; i < parts; i++) {
        try {
            threads.emplace_back(part, i);
        } catch (const std::exception &) {
            part(i); /* no thread (or no memory for one): here, then */
        }
    }
    part(0);
    for (std::thread &t : threads)
        t.join();
    for (const std::exception_ptr &e : errors)
        if (e)
            std::rethrow_exception(e);
}

/* Threads for the work that splits evenly (the key index's sort): four at
 * most, since the memory, not the cores, bounds it beyond that. */
static unsigned work_threads()
{
    const unsigned n = std::thread::hardware_concurrency();
    return std::clamp(n, 1u, 4u);
}

/* The new block of every record of one pass, found by the 64-bit hash of
 * its primary-key bytes.  Entries are kept in 256 buckets by the hash's
 * top byte; once the .DB walk is over each bucket is sorted by hash (a
 * counting sort by the next byte, then the few entries of each of its 256
 * groups in place) and gets a directory of where each group starts.  The
 * .X records are then looked up a window at a time, bucket by bucket, so
 * that every lookup searches a bucket already in the cache instead of
 * missing it somewhere in a table of tens of megabytes, and lands within
 * a group of a few dozen entries.  10 bytes a record, and 1 KiB a bucket.
 *
 * Two keys with the same 64-bit hash (about one chance in 10^7 for a
 * million records) share the lower of their blocks: Blk Num is a hint
 * ("What Blk Num means"), and either block exists. */
class KeyIndex {
public:
    static constexpr unsigned buckets = 256;
    static constexpr size_t bytes_per_entry = sizeof(uint64_t) + sizeof(uint16_t);
    static unsigned bucket_of(uint64_t h) { return unsigned(h >> 56); }
    static unsigned group_of(uint64_t h) { return unsigned(h >> 48) & 0xFF; }

    void reserve(uint64_t expected)
    {
        size_t each = size_t(expected / buckets + expected / buckets / 8 + 16);
        for (unsigned i = 0; i < buckets; i++) {
            hashes_[i].reserve(each);
            blocks_[i].reserve(each);
        }
    }
    void clear()
    {
        for (unsigned i = 0; i < buckets; i++) {
            hashes_[i].clear();
            blocks_[i].clear();
        }
    }
    void add(uint64_t h, uint16_t block)
    {
        unsigned k = bucket_of(h);
        hashes_[k].push_back(h);
        blocks_[k].push_back(block);
    }
    /* Sorts every bucket by hash and makes its directory; equal hashes
     * keep the lower block.  The buckets are shared out among `parts`
     * threads. */
    void seal(unsigned parts)
    {
        run_parts(parts, [&](unsigned part) {
            for (unsigned k = part * buckets / parts; k < (part + 1) * buckets / parts; k++)
                seal_bucket(k);
        });
    }
    /* The block of a key hash, 0 when no record has it.  The hashes of a
     * group are spread evenly over its range, so the search starts where
     * the hash would sit and walks the few entries to it. */
    uint16_t find(uint64_t h) const
    {
        const unsigned k = bucket_of(h), g = group_of(h);
        const uint32_t lo = directory_[k][g], hi = directory_[k][g + 1];
        if (lo == hi)
            return 0;
        const uint64_t *hv = hashes_[k].data();
        size_t i = lo + size_t(((h >> 16) & 0xFFFFFFFFu) * uint64_t(hi - lo) >> 32);
        while (i > lo && hv[i] > h)
            i--;
        while (i + 1 < hi && hv[i] < h)
            i++;
        return hv[i] == h ? blocks_[k][i] : 0;
    }

private:
    static constexpr unsigned groups = 256;     /* by the hash's second byte */

    void seal_bucket(unsigned k)
    {
        std::vector<uint64_t> th;
        std::vector<uint16_t> tb;
        std::vector<uint64_t> &h = hashes_[k];
        std::vector<uint16_t> &b = blocks_[k];
        const size_t n = h.size();
        uint32_t start[groups + 1] = {};
        for (uint64_t x : h)
            start[group_of(x) + 1]++;
        for (unsigned g = 0; g < groups; g++)
            start[g + 1] += start[g];
        th.resize(n);
        tb.resize(n);
        uint32_t at[groups];
        std::memcpy(at, start, sizeof at);
        for (size_t i = 0; i < n; i++) {
            uint32_t to = at[group_of(h[i])]++;
            th[to] = h[i];
            tb[to] = b[i];
        }
        /* Each group by (hash, block), then written back without the
         * repeats of a hash. */
        uint32_t *dir = directory_[k].data();
        size_t out = 0;
        for (unsigned g = 0; g < groups; g++) {
            dir[g] = uint32_t(out);
            for (uint32_t i = start[g] + 1; i < start[g + 1]; i++) {
                const uint64_t x = th[i];
                const uint16_t y = tb[i];
                uint32_t j = i;
                for (; j > start[g] && (th[j - 1] > x || (th[j - 1] == x && tb[j - 1] > y));
                     j--) {
                    th[j] = th[j - 1];
                    tb[j] = tb[j - 1];
                }
                th[j] = x;
                tb[j] = y;
            }
            for (uint32_t i = start[g]; i < start[g + 1]; i++)
                if (i == start[g] || th[i] != th[i - 1]) {
                    h[out] = th[i];
                    b[out] = tb[i];
                    out++;
                }
        }
        dir[groups] = uint32_t(out);
        h.resize(out);
        b.resize(out);
    }

    std::vector<uint64_t> hashes_[buckets];
    std::vector<uint16_t> blocks_[buckets];
    /* On the heap: 257 KiB would be much for the stack of a worker thread. */
    std::vector<std::array<uint32_t, groups + 1>> directory_ =
        std::vector<std::array<uint32_t, groups + 1>>(buckets);
};

/* ---- the checks before a pack ---------------------------------------- */

static PackCheck refuse(PackRefusal r, std::string text) { return {r, std::move(text)}; }

static PackCheck refuse(PackRefusal r, const Error &e) { return {r, e.message()}; }

/* 0x38 write protection; 0x14, 0x2A, 0x4F rebuild marks. */
static PackCheck check_flags(const Header &h, const std::string &name)
{
    if (h.raw.size() < common_header_end)
        return refuse(PackRefusal::damaged, name + ": header too short");
    if (h.raw[h_write_protect] != 0)
        return refuse(PackRefusal::write_protected, name + ": write protection is on (0x38)");
    if (h.raw[h_modified1] != 0 || h.raw[h_modified2] != 0 || h.raw[h_index_update] != 0)
        return refuse(PackRefusal::needs_rebuild,
                      name + ": marked as needing a rebuild (0x14, 0x2A or 0x4F)");
    return {};
}

/* A maintained .X of a keyed table: secondary fields, the primary
 * key fields exactly as in the .DB, then Blk Num (short). */
static PackCheck check_x_layout(const Header &db, BlockFile &x)
{
    const Header &h = x.header();
    const std::string &name = x.name();
    if (h.file_type != type_x_maintained && h.file_type != type_xg_maintained)
        return refuse(PackRefusal::index_unsupported,
                      name + ": secondary index is not maintained (type " +
                          std::to_string(h.file_type) + ")");
    if (db.file_type != type_db_keyed)
        return refuse(PackRefusal::index_unsupported,
                      name + ": maintained secondary index on a table without a key");
    size_t nf = h.fields.size(), kf = db.key_fields;
    if (nf < kf + 2 || h.key_fields != nf - 1)
        return refuse(PackRefusal::index_unsupported, name + ": unexpected field layout");
    const Field &hint = h.fields.back();
    if (hint.type != ft_short || hint.size != 2)
        return refuse(PackRefusal::index_unsupported, name + ": last field is not Blk Num");
    for (size_t i = 0; i < kf; i++) {
        const Field &a = h.fields[nf - 1 - kf + i], &b = db.fields[i];
        if (a.type != b.type || a.size_byte != b.size_byte)
            return refuse(PackRefusal::index_unsupported,
                          name + ": primary key fields differ from the table's");
    }
    if (h.records != db.records)
        return refuse(PackRefusal::index_unsupported,
                      name + ": " + std::to_string(h.records) + " entries for " +
                          std::to_string(db.records) + " records (out of date)");
    return {};
}

/* A verifier error on an index file that says the index does not match
 * its table (rather than that the file's own blocks are damaged). */
static bool is_index_mismatch(Table &t, const Error &e)
{
    if (e.kind != ErrorKind::index_mismatch || e.file == t.db().name())
        return false;
    bool index_file = t.primary_index() && e.file == t.primary_index()->name();
    for (auto &s : t.secondary_indexes())
        index_file = index_file || e.file == s.x.name() || (s.has_y && e.file == s.y.name());
    return index_file;
}

/* Everything check_packable refuses before it walks the blocks: the
 * headers' flags, encryption, which indexes there are and their layouts. */
static PackCheck check_before_walk(Table &t)
{
    const Header &db = t.header();
    const std::string &dbname = t.db().name();
    if (t.encrypted())
        return refuse(PackRefusal::encrypted, dbname + ": table is password protected");
    BlockFile *px = t.primary_index();
    if (px && px->header().encrypted)
        return refuse(PackRefusal::encrypted, px->name() + ": index is password protected");
    for (const auto &s : t.secondary_indexes())
        if (s.x.header().encrypted || (s.has_y && s.y.header().encrypted))
            return refuse(PackRefusal::encrypted, s.x.name() + ": index is password protected");

    if (PackCheck c = check_flags(db, dbname); !c.ok())
        return c;
    if (px)
        if (PackCheck c = check_flags(px->header(), px->name()); !c.ok())
            return c;
    for (auto &s : t.secondary_indexes()) {
        if (PackCheck c = check_flags(s.x.header(), s.x.name()); !c.ok())
            return c;
        if (s.has_y)
            if (PackCheck c = check_flags(s.y.header(), s.y.name()); !c.ok())
                return c;
    }

    if (db.file_type == type_db_keyed) {
        if (!px)
            return refuse(PackRefusal::index_unsupported,
                          dbname + ": keyed table without its primary index (.PX)");
        if (px->header().record_size != db.key_size() + 6)
            return refuse(PackRefusal::index_unsupported,
                          px->name() + ": entry size does not fit the table's key");
    } else if (px) {
        return refuse(PackRefusal::index_unsupported,
                      px->name() + ": primary index beside a table without a key");
    }
    for (auto &s : t.secondary_indexes())
        if (PackCheck c = check_x_layout(db, s.x); !c.ok())
            return c;
    return {};
}

/* Why the verifier's first error refuses the pack. */
static PackCheck refusal_for(Table &t, const Error &e)
{
    if (e.kind == ErrorKind::blob_shared)
        return refuse(PackRefusal::blob_shared, e);
    return refuse(is_index_mismatch(t, e) ? PackRefusal::index_unsupported : PackRefusal::damaged,
                  e);
}

/* Everything else, in one pass over each file: chains, free lists, keys,
 * blobs, the .PX and .Y trees, the .X key bytes; every .DB block is handed
 * to observe (when set) in chain order once its own checks are made. */
static PackCheck check_packable_with(Table &t,
                                     const std::function<MaybeError(const Block &)> &observe)
{
    if (PackCheck c = check_before_walk(t); !c.ok())
        return c;
    VerifyResult vr;
    if (MaybeError e = t.verify(&vr, observe))
        return refusal_for(t, *e);
    return {};
}

PackCheck check_packable(Table &t) { return check_packable_with(t, nullptr); }

/* ---- the blob file's plan -------------------------------------------- */

/* The blob fields of a table's records. */
static std::vector<const Field *> blob_fields(const Header &h)
{
    std::vector<const Field *> out;
    for (const Field &f : h.fields)
        if (is_blob_type(f.type))
            out.push_back(&f);
    return out;
}

/* Where a blob field keeps its pointer: its last 10 bytes, the u32
 * location first (docs/format.md, "Fields and record values"). */
static size_t blob_pointer_at(const Field *f) { return f->offset + f->size - blob_pointer_size; }

/* A record as the pack's hashes take it: its bytes with every blob
 * location zeroed, since the locations move (the blob hash checks what
 * they name). */
static void mask_blob_locations(std::span<const uint8_t> r, const std::vector<const Field *> &bfields,
                                std::vector<uint8_t> &masked)
{
    std::memcpy(masked.data(), r.data(), masked.size());
    for (const Field *f : bfields)
        std::memset(&masked[blob_pointer_at(f)], 0, 4);
}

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

/* ---- the plan -------------------------------------------------------- */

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

/* Entries of one level's block i when the level has n entries in b blocks. */
static uint32_t entries_in_block(uint32_t n, uint32_t b, uint32_t per_block, uint32_t i)
{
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
            uint32_t n = entries_in_block(l.entries[lv], b, l.per_block, i);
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

/* ---- writing --------------------------------------------------------- */

static Error pack_error(const std::string &file, const char *check, std::string text)
{
    Error e;
    e.file = file;
    e.check = check;
    e.text = std::move(text);
    return e;
}

/* Sequential output through a buffer; remembers the first failure. */
class BufferedOut {
public:
    explicit BufferedOut(os::File *f) : f_(f) { buf_.reserve(write_buffer_size); }

    void write(uint64_t off, const uint8_t *p, size_t n)
    {
        if (!st_.ok())
            return;
        if (!buf_.empty() && off != buf_off_ + buf_.size())
            flush();
        if (buf_.empty())
            buf_off_ = off;
        buf_.insert(buf_.end(), p, p + n);
        if (buf_.size() >= write_buffer_size)
            flush();
    }
    /* Bytes written before (by write) written again: into the buffer
     * where they are still in it, else to the file. */
    void rewrite(uint64_t off, const uint8_t *p, size_t n)
    {
        if (!st_.ok())
            return;
        if (off >= buf_off_ && off - buf_off_ <= buf_.size() && n <= buf_.size() - (off - buf_off_)) {
            std::memcpy(buf_.data() + (off - buf_off_), p, n);
            return;
        }
        if (off < buf_off_ + buf_.size() && off + n > buf_off_)
            flush(); /* partly in the buffer: the buffer first */
        st_ = f_->write_at(off, p, n);
    }
    void flush()
    {
        if (st_.ok() && !buf_.empty()) {
            st_ = f_->write_at(buf_off_, buf_.data(), buf_.size());
            /* Let the disk take what is written while the rest is made, so
             * that the flush at the end has little left to wait for. */
            unstarted_ += buf_.size();
            if (unstarted_ >= writeback_step) {
                f_->start_flush();
                unstarted_ = 0;
            }
        }
        buf_.clear();
    }
    const os::Status &status() const { return st_; }

private:
    os::File *f_;
    std::vector<uint8_t> buf_;
    uint64_t buf_off_ = 0;
    uint64_t unstarted_ = 0;
    os::Status st_;
};

/* Writes the new .MB: each blob as the records name it, laid out by
 * BlobLayout.  Type 2 blocks go out unit by unit as they are made; type 3
 * blocks are kept until they are full or the end; the header block last. */
class BlobWriter {
public:
    BlobWriter(BlobFile &old, os::File *out) : old_(old), out_(out), unit_(mb_unit, 0) {}

    /* Copies the blob p names into the new file; *location is its new one.
     * hash gets its length, modification number and bytes. */
    PackStatus move(const BlobPointer &p, uint32_t *location, StreamHash &hash)
    {
        PackStatus ps;
        BlobLayout::Placed pl;
        if (!layout_.place(p.index() == 0xFF, p.length, &pl)) {
            ps.error = pack_error(old_.name(), "mb-layout", "the fresh layout does not fit");
            return ps;
        }
        *location = pl.location;
        uint8_t meta[6];
        put_le32(meta, p.length);
        put_le16(meta + 4, p.modification);
        hash.add(meta, sizeof meta);
        if (pl.slot == 0xFF) {
            const uint64_t units = (uint64_t(mb_single_data) + p.length + mb_unit - 1) / mb_unit;
            if (units > 0xFFFF) {
                ps.error = pack_error(old_.name(), "mb-layout", "a blob too long for one block");
                return ps;
            }
            unit_no_ = pl.unit;
            std::fill(unit_.begin(), unit_.end(), 0);
            unit_[mb_type] = mb_single;
            put_le16(&unit_[mb_units], uint16_t(units));
            put_le32(&unit_[mb_single_length], p.length);
            put_le16(&unit_[mb_single_modification], p.modification);
            fill_ = mb_single_data;
            if (MaybeError e = old_.read_blob(p, [&](std::span<const uint8_t> piece) {
                    hash.add(piece.data(), piece.size());
                    while (!piece.empty()) {
                        size_t n = std::min(piece.size(), size_t(mb_unit - fill_));
                        std::memcpy(&unit_[fill_], piece.data(), n);
                        fill_ += n;
                        piece = piece.subspan(n);
                        if (fill_ == mb_unit)
                            emit_unit();
                    }
                })) {
                ps.error = *e;
                return ps;
            }
            if (fill_ > 0)
                emit_unit();
            return status();
        }
        std::vector<uint8_t> &img = open_[pl.unit];
        if (pl.new_block) {
            img.assign(mb_unit, 0);
            img[mb_type] = mb_suballocated;
            put_le16(&img[mb_units], 1);
            /* Its place in the file, in order with the type 2 blocks
             * around it, so that they go out in long writes; its bytes
             * come when it is full (or at the end), most often while they
             * are still in the buffer. */
            out_.write(uint64_t(pl.unit) * mb_unit, img.data(), mb_unit);
        }
        const uint32_t chunks = std::max<uint32_t>(1, (p.length + mb_chunk - 1) / mb_chunk);
        uint8_t *slot = &img[mb_slots + size_t(pl.slot) * mb_slot_size];
        slot[0] = uint8_t(pl.data_offset / mb_chunk);
        slot[1] = uint8_t(chunks);
        put_le16(slot + 2, p.modification);
        slot[4] = uint8_t(p.length - (chunks - 1) * mb_chunk);
        size_t at = pl.data_offset;
        if (MaybeError e = old_.read_blob(p, [&](std::span<const uint8_t> piece) {
                hash.add(piece.data(), piece.size());
                std::memcpy(&img[at], piece.data(), piece.size());
                at += piece.size();
            })) {
            ps.error = *e;
            return ps;
        }
        if (pl.block_full) {
            write_unit(pl.unit, img.data(), true);
            open_.erase(pl.unit);
        }
        return status();
    }

    /* The blocks still open and the header block. */
    PackStatus finish(uint64_t expected_units)
    {
        for (auto &[unit, img] : open_)
            write_unit(unit, img.data(), true);
        open_.clear();
        uint8_t head[mb_free_table];
        PackStatus ps;
        if (!old_.read_at(0, head, sizeof head)) {
            ps.error = pack_error(old_.name(), "read", "the blob file's header could not be read");
            return ps;
        }
        std::vector<uint8_t> h = blob_header_block(head, layout_.entries());
        write_unit(0, h.data(), true);
        out_.flush();
        if (layout_.units() != expected_units) {
            ps.error = pack_error(old_.name(), "mb-layout",
                                  "the blobs of the records differ from the plan's");
            return ps;
        }
        return status();
    }
    uint64_t units_hash() const { return units_; }

private:
    PackStatus status() const
    {
        PackStatus ps;
        ps.io = out_.status();
        return ps;
    }
    void emit_unit()
    {
        write_unit(unit_no_++, unit_.data());
        std::fill(unit_.begin(), unit_.end(), 0);
        fill_ = 0;
    }
    /* A unit's final bytes: once in the content hash.  A type 3 block and
     * the header go where their place was kept (again), the rest in
     * order. */
    void write_unit(uint64_t unit, const uint8_t *p, bool again = false)
    {
        units_ += unit_hash(unit, p, mb_unit);
        if (again)
            out_.rewrite(unit * mb_unit, p, mb_unit);
        else
            out_.write(unit * mb_unit, p, mb_unit);
    }

    BlobFile &old_;
    BlobLayout layout_;
    BufferedOut out_;
    std::map<uint32_t, std::vector<uint8_t>> open_;    /* type 3 blocks by unit */
    std::vector<uint8_t> unit_;                         /* a type 2 block being made */
    uint64_t unit_no_ = 0;
    size_t fill_ = 0;
    uint64_t units_ = 0;
};

/* Blocks handed from the walk that reads and checks them to a thread of
 * their own that makes the new files of them, a batch of about a
 * megabyte at a time: the reading and checking of a large table and the
 * copying, hashing and writing go on side by side.  The relay itself
 * allocates nothing once started (its batches are made by start()).  What
 * the thread does is fn's, which returns false to stop (the blocks handed
 * over after that are dropped); an exception of fn stops it too and is
 * thrown again by finish().  The walk's thread must not touch what fn uses
 * until finish() has returned. */
class BlockRelay {
public:
    using Fn = std::function<bool(const Block &)>;
    BlockRelay(uint32_t block_size, Fn fn) : bs_(block_size), fn_(std::move(fn)) {}
    ~BlockRelay()
    {
        if (thread_.joinable()) {
            {
                std::lock_guard<std::mutex> g(m_);
                done_ = true;
                stopped_ = true;
            }
            cv_.notify_all();
            thread_.join();
        }
    }
    BlockRelay(const BlockRelay &) = delete;
    BlockRelay &operator=(const BlockRelay &) = delete;

    /* False when the system will not start a thread: then fn is to be
     * called on the walk's own thread. */
    bool start()
    {
        try {
            per_ = std::max<size_t>(1, relay_batch_bytes / bs_);
            for (Batch &b : batch_) {
                b.bytes.resize(per_ * bs_);
                b.blocks.reserve(per_);
            }
            thread_ = std::thread([this] { run(); });
        } catch (const std::exception &) {
            return false;
        }
        return true;
    }
    /* b copied into the batch being filled; false once fn has stopped. */
    bool put(const Block &b)
    {
        if (stopped_.load(std::memory_order_relaxed))
            return false;
        uint8_t *at = slot();
        const size_t n = std::min<size_t>(b.bytes.size(), bs_);
        std::memcpy(at, b.bytes.data(), n);
        Block copy = b;
        copy.bytes = std::span<const uint8_t>(at, n);
        return put_made(copy);
    }
    /* The block_size bytes where the next block is to go, for a walk that
     * makes it there instead of copying it in: valid until the next put or
     * put_made.  Whatever was there before is left in them. */
    uint8_t *slot()
    {
        Batch &f = batch_[handed_ % batches];
        return f.bytes.data() + f.blocks.size() * bs_;
    }
    /* The block made at slot() (b.bytes there), handed over as put hands
     * over its copy. */
    bool put_made(const Block &b)
    {
        if (stopped_.load(std::memory_order_relaxed))
            return false;
        Batch &f = batch_[handed_ % batches];
        f.blocks.push_back(b);
        if (f.blocks.size() == per_)
            hand_over();
        return true;
    }
    /* Every block handed over is done and the thread is gone. */
    void finish()
    {
        if (!batch_[handed_ % batches].blocks.empty())
            hand_over();
        {
            std::unique_lock<std::mutex> g(m_);
            done_ = true;
            cv_.notify_all();
            wait(g, [this] { return done_with_ == handed_; });
        }
        if (thread_.joinable())
            thread_.join();
        if (error_)
            std::rethrow_exception(error_);
    }

private:
    static constexpr size_t batches = 4;
    static constexpr size_t relay_batch_bytes = size_t(1) << 20;
    struct Batch {
        std::vector<uint8_t> bytes;
        std::vector<Block> blocks;
    };
    /* The batch filled goes to the thread; the next one is waited for
     * until the thread has done with it. */
    void hand_over()
    {
        std::unique_lock<std::mutex> g(m_);
        handed_++;
        cv_.notify_all();
        wait(g, [this] { return handed_ - done_with_ < batches; });
        batch_[handed_ % batches].blocks.clear();
    }
    /* A slow disk may keep the thread in a write for long: the progress
     * sink of the walk's thread goes on being called meanwhile. */
    template <typename Pred> void wait(std::unique_lock<std::mutex> &g, Pred ready)
    {
        while (!cv_.wait_for(g, std::chrono::milliseconds(os::progress_wait_piece_ms), ready)) {
            g.unlock();
            os::progress_waited();
            g.lock();
        }
    }
    void run()
    {
        for (;;) {
            size_t next;
            {
                std::unique_lock<std::mutex> g(m_);
                cv_.wait(g, [this] { return done_with_ < handed_ || done_; });
                if (done_with_ == handed_)
                    return;
                next = done_with_;
            }
            for (const Block &b : batch_[next % batches].blocks) {
                if (stopped_.load(std::memory_order_relaxed))
                    break;
                bool go_on = false;
                try {
                    go_on = fn_(b);
                } catch (...) {
                    error_ = std::current_exception();
                }
                if (!go_on)
                    stopped_ = true;
            }
            {
                std::lock_guard<std::mutex> g(m_);
                done_with_++;
            }
            cv_.notify_all();
        }
    }

    const uint32_t bs_;
    Fn fn_;
    size_t per_ = 1;
    Batch batch_[batches];
    size_t handed_ = 0;         /* batches given to the thread (under m_) */
    size_t done_with_ = 0;      /* of them, done (under m_) */
    bool done_ = false;         /* no more batches come (under m_) */
    std::atomic<bool> stopped_{false};
    std::exception_ptr error_;
    std::mutex m_;
    std::condition_variable cv_;
    std::thread thread_;
};

static void put_block_header(uint8_t *b, uint16_t next, uint16_t prev, uint32_t records,
                             uint32_t record_size)
{
    put_le16(b + block_next, next);
    put_le16(b + block_prev, prev);
    int32_t last = records ? int32_t((records - 1) * record_size) : -int32_t(record_size);
    put_le16(b + block_last_offset, uint16_t(int16_t(last)));
}

/* Writes the .PX: level-1 blocks as the data blocks are made, the upper
 * levels at the end.  Root first, then each lower level in key order, all
 * on one chain 1 -> 2 -> ...  */
class IndexWriter {
public:
    IndexWriter(const IndexLayout &l, const Header &ph, uint32_t key_size, os::File *f)
        : l_(l), ph_(ph), key_size_(key_size), out_(f), block_(l.block_size, 0)
    {
        if (!l_.entries.empty()) {
            size_t lv = l_.entries.size() - 1;
            level_start_.resize(l_.entries.size());
            uint32_t at = 1;
            for (size_t i = 0; i < l_.entries.size(); i++) {
                level_start_[i] = at;
                at += l_.blocks[i];
            }
            l1_block_ = level_start_[lv];
            l1_in_block_ = entries_in_block(l_.entries[lv], l_.blocks[lv], l_.per_block, 0);
        }
    }

    /* The entry of new data block `k`. */
    void add_data_block(const uint8_t *first_key, uint16_t k, uint32_t count)
    {
        size_t lv = l_.entries.size() - 1;
        if (n_ == 0) {
            firsts_.insert(firsts_.end(), first_key, first_key + key_size_);
            sums_.push_back(0);
        }
        put_entry(block_.data() + block_header_size + size_t(n_) * l_.entry_size, first_key, k,
                  count);
        sums_.back() += count;
        if (++n_ == l1_in_block_) {
            emit(l1_block_, n_);
            n_ = 0;
            l1_index_++;
            if (l1_index_ < l_.blocks[lv]) {
                l1_block_++;
                l1_in_block_ =
                    entries_in_block(l_.entries[lv], l_.blocks[lv], l_.per_block, l1_index_);
            }
        }
    }

    /* The upper levels and the header. */
    void finish()
    {
        size_t levels = l_.entries.size();
        if (levels == 0) {
            write_header();
            out_.flush();
            return;
        }
        std::vector<uint8_t> keys = firsts_;
        std::vector<uint64_t> sums = sums_;
        for (size_t lv = levels - 1; lv > 0; lv--) {
            /* Level lv - 1 has one entry per block of level lv. */
            size_t up = lv - 1;
            uint32_t b = l_.blocks[up];
            std::vector<uint8_t> up_keys;
            std::vector<uint64_t> up_sums;
            uint32_t child = 0;
            for (uint32_t i = 0; i < b; i++) {
                uint32_t n = entries_in_block(l_.entries[up], b, l_.per_block, i);
                std::fill(block_.begin(), block_.end(), 0);
                up_keys.insert(up_keys.end(), keys.begin() + size_t(child) * key_size_,
                               keys.begin() + size_t(child + 1) * key_size_);
                uint64_t sum = 0;
                for (uint32_t e = 0; e < n; e++, child++) {
                    put_entry(block_.data() + block_header_size + size_t(e) * l_.entry_size,
                              keys.data() + size_t(child) * key_size_,
                              uint16_t(level_start_[lv] + child), uint32_t(sums[child]));
                    sum += sums[child];
                }
                up_sums.push_back(sum);
                emit(level_start_[up] + i, n);
            }
            keys = std::move(up_keys);
            sums = std::move(up_sums);
        }
        write_header();
        out_.flush();
    }
    const os::Status &status() const { return out_.status(); }

private:
    void put_entry(uint8_t *e, const uint8_t *key, uint16_t block, uint32_t count)
    {
        std::memcpy(e, key, key_size_);
        encode_index_word(block, e + key_size_);
        encode_index_word(uint16_t(count), e + key_size_ + 2);
        encode_index_word(0, e + key_size_ + 4);
    }
    void emit(uint32_t number, uint32_t entries)
    {
        uint16_t next = number < l_.total_blocks ? uint16_t(number + 1) : 0;
        put_block_header(block_.data(), next, uint16_t(number - 1), entries, l_.entry_size);
        size_t used = block_header_size + size_t(entries) * l_.entry_size;
        std::fill(block_.begin() + used, block_.end(), 0);
        units_ += unit_hash(number, block_.data(), block_.size());
        out_.write(ph_.header_size + uint64_t(number - 1) * l_.block_size, block_.data(),
                   block_.size());
        std::fill(block_.begin(), block_.end(), 0);
    }
    void write_header()
    {
        std::vector<uint8_t> h = ph_.raw;
        uint16_t blocks = uint16_t(l_.total_blocks);
        put_le32(&h[h_records], l_.total_entries);
        put_le16(&h[h_blocks_used], blocks);
        put_le16(&h[h_blocks_file], blocks);
        put_le16(&h[h_blocks_3a], blocks);
        put_le16(&h[h_first_block], blocks ? 1 : 0);
        put_le16(&h[h_last_block], blocks);
        put_le16(&h[h_root_block], 1);
        h[h_levels] = uint8_t(l_.entries.size());
        put_le16(&h[h_free_head], 0);
        units_ += unit_hash(0, h.data(), h.size());
        out_.write(0, h.data(), h.size());
    }

public:
    uint64_t units() const { return units_; }

private:
    uint64_t units_ = 0;

    const IndexLayout &l_;
    const Header &ph_;
    uint32_t key_size_;
    BufferedOut out_;
    std::vector<uint8_t> block_;
    std::vector<uint32_t> level_start_;
    uint32_t l1_block_ = 0, l1_index_ = 0, l1_in_block_ = 0, n_ = 0;
    std::vector<uint8_t> firsts_;       /* first key of each level-1 block */
    std::vector<uint64_t> sums_;        /* records under each level-1 block */
};


/* The units of a block file for the content hash: the header is unit 0,
 * block k unit k, and bytes past the last block one unit more. */
struct UnitGrid {
    uint64_t header_size, block_size, size;
    uint64_t unit_of(uint64_t off) const
    {
        return off < header_size ? 0 : 1 + (off - header_size) / block_size;
    }
    uint64_t start(uint64_t unit) const
    {
        return unit == 0 ? 0 : header_size + (unit - 1) * block_size;
    }
    uint64_t end(uint64_t unit) const { return std::min(size, start(unit + 1)); }
};

/* Reads a whole file in pieces of whole units, each up to about the write
 * buffer's size; *sum gets the sum of its units' hashes, and each piece
 * goes to piece(offset, bytes), which stops the walk by returning false. */
enum class UnitWalk { done, read_failed, stopped };
template <typename Piece>
static UnitWalk for_each_unit_piece(const Reader &r, const UnitGrid &g, uint64_t *sum, Piece &&piece)
{
    *sum = 0;
    std::vector<uint8_t> buf;
    for (uint64_t u = 0; g.start(u) < g.size;) {
        uint64_t from = g.start(u), to = g.end(u), last = u;
        while (to < g.size && g.end(last + 1) - from <= write_buffer_size)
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

/* The sum of a whole file's unit hashes. */
static bool sum_units(const Reader &r, const UnitGrid &g, uint64_t *sum)
{
    return for_each_unit_piece(r, g, sum, [](uint64_t, const std::vector<uint8_t> &) {
               return true;
           }) == UnitWalk::done;
}

/* Copies a whole file, every byte, into out; *units is the sum of its
 * units' hashes. */
static PackStatus copy_file(const std::string &name, const Reader &src, const UnitGrid &g,
                            os::File *out, uint64_t *units)
{
    PackStatus ps;
    UnitWalk w = for_each_unit_piece(src, g, units, [&](uint64_t from, const std::vector<uint8_t> &buf) {
        ps.io = out->write_at(from, buf.data(), buf.size());
        return ps.io.ok();
    });
    if (w == UnitWalk::read_failed)
        ps.error = pack_error(name, "read", "cannot read the index to copy it");
    return ps;
}

/* The records of a .X block without their Blk Num (the last 2 bytes), as
 * the digest of the index takes them: gathered into scratch and added at
 * once, since a hash call for each 10-byte record costs more than its
 * bytes. */
static void add_without_hints(StreamHash &h, const Block &b, std::vector<uint8_t> &scratch)
{
    const size_t keep = b.record_size - 2;
    scratch.resize(size_t(b.record_count) * keep);
    for (uint32_t i = 0; i < b.record_count; i++)
        std::memcpy(scratch.data() + i * keep, b.record(i).data(), keep);
    h.add(scratch.data(), scratch.size());
}

struct XJob {
    SecondaryIndex *s;
    os::File *out;
    uint32_t pk_offset;
    uint32_t record_size;
    uint64_t units = 0;     /* content hash of the new .X as written so far */
};

/* The .X blocks of one window, read from the new .X, with their records'
 * key hashes; resolved bucket by bucket, then written back. */
struct XWindow {
    std::vector<uint16_t> numbers;      /* .X block numbers */
    std::vector<uint32_t> counts;       /* records in each */
    std::vector<uint8_t> bytes;         /* the blocks, one after another */
    std::vector<uint64_t> hashes;       /* every record's key hash, in order */
    void clear()
    {
        numbers.clear();
        counts.clear();
        bytes.clear();
        hashes.clear();
    }
};

/* Bytes of .X blocks gathered before their lookups are done: with the
 * lookup arrays (22 bytes a record) at most about 10 MiB even for the
 * smallest .X records, beside the key index's budget. */
static constexpr size_t x_window_bytes = size_t(2) << 20;
/* A window of this many records or more has its lookups shared out among
 * threads (fewer take about as long as starting the threads). */
static constexpr size_t x_parallel_lookups = 1024;

/* Sets the hints of a window's records whose key hash falls in this pass,
 * and writes its blocks back to the new .X. */
static PackStatus flush_window(XJob &job, const KeyIndex &index, XWindow &w, uint64_t passes,
                               uint64_t pass)
{
    PackStatus ps;
    const Header &xh = job.s->x.header();
    const uint32_t bs = xh.block_size(), rs = job.record_size;
    /* The window's records in the order of their hashes' top 16 bits (a
     * counting sort), so that the lookups sweep the sorted index from its
     * start to its end instead of jumping about in it. */
    size_t n = w.hashes.size();
    std::vector<uint32_t> start(65536 + 1, 0);
    for (uint64_t h : w.hashes)
        start[(h >> 48) + 1]++;
    for (size_t k = 0; k < 65536; k++)
        start[k + 1] += start[k];
    std::vector<uint64_t> sorted_hash(n);
    std::vector<uint32_t> sorted_at(n);
    for (uint32_t i = 0; i < n; i++) {
        uint32_t to = start[w.hashes[i] >> 48]++;
        sorted_hash[to] = w.hashes[i];
        sorted_at[to] = i;
    }
    /* The lookups only read the index: a large window shares them out
     * among threads, each over a range of hashes. */
    std::vector<uint16_t> found(n, 0);
    const unsigned parts = n >= x_parallel_lookups ? work_threads() : 1;
    run_parts(parts, [&](unsigned part) {
        for (size_t k = part * n / parts; k < (part + 1) * n / parts; k++)
            if (passes == 1 || sorted_hash[k] % passes == pass)
                found[sorted_at[k]] = index.find(sorted_hash[k]);
    });

    size_t rec = 0;
    for (size_t k = 0; k < w.numbers.size(); k++) {
        uint8_t *block = w.bytes.data() + k * bs;
        job.units -= unit_hash(w.numbers[k], block, bs);
        for (uint32_t i = 0; i < w.counts[k]; i++, rec++) {
            if (passes > 1 && w.hashes[rec] % passes != pass)
                continue;
            if (found[rec] == 0) {
                ps.error = job.s->x.error("x-key-unknown", w.numbers[k], -1,
                                          "record " + std::to_string(i + 1) +
                                              " names a primary key that the table does not hold",
                                          ErrorKind::key_unknown);
                return ps;
            }
            encode_index_word(found[rec], block + block_header_size + size_t(i) * rs + rs - 2);
        }
        job.units += unit_hash(w.numbers[k], block, bs);
        uint64_t off = xh.header_size + uint64_t(w.numbers[k] - 1) * bs;
        if (os::Status st = job.out->write_at(off, block, bs); !st) {
            ps.io = st;
            return ps;
        }
    }
    w.clear();
    return ps;
}

/* One pass of the .X rewrite: sets Blk Num of every record whose key hash
 * falls in this pass's range.  Pass 0 also hashes the records without
 * their hint for the digest. */
static PackStatus patch_x(XJob &job, const KeyIndex &index, uint64_t passes, uint64_t pass,
                          uint32_t key_size, StreamHash *digest)
{
    PackStatus ps;
    /* The chain of the new .X, a copy of the old one with the hints of
     * earlier passes set: the original is read only to be copied (its
     * copy's every unit is checked at the read-back). */
    os::Status read_status;
    BlockFile x;
    if (MaybeError oe = x.open(reader_over(job.out, &read_status), job.s->x.name(),
                               job.s->x.header().kind)) {
        ps.io = read_status.ok() ? os::Status{os::Err::io, 0, job.out->path()} : read_status;
        ps.error = *oe;
        return ps;
    }
    const uint32_t bs = x.header().block_size();
    XWindow w;
    std::vector<uint8_t> strip;
    w.bytes.reserve(x_window_bytes + bs);
    w.hashes.reserve((x_window_bytes + bs) / job.record_size + 1);
    MaybeError e = x.for_each_block([&](const Block &b) {
        /* Blocks written back by flush_window have been walked already, so
         * the walk's window never holds a stale copy of one still to come. */
        w.bytes.insert(w.bytes.end(), b.bytes.begin(), b.bytes.end());
        w.numbers.push_back(b.number);
        w.counts.push_back(b.record_count);
        if (digest)
            add_without_hints(*digest, b, strip);
        for (uint32_t i = 0; i < b.record_count; i++)
            w.hashes.push_back(key_index_hash(b.record(i).data() + job.pk_offset, key_size));
        if (w.bytes.size() >= x_window_bytes)
            ps = flush_window(job, index, w, passes, pass);
        return ps.ok();
    });
    if (ps.ok() && !e && !w.numbers.empty())
        ps = flush_window(job, index, w, passes, pass);
    if (e && ps.ok())
        ps.error = *e;
    /* The original passed every check, its key bytes included: a copy that
     * does not walk, or names a key the table lacks, was not written as
     * read.  That is a failed write, not a fault of the table. */
    if (ps.error && ps.io.ok())
        ps.io = read_status.ok() ? os::Status{os::Err::io, 0, job.out->path()} : read_status;
    return ps;
}

PackStatus write_packed(Table &t, const PackPlan &plan, const PackTargets &out,
                        PackDigest *digest, const PackOptions &opt)
{
    PackStatus ps;
    const Header &db = t.header();
    const uint32_t rs = db.record_size, bs = db.block_size(), c = plan.capacity;
    const uint32_t ks = db.key_size();
    const uint16_t m = plan.blocks_after;
    auto &secondary = t.secondary_indexes();
    *digest = {};

    /* The key index: all records at once when they fit the budget, else
     * passes over hash ranges, the first of them filled during the .DB
     * walk. */
    bool have_x = plan.keyed && !secondary.empty();
    uint64_t per_pass = std::max<uint64_t>(1024, opt.key_map_budget / KeyIndex::bytes_per_entry);
    uint64_t passes = have_x ? std::max<uint64_t>(1, (plan.records + per_pass - 1) / per_pass) : 1;
    KeyIndex index;
    if (have_x)
        index.reserve(plan.records / passes);

    /* ---- the .DB: header, then the records refilled */
    std::vector<uint8_t> header = db.raw;
    put_le16(&header[h_blocks_used], m);
    put_le16(&header[h_blocks_file], m);
    put_le16(&header[h_blocks_3a], m);
    put_le16(&header[h_first_block], m ? 1 : 0);
    put_le16(&header[h_last_block], m);
    put_le16(&header[h_free_head], 0);
    BufferedOut dbout(out.db);
    dbout.write(0, header.data(), header.size());
    digest->db_units = unit_hash(0, header.data(), header.size());

    /* The blob file: each blob moved as its record is copied. */
    const std::vector<const Field *> bfields = blob_fields(db);
    const bool compact = plan.mb_compacted;
    if (compact && (!out.mb || !t.blob_file())) {
        ps.error = pack_error(t.db().name(), "pack-mb", "no blob file given to write");
        return ps;
    }
    std::optional<BlobWriter> blobs;
    if (compact)
        blobs.emplace(*t.blob_file(), out.mb);
    StreamHash record_hash, blob_hash;
    std::vector<uint8_t> masked(rs);

    std::optional<IndexWriter> px;
    if (plan.keyed)
        px.emplace(plan.px, t.primary_index()->header(), ks, out.px);

    std::vector<uint8_t> block(bs, 0);
    uint32_t in_block = 0;
    /* 32 bits: after the last of 65,535 blocks it must read 65,536. */
    uint32_t block_no = 1;
    uint32_t records = 0;
    bool overflow = false;
    /* A new block, once full: its hash, its bytes to the file, its entry
     * in the .PX.  On a thread of its own where the system gives one, while
     * the walk reads, checks and copies on; this thread touches nothing of
     * what it uses (the digest's units, dbout, px) until relay.finish(). */
    auto write_block = [&](const Block &nb) {
        digest->db_units += unit_hash(nb.number, nb.bytes.data(), bs);
        dbout.write(db.header_size + uint64_t(nb.number - 1) * bs, nb.bytes.data(), bs);
        if (px)
            px->add_data_block(nb.bytes.data() + block_header_size, nb.number, nb.record_count);
        return dbout.status().ok();
    };
    BlockRelay relay(bs, write_block);
    const bool relayed = relay.start();
    /* The block being filled: in the relay's batch where there is a
     * thread (made in place, not copied there), else in `block`. */
    uint8_t *making = relayed ? relay.slot() : block.data();
    bool write_stopped = false;
    auto emit = [&]() {
        /* The records are in place; the rest of the block is zeros. */
        const size_t used = block_header_size + size_t(in_block) * rs;
        std::memset(making + used, 0, bs - used);
        put_block_header(making, block_no < m ? uint16_t(block_no + 1) : 0,
                         uint16_t(block_no - 1), in_block, rs);
        Block nb;
        nb.number = uint16_t(block_no);
        nb.record_count = in_block;
        nb.record_size = rs;
        nb.bytes = std::span<const uint8_t>(making, bs);
        if (!(relayed ? relay.put_made(nb) : write_block(nb)))
            write_stopped = true;
        making = relayed ? relay.slot() : block.data();
        in_block = 0;
        block_no++;
    };
    /* What the walk keeps of each block itself: the record hash where the
     * records are copied as they are (the block's records in one piece),
     * and the key index, each record under the new block it goes to (the
     * chain's j-th to block j / c + 1). */
    uint64_t noted = 0;
    auto note_block = [&](const Block &b) {
        if (!compact)
            record_hash.add(b.bytes.data() + block_header_size, size_t(b.record_count) * rs);
        if (have_x)
            for (uint32_t i = 0; i < b.record_count && noted / c < m; i++, noted++) {
                uint64_t h = key_index_hash(b.record(i).data(), ks);
                if (passes == 1 || h % passes == 0)
                    index.add(h, uint16_t(noted / c + 1));
            }
    };
    /* The records into the new blocks, with their blobs where the .MB is
     * compacted. */
    auto copy_block = [&](const Block &b) {
        for (uint32_t i = 0; i < b.record_count; i++) {
            if (in_block == c)
                emit();
            if (block_no > m) {
                overflow = true; /* more records than 0x06 says */
                return false;
            }
            std::span<const uint8_t> r = b.record(i);
            uint8_t *to = making + block_header_size + size_t(in_block) * rs;
            std::memcpy(to, r.data(), rs);
            if (compact) {
                /* The record as the read-back must find it, but for the
                 * locations, which the blob hash checks. */
                mask_blob_locations(r, bfields, masked);
                for (const Field *f : bfields) {
                    const size_t at = blob_pointer_at(f);
                    const BlobPointer p = read_blob_pointer(&r[at]);
                    if (p.location == 0)
                        continue;
                    uint32_t loc = 0;
                    PackStatus bs_ = blobs->move(p, &loc, blob_hash);
                    if (!bs_.ok()) {
                        ps = bs_;
                        return false;
                    }
                    put_le32(to + at, loc);
                }
                record_hash.add(masked.data(), rs);
            }
            in_block++;
            records++;
        }
        return !write_stopped;
    };
    if (plan.checks_in_write) {
        /* The verifier's walk, each block copied once its checks are made:
         * the table is read once for both.  A table with more records than
         * its header says goes on to the verifier's own count check. */
        bool stopped = false;
        VerifyResult vr;
        MaybeError ve = t.verify(&vr, [&](const Block &b) -> MaybeError {
            note_block(b);
            if (copy_block(b) || overflow)
                return std::nullopt;
            stopped = true;
            return pack_error(t.db().name(), "pack-write", "the writing stopped");
        });
        if (ve && !stopped) {
            PackCheck refusal = refusal_for(t, *ve);
            ps.refusal = refusal.refusal;
            ps.error = *ve;
            return ps;
        }
    } else if (MaybeError e = t.for_each_block([&](const Block &b) {
                   note_block(b);
                   return copy_block(b);
               })) {
        ps.error = *e;
        return ps;
    }
    if (!ps.ok())
        return ps;
    if (in_block > 0)
        emit();
    relay.finish();
    dbout.flush();
    if (!dbout.status().ok()) {
        ps.io = dbout.status();
        return ps;
    }
    if (out.on_db_written)
        out.on_db_written();
    if (overflow || records != plan.records || block_no != uint32_t(m) + 1) {
        ps.error = pack_error(t.db().name(), "record-count",
                              "the chain holds " + std::to_string(records) +
                                  " records, the header says " + std::to_string(plan.records));
        return ps;
    }
    digest->records = records;
    digest->record_hash = record_hash.value();

    /* ---- the .MB */
    if (blobs) {
        PackStatus bs_ = blobs->finish(plan.mb_size_after / mb_unit);
        if (!bs_.ok())
            return bs_;
        digest->mb_units = blobs->units_hash();
        digest->blob_hash = blob_hash.value();
    }

    /* ---- the .PX */
    if (px) {
        px->finish();
        if (!px->status().ok()) {
            ps.io = px->status();
            return ps;
        }
        digest->px_units = px->units();
    }

    /* ---- the .X hints */
    std::vector<XJob> jobs;
    for (size_t i = 0; i < secondary.size(); i++) {
        SecondaryIndex &s = secondary[i];
        uint32_t xrs = s.x.header().record_size;
        jobs.push_back({&s, out.x[i], xrs - 2 - ks, xrs});
        /* The .X is copied whole (header, free blocks, slack and all), then
         * only the hints of its records are set. */
        if (i >= out.x_sources.size()) {
            ps.error = pack_error(s.x.name(), "pack-x", "no source given for the index");
            return ps;
        }
        const Header &xh = s.x.header();
        PackStatus cs = copy_file(s.x.name(), out.x_sources[i],
                                  {xh.header_size, xh.block_size(), out.x_sources[i].size},
                                  out.x[i], &jobs.back().units);
        if (!cs.ok())
            return cs;
    }
    digest->x_hashes.assign(jobs.size(), 0);
    /* From here on only the new .X files are written, and in one pass
     * nothing else is read: the rest may be read back meanwhile. */
    const bool told_early = passes == 1;
    if (told_early && out.on_data_written)
        out.on_data_written();
    for (uint64_t pass = 0; pass < passes && have_x; pass++) {
        if (pass > 0) {
            /* The index of this hash range, from the new .DB. */
            index.clear();
            os::Status rf;
            BlockFile nd;
            if (MaybeError oe = nd.open(reader_over(out.db, &rf), t.db().name(), FileKind::db)) {
                ps.io = rf;
                ps.error = *oe;
                return ps;
            }
            MaybeError we = nd.for_each_block([&](const Block &b) {
                for (uint32_t i = 0; i < b.record_count; i++) {
                    uint64_t h = key_index_hash(b.record(i).data(), ks);
                    if (h % passes == pass)
                        index.add(h, b.number);
                }
                return true;
            });
            if (we) {
                ps.io = rf;
                ps.error = *we;
                return ps;
            }
        }
        index.seal(work_threads());
        for (size_t i = 0; i < jobs.size(); i++) {
            StreamHash xh;
            PackStatus xs = patch_x(jobs[i], index, passes, pass, ks, pass == 0 ? &xh : nullptr);
            if (!xs.ok())
                return xs;
            if (pass == 0)
                digest->x_hashes[i] = xh.value();
        }
    }
    for (const XJob &j : jobs)
        digest->x_units.push_back(j.units);
    if (!told_early && out.on_data_written)
        out.on_data_written();
    return ps;
}

/* ---- reading the result back ----------------------------------------- */

PackStatus check_packed(Table &packed, Table &original, const PackPlan &plan,
                        const PackDigest &digest)
{
    (void)original; /* compared through the digest: the original is not read again */
    PackStatus ps = check_packed_data(packed, plan, digest);
    if (ps.ok())
        ps = check_packed_indexes(packed, plan, digest);
    return ps;
}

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
    if (plan.mb_compacted) {
        uint64_t units = 0;
        if (!mb || mb->file_size() != plan.mb_size_after) {
            ps.error = pack_error(name, "pack-mb", "the new blob file has the wrong size");
            return ps;
        }
        if (MaybeError e = check_fresh_blob_file(mb->name(), mb->reader(), &units)) {
            ps.error = *e;
            return ps;
        }
        if (units != digest.mb_units) {
            ps.error = pack_error(mb->name(), "pack-bytes",
                                  "the new blob file does not read back as written");
            return ps;
        }
    }
    /* Every check of the verifier, and in its walk of the .DB (each block
     * once its own checks are made, blob pointers included) the records
     * in order, every byte of every block, and the blobs through their new
     * pointers: the new .DB is read once. */
    const std::vector<const Field *> bfields = blob_fields(h);
    uint32_t records = 0;
    uint32_t expect_block = 1;
    const uint32_t c = plan.capacity, rs = h.record_size;
    StreamHash record_hash, blob_hash;
    std::vector<uint8_t> masked(rs);
    uint64_t units = unit_hash(0, h.raw.data(), h.raw.size());
    /* Without blobs to read, the hashing on a thread of its own while this
     * one reads and checks. */
    auto hash_block = [&](const Block &b) {
        units += unit_hash(b.number, b.bytes.data(), b.bytes.size());
        record_hash.add(b.bytes.data() + block_header_size, size_t(b.record_count) * rs);
        records += b.record_count;
        return true;
    };
    BlockRelay relay(h.block_size(), hash_block);
    const bool relayed = !plan.mb_compacted && relay.start();
    MaybeError e = packed.verify_data(nullptr, [&](const Block &b) -> MaybeError {
        if (b.number != expect_block ||
            (b.number < plan.blocks_after && b.record_count != c))
            return pack_error(name, "pack-fill", "block " + std::to_string(b.number) +
                                                     " is not in place or not full");
        expect_block++;
        if (!plan.mb_compacted) {
            if (relayed)
                relay.put(b);
            else
                hash_block(b);
            return std::nullopt;
        }
        units += unit_hash(b.number, b.bytes.data(), b.bytes.size());
        for (uint32_t i = 0; i < b.record_count; i++, records++) {
            std::span<const uint8_t> r = b.record(i);
            mask_blob_locations(r, bfields, masked);
            for (const Field *f : bfields) {
                const BlobPointer p = read_blob_pointer(&r[blob_pointer_at(f)]);
                if (p.location == 0)
                    continue;
                uint8_t meta[6];
                put_le32(meta, p.length);
                put_le16(meta + 4, p.modification);
                blob_hash.add(meta, sizeof meta);
                if (MaybeError be = mb->read_blob(p, [&](std::span<const uint8_t> piece) {
                        blob_hash.add(piece.data(), piece.size());
                    }))
                    return be;
            }
            record_hash.add(masked.data(), rs);
        }
        return std::nullopt;
    });
    relay.finish();
    if (e) {
        ps.error = *e;
        return ps;
    }
    if (expect_block != uint32_t(plan.blocks_after) + 1) {
        ps.error = pack_error(name, "pack-fill", "the new table's chain is not its blocks in order");
        return ps;
    }
    if (units != digest.db_units) {
        ps.error = pack_error(name, "pack-bytes", "the new table does not read back as written");
        return ps;
    }
    if (records != digest.records || record_hash.value() != digest.record_hash) {
        ps.error = pack_error(name, "pack-records",
                              "the records do not read back as the original's");
        return ps;
    }
    if (plan.mb_compacted && blob_hash.value() != digest.blob_hash) {
        ps.error = pack_error(name, "pack-blobs",
                              "the blobs do not read back as the original's");
        return ps;
    }
    return ps;
}

PackStatus check_packed_indexes(Table &packed, const PackPlan &plan, const PackDigest &digest)
{
    PackStatus ps;
    const std::string &name = packed.db().name();
    if (MaybeError e = packed.verify_secondary(nullptr)) {
        ps.error = *e;
        return ps;
    }
    auto &secondary = packed.secondary_indexes();
    if (secondary.size() != digest.x_hashes.size()) {
        ps.error = pack_error(name, "pack-x", "secondary indexes missing after the pack");
        return ps;
    }
    for (size_t i = 0; i < secondary.size(); i++) {
        BlockFile &x = secondary[i].x;
        uint32_t xrs = x.header().record_size;
        StreamHash xh;
        std::vector<uint8_t> strip;
        MaybeError xe = x.for_each_block([&](const Block &b) {
            add_without_hints(xh, b, strip);
            for (uint32_t k = 0; k < b.record_count; k++) {
                const uint8_t *r = b.record(k).data();
                uint16_t hint = decode_index_word(r + xrs - 2);
                if (hint < 1 || hint > plan.blocks_after) {
                    ps.error = x.error("pack-hint", b.number, -1,
                                       "Blk Num " + std::to_string(hint) +
                                           " names no block of the new table");
                    return false;
                }
            }
            return true;
        });
        if (xe)
            ps.error = *xe;
        if (!ps.ok())
            return ps;
        if (x.file_size() != plan.x_sizes[i] || xh.value() != digest.x_hashes[i]) {
            ps.error = pack_error(x.name(), "pack-x",
                                  "the index changed beyond its block hints");
            return ps;
        }
        uint64_t xu = 0;
        const Header &xhd = x.header();
        if (i >= digest.x_units.size() ||
            !sum_units(x.reader(), {xhd.header_size, xhd.block_size(), x.file_size()}, &xu) ||
            xu != digest.x_units[i]) {
            ps.error = pack_error(x.name(), "pack-bytes", "the new index does not read back as written");
            return ps;
        }
    }
    return ps;
}

} // namespace paradox
