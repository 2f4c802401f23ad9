/*
 * Repairing damaged tables through the engine (engine/repair.h): a table of
 * damage cases, each a sound generated table (keyed, with blobs in both
 * kinds of blob block and a maintained secondary index) changed in one
 * precise way, covering every damage check of docs/format.md's "Checks"
 * table; the real damaged tables of the shared set; the refusals; and the
 * fault-injection and kill loops, after which the folder holds the
 * original family or the repaired one, and the kept copy whole.
 *
 * For each case: the records saved are exactly the ones the damage left
 * whole, in key order (read through our reader, and their bytes through
 * pxlib), the blob values as the original held them but those the case
 * blanks, the records moved are in the problems table (read by pxlib
 * too), the result passes every check, the kept folder holds the damaged
 * family byte for byte, and a second repair finds the table sound.
 */
#include "engine/repair.h"
#include "engine/replace.h"
#include "paradox/table.h"
#include "tests/support/table_writer.h"

#include "helpers.h"
#include "os/fault_injection.h"
#include "tests/support/shared_data.h"

#include <functional>
#include <map>
#include <set>
#include <span>

#ifdef PDXKEEP_WITH_PXLIB
extern "C" {
#include <paradox.h>
}
#endif

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

using namespace paradox::testing;
using testutil::Snapshot;
using testutil::snapshot;
namespace fmt = paradox::fmt;

namespace {

using Bytes = std::vector<uint8_t>;

/* A record as its reader sees it: its bytes with every blob location
 * zeroed (where a blob is does not matter), then each blob's bytes. */
struct Rec {
    Bytes bytes;
    std::vector<Bytes> blobs;
    bool operator==(const Rec &) const = default;
};

std::vector<Rec> contents_of(const std::string &db, std::string *why = nullptr)
{
    std::vector<Rec> out;
    paradox::Table t;
    paradox::MaybeError e = t.open(db);
    const paradox::Header &h = t.header();
    if (!e)
        e = t.for_each_block([&](const paradox::Block &b) {
            for (uint32_t i = 0; i < b.record_count; i++) {
                Rec r;
                r.bytes.assign(b.record(i).begin(), b.record(i).end());
                for (const paradox::Field &f : h.fields) {
                    if (!fmt::is_blob_type(f.type))
                        continue;
                    const size_t at = f.offset + f.size - fmt::blob_pointer_size;
                    const fmt::BlobPointer p = fmt::read_blob_pointer(&r.bytes[at]);
                    std::fill_n(r.bytes.begin() + at, 4, 0);
                    Bytes v;
                    if (p.location != 0 && t.blob_file())
                        t.blob_file()->read_blob(p, [&](std::span<const uint8_t> s) {
                            v.insert(v.end(), s.begin(), s.end());
                        });
                    r.blobs.push_back(std::move(v));
                }
                out.push_back(std::move(r));
            }
            return true;
        });
    if (e && why)
        *why = e->message();
    return out;
}

#ifdef PDXKEEP_WITH_PXLIB
/* pxlib's view of a table: every record's bytes, blob locations zeroed. */
std::vector<Bytes> pxlib_records(const std::string &db, bool *opened)
{
    std::vector<Bytes> out;
    *opened = false;
    pxdoc_t *doc = PX_new();
    if (!doc)
        return out;
    if (PX_open_file(doc, db.c_str()) < 0) {
        PX_delete(doc);
        return out;
    }
    *opened = true;
    paradox::Table t;
    t.open(db);
    const int n = PX_get_num_records(doc), size = PX_get_recordsize(doc);
    std::vector<char> buf(size_t(size) + 16);
    for (int i = 0; i < n; i++) {
        if (!PX_get_record(doc, i, buf.data()))
            break;
        Bytes r(buf.begin(), buf.begin() + size);
        for (const paradox::Field &f : t.header().fields)
            if (fmt::is_blob_type(f.type) && r.size() >= f.offset + f.size)
                std::fill_n(r.begin() + f.offset + f.size - fmt::blob_pointer_size, 4, 0);
        out.push_back(std::move(r));
    }
    PX_close(doc);
    PX_delete(doc);
    return out;
}
#endif

/* The base table: 120 records keyed by a long, an alpha field with a
 * maintained secondary index over it, and a memo whose values are in the
 * leader, in suballocated blocks and (every tenth) in blocks of their own;
 * a chain that jumps about and three free blocks. */
TableSpec base_table(bool keyed = true)
{
    TableSpec t;
    t.name = "Orders";
    t.fields = {{fmt::ft_long, 4, "Id"}, {fmt::ft_alpha, 24, "Customer"}, {fmt::ft_memo, 12, "Note"}};
    t.key_fields = keyed ? 1 : 0;
    for (int i = 0; i < 120; i++)
        t.records.push_back({std::to_string(10 + i * 7), "customer " + std::to_string(i % 9),
                             i % 10 == 0 ? std::string(3000 + i, char('A' + i % 26))
                             : i % 4     ? std::string(20 + i * 11, char('a' + i % 26))
                                         : "x"});
    t.block_counts = {15, 6, 27, 3, 21, 9, 24, 15};
    t.chain = {1, 2, 3, 5, 6, 7, 8, 10};
    t.free_blocks = {4, 9, 11};
    if (keyed)
        t.secondary = {index_on({2})};
    return t;
}

/* Where the records of the base table are: chain position k holds the
 * records first[k] .. first[k] + counts[k] - 1, in block chain[k]. */
struct Layout {
    std::vector<uint32_t> counts, first;
    std::vector<uint16_t> chain;
    explicit Layout(const TableSpec &t) : counts(t.block_counts), chain(t.chain)
    {
        uint32_t at = 0;
        for (uint32_t c : counts) {
            first.push_back(at);
            at += c;
        }
    }
    /* The records of block b, as indexes of the original's records. */
    std::vector<size_t> of_block(uint16_t b) const
    {
        std::vector<size_t> out;
        for (size_t k = 0; k < chain.size(); k++)
            if (chain[k] == b)
                for (uint32_t i = 0; i < counts[k]; i++)
                    out.push_back(first[k] + i);
        return out;
    }
    size_t record(uint16_t b, uint32_t i) const { return of_block(b).at(i); }
};

/* What a case expects of the repair. */
struct Expect {
    DBIResult result = DBIERR_NONE;
    std::set<size_t> lost;              /* records of the original not saved */
    std::set<size_t> moved;             /* to the problems table */
    std::set<size_t> blanked;           /* records whose memo is made blank */
    /* The .X02/.Y02: kept (hints set anew), made anew over the records
     * saved, or left to rebuild (taken out, named). */
    enum class Index { kept, rebuilt, left } index = Index::kept;
    std::vector<size_t> order;          /* the saved records' order, when not the original's */
};

struct Case {
    const char *checks;                 /* the damage checks it covers */
    std::function<void(const Written &, const Layout &, Expect &)> damage;
    bool keyed = true;
    /* A change to the base table before it is written, where the case needs one. */
    std::function<void(TableSpec &)> shape = nullptr;
};

uint32_t record_size(const Written &w)
{
    paradox::Table t;
    t.open(w.db);
    return t.header().record_size;
}

/* The entries of the .X02 in chain order, Blk Num left out (a hint that a
 * rewrite sets anew): Customer (24 bytes), then the key Id (4). */
std::vector<Bytes> x_entries(const std::string &x)
{
    std::vector<Bytes> out;
    paradox::Reader r;
    paradox::BlockFile f;
    if (paradox::open_file_reader(x, &r) || f.open(r, x, paradox::FileKind::x))
        return out;
    f.for_each_block([&](const paradox::Block &b) {
        for (uint32_t i = 0; i < b.record_count; i++)
            out.emplace_back(b.record(i).begin(), b.record(i).end() - 2);
        return true;
    });
    return out;
}

uint64_t record_offset(const Written &w, uint16_t block, uint32_t i)
{
    return w.block_offset(block) + 6 + uint64_t(i) * record_size(w);
}

/* The offset in the .MB of the blob of record i of block b (its pointer's
 * location without the slot). */
uint32_t blob_location(const Written &w, uint16_t b, uint32_t i)
{
    Bytes db = read_file(w.db);
    const uint64_t at = record_offset(w, b, i) + 4 + 24 + 2;
    return fmt::le32(&db[at]) & ~0xFFu;
}

const std::vector<Case> &cases()
{
    static const std::vector<Case> all = {
        {"header-size (.DB): the records cannot be decoded",
         [](const Written &w, const Layout &, Expect &x) {
             patch_u16(w.db, fmt::h_header_size, 0x20);
             x.result = DBIERR_CORRUPT;
         }},
        {"version, file-type, block-size (.DB)",
         [](const Written &w, const Layout &, Expect &x) {
             patch_bytes(w.db, fmt::h_version, {99});
             x.result = DBIERR_CORRUPT;
         }},
        {"field-count, key-fields, field-type, record-size (.DB)",
         [](const Written &w, const Layout &, Expect &x) {
             patch_bytes(w.db, 0x78, {0x42});
             x.result = DBIERR_CORRUPT;
         }},
        {"file-too-short, header-layout, name-unterminated (.PX): made anew",
         [](const Written &w, const Layout &, Expect &) {
             truncate_file(w.px, 40);
         }},
        {"file-extent (.DB cut inside its last block)",
         [](const Written &w, const Layout &l, Expect &x) {
             /* Block 10 is the chain's last: five of its records stay whole,
              * the sixth is cut, the rest and free block 11 are gone. */
             truncate_file(w.db, record_offset(w, 10, 5) + 7);
             for (size_t r : l.of_block(10))
                 if (r >= l.record(10, 5))
                     x.lost.insert(r);
             x.index = Expect::Index::rebuilt;
         }},
        {"block-counts (0x0A past the blocks)",
         [](const Written &w, const Layout &, Expect &) {
             patch_u16(w.db, fmt::h_blocks_used, 500);
         }},
        {"first-block (0x0E = 0)",
         [](const Written &w, const Layout &, Expect &) { patch_u16(w.db, fmt::h_first_block, 0); }},
        {"chain-next (a link out of range)",
         [](const Written &w, const Layout &, Expect &) {
             patch_u16(w.db, w.block_offset(3) + fmt::block_next, 9999);
         }},
        {"chain-loop",
         [](const Written &w, const Layout &, Expect &) {
             patch_u16(w.db, w.block_offset(6) + fmt::block_next, 2);
         }},
        {"chain-prev",
         [](const Written &w, const Layout &, Expect &) {
             patch_u16(w.db, w.block_offset(7) + fmt::block_prev, 1);
         }},
        {"chain-tail (0x10 names another block)",
         [](const Written &w, const Layout &, Expect &) { patch_u16(w.db, fmt::h_last_block, 3); }},
        {"chain-length (0x0A)",
         [](const Written &w, const Layout &, Expect &) { patch_u16(w.db, fmt::h_blocks_used, 5); }},
        {"block-offset (a block's offset word is no record count)",
         [](const Written &w, const Layout &l, Expect &x) {
             patch_u16(w.db, w.block_offset(5) + fmt::block_last_offset, 7);
             for (size_t r : l.of_block(5))
                 x.lost.insert(r);
             x.index = Expect::Index::rebuilt;
         }},
        {"record-count (0x06)",
         [](const Written &w, const Layout &, Expect &) { patch_u32(w.db, fmt::h_records, 7); }},
        {"free-list-next",
         [](const Written &w, const Layout &, Expect &) {
             patch_u16(w.db, w.block_offset(9) + fmt::block_next, 999);
         }},
        {"free-list-chain",
         [](const Written &w, const Layout &, Expect &) {
             patch_u16(w.db, w.block_offset(11) + fmt::block_next, 3);
         }},
        {"free-list-loop",
         [](const Written &w, const Layout &, Expect &) {
             patch_u16(w.db, w.block_offset(11) + fmt::block_next, 4);
         }},
        {"block-total (the free list lost)",
         [](const Written &w, const Layout &, Expect &) { patch_u16(w.db, fmt::h_free_head, 0); }},
        {"key-order (two equal keys)",
         [](const Written &w, const Layout &l, Expect &x) {
             /* Record 3 of block 6 takes the key of record 2: it goes to the
              * problems table, with its changed key. */
             Bytes db = read_file(w.db);
             const uint64_t from = record_offset(w, 6, 2), to = record_offset(w, 6, 3);
             patch_bytes(w.db, to, Bytes(db.begin() + from, db.begin() + from + 4));
             x.moved.insert(l.record(6, 3));
             x.index = Expect::Index::rebuilt;
         }},
        {"key-order (blocks out of order along the chain)",
         [](const Written &w, const Layout &l, Expect &x) {
             /* 1 -> 3 -> 2 -> 5: sound links, keys not ascending; put back in
              * key order. */
             patch_u16(w.db, w.block_offset(1) + fmt::block_next, 3);
             patch_u16(w.db, w.block_offset(3) + fmt::block_prev, 1);
             patch_u16(w.db, w.block_offset(3) + fmt::block_next, 2);
             patch_u16(w.db, w.block_offset(2) + fmt::block_prev, 3);
             patch_u16(w.db, w.block_offset(2) + fmt::block_next, 5);
             patch_u16(w.db, w.block_offset(5) + fmt::block_prev, 2);
             (void)l;
             (void)x;
         }},
        {"key-order (one record far out of place)",
         [](const Written &w, const Layout &l, Expect &x) {
             /* Record 4 of block 8 gets a key above every other. */
             patch_bytes(w.db, record_offset(w, 8, 4), {0x80, 0x10, 0x00, 0x00});
             x.moved.insert(l.record(8, 4));
             x.index = Expect::Index::rebuilt;
         }},
        {"index-entry-count (.PX)",
         [](const Written &w, const Layout &, Expect &) {
             patch_bytes(w.px, w.px_header_size + 6 + 4 + 2, {0x80, 0x02});
         }},
        {"index-root, index-levels (.PX)",
         [](const Written &w, const Layout &, Expect &) { patch_bytes(w.px, fmt::h_levels, {9}); }},
        {"version (.PX header): made anew",
         [](const Written &w, const Layout &, Expect &) { patch_bytes(w.px, fmt::h_version, {1}); }},
        {"keyed table without its .PX",
         [](const Written &w, const Layout &, Expect &) { os::remove_file(w.px); }},
        {"secondary-records (.X02 out of date)",
         [](const Written &w, const Layout &, Expect &x) {
             patch_u32(w.x[0], fmt::h_records, 100);
             x.index = Expect::Index::rebuilt;
         }},
        {"secondary-fields (.X02's copy of the key is of another type): left, named",
         [](const Written &w, const Layout &, Expect &x) {
             /* Its second field descriptor, the key Id (a long, 4), made
              * alpha of the same size. */
             patch_bytes(w.x[0], fmt::extension_end + 2, {fmt::ft_alpha});
             x.index = Expect::Index::left;
         }},
        {"secondary-keys (.X02 names another key)",
         [](const Written &w, const Layout &, Expect &x) {
             Bytes xb = read_file(w.x[0]);
             const uint16_t hs = fmt::le16(&xb[fmt::h_header_size]);
             patch_bytes(w.x[0], hs + 6 + 24, {0x81, 0x00, 0x00, 0x07});
             x.index = Expect::Index::rebuilt;
         }},
        {"secondary-records under a sort order whose rules no index shows: left, named",
         [](const Written &w, const Layout &, Expect &x) {
             patch_u32(w.x[0], fmt::h_records, 100);
             x.index = Expect::Index::left;
         },
         true,
         [](TableSpec &t) {
             t.sort_order = 0xC0;
             t.sort_name = "cyrr";
         }},
        {"blob-pointer (a location no block starts at)",
         [](const Written &w, const Layout &l, Expect &x) {
             /* Record 10 of block 1 holds a blob of its own (every tenth). */
             const uint64_t at = record_offset(w, 1, 10) + 4 + 24 + 2;
             patch_u32(w.db, at, 0x7FFF00FF);
             x.blanked.insert(l.record(1, 10));
         }},
        {"blob-modification, blob-length, blob-slot",
         [](const Written &w, const Layout &l, Expect &x) {
             /* Record 2 of block 6 holds a blob in a suballocated block. */
             const uint64_t at = record_offset(w, 6, 2) + 4 + 24 + 2 + 8;
             patch_u16(w.db, at, 77);
             x.blanked.insert(l.record(6, 2));
         }},
        {"mb-structure (a blob block of an unknown type): the other blocks' blobs kept",
         [](const Written &w, const Layout &l, Expect &x) {
             /* The block of the blob of record 10 of block 1 (a block of its
              * own) turns unknown: that value goes, every other stays. */
             patch_bytes(w.mb, blob_location(w, 1, 10), {0x09});
             x.blanked.insert(l.record(1, 10));
         }},
        {"blob-file-missing",
         [](const Written &w, const Layout &l, Expect &x) {
             os::remove_file(w.mb);
             Bytes db = read_file(w.db);
             for (uint16_t b : l.chain)
                 for (uint32_t i = 0; i < l.of_block(b).size(); i++) {
                     const uint64_t at = record_offset(w, b, i) + 4 + 24 + 2;
                     if (fmt::le32(&db[at]) != 0)
                         x.blanked.insert(l.record(b, i));
                 }
         }},
        {"encrypted (.PX): refused as the pack refuses it",
         [](const Written &w, const Layout &, Expect &x) {
             patch_u32(w.px, fmt::h_encryption1, 0x12345678);
             x.result = DBIERR_ENCRYPTED;
         }},
        {"write protection (0x38) with a damaged chain: refused as the pack refuses it",
         [](const Written &w, const Layout &, Expect &x) {
             patch_bytes(w.db, fmt::h_write_protect, {1});
             patch_u16(w.db, w.block_offset(3) + fmt::block_next, 9999);
             x.result = DBIERR_WRITEPROTECTED;
         }},
        {"marked for a rebuild (0x4F) in the .X02: refused as the pack refuses it",
         [](const Written &w, const Layout &, Expect &x) {
             patch_bytes(w.x[0], fmt::h_index_update, {1});
             patch_u32(w.db, fmt::h_records, 7);
             x.result = DBIERR_NEEDSREBUILD;
         }},
        {"unkeyed: chain pieces with no link between them",
         [](const Written &w, const Layout &, Expect &) {
             /* Block 3's next and block 5's prev both damaged: the two
              * pieces are joined by block number, which is right here. */
             patch_u16(w.db, w.block_offset(3) + fmt::block_next, 7777);
             patch_u16(w.db, w.block_offset(5) + fmt::block_prev, 8888);
         },
         false},
    };
    return all;
}

/* Records expected in the repaired table, and in its problems table. */
void expected_of(const std::vector<Rec> &original, const Expect &x, std::vector<Rec> *saved,
                 std::vector<Rec> *moved, const std::vector<Rec> &damaged_moved)
{
    for (size_t i = 0; i < original.size(); i++) {
        if (x.lost.count(i) || x.moved.count(i))
            continue;
        Rec r = original[i];
        if (x.blanked.count(i)) {
            /* The memo made blank: its 12 bytes zero, no value. */
            std::fill(r.bytes.begin() + 28, r.bytes.begin() + 40, 0);
            r.blobs[0].clear();
        }
        saved->push_back(r);
    }
    *moved = damaged_moved;
}

struct Folder : testutil::TempDir {
    std::string data = sub("data");
};

} // namespace

TEST(Repair, EveryDamageCaseSavesExactlyTheRecordsLeftWhole)
{
    int n = 0;
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.checks);
        Folder run;
        TableSpec spec = base_table(c.keyed);
        if (c.shape)
            c.shape(spec);
        const Written w = write_table(run.data, spec);
        const Layout layout(spec);
        const std::vector<Rec> original = contents_of(w.db);
        ASSERT_EQ(original.size(), 120u);
        const std::vector<Bytes> sound_x = c.keyed ? x_entries(w.x[0]) : std::vector<Bytes>();
        ASSERT_TRUE(!c.keyed || sound_x.size() == 120u);
        Expect x;
        c.damage(w, layout, x);
        /* The records the case moves, as the damage left them. */
        std::vector<Rec> damaged_moved;
        if (!x.moved.empty()) {
            std::vector<Rec> now = contents_of(w.db);
            for (size_t i : x.moved)
                damaged_moved.push_back(now.at(i));
        }
        const Snapshot damaged = snapshot(run.data);
        engine::RepairReport r = engine::repair_table_file(w.db, false);
        ASSERT_EQ(r.result, x.result) << r.text;
        if (x.result != DBIERR_NONE) {
            EXPECT_EQ(snapshot(run.data), damaged) << "a refused table is left as it is";
            EXPECT_FALSE(os::exists(os::join(run.data, "pdxkeep-kept")));
            continue;
        }
        n++;
        ASSERT_EQ(r.state, dbiREPAIRREPAIRED);
        ASSERT_TRUE(testutil::verifies(w.db));
        std::vector<Rec> saved, moved;
        expected_of(original, x, &saved, &moved, damaged_moved);
        std::string why;
        const std::vector<Rec> now = contents_of(w.db, &why);
        ASSERT_EQ(why, "");
        EXPECT_EQ(now.size(), saved.size());
        EXPECT_TRUE(now == saved) << "the records saved differ from those left whole";
#ifdef PDXKEEP_WITH_PXLIB
        bool opened = false;
        std::vector<Bytes> theirs = pxlib_records(w.db, &opened);
        ASSERT_TRUE(opened) << "pxlib cannot open the repaired table";
        ASSERT_EQ(theirs.size(), saved.size());
        for (size_t i = 0; i < saved.size(); i++)
            EXPECT_EQ(theirs[i], saved[i].bytes) << "pxlib, record " << i;
#endif
        /* The problems table. */
        const std::string problems = os::join(run.data, "Orders_keyviol.db");
        if (moved.empty()) {
            EXPECT_FALSE(os::exists(problems));
        } else {
            ASSERT_TRUE(testutil::verifies(problems));
            EXPECT_TRUE(contents_of(problems) == moved);
#ifdef PDXKEEP_WITH_PXLIB
            std::vector<Bytes> p = pxlib_records(problems, &opened);
            ASSERT_TRUE(opened) << "pxlib cannot open the problems table";
            ASSERT_EQ(p.size(), moved.size());
            for (size_t i = 0; i < moved.size(); i++)
                EXPECT_EQ(p[i], moved[i].bytes);
#endif
        }
        /* The secondary index: kept where it still fits, made anew where
         * the evidence allows, else taken out; the report says which. */
        if (c.keyed) {
            const bool present = x.index != Expect::Index::left;
            EXPECT_EQ(os::exists(os::join(run.data, "Orders.X02")), present);
            EXPECT_EQ(os::exists(os::join(run.data, "Orders.Y02")), present);
            bool rebuilt = false, left = false;
            for (const engine::RepairItem &i : r.items) {
                rebuilt = rebuilt || (i.item == dbiREPAIRINDEX && i.text.rfind("Orders.X02", 0) == 0);
                left = left || (i.item == dbiREPAIRINDEXLEFT && i.text.rfind("Orders.X02", 0) == 0);
            }
            EXPECT_EQ(rebuilt, x.index == Expect::Index::rebuilt);
            /* Made anew or kept, it holds the sound index's entries of the
             * records saved, in the same order. */
            if (present) {
                std::set<Bytes> keys;
                for (const Rec &rec : saved)
                    keys.insert(Bytes(rec.bytes.begin(), rec.bytes.begin() + 4));
                std::vector<Bytes> want;
                for (const Bytes &e : sound_x)
                    if (keys.count(Bytes(e.begin() + 24, e.end())))
                        want.push_back(e);
                EXPECT_TRUE(x_entries(os::join(run.data, "Orders.X02")) == want)
                    << "the secondary index does not hold the saved records' entries in order";
            }
            EXPECT_EQ(left, x.index == Expect::Index::left);
        }
        /* The kept folder: the damaged family byte for byte. */
        ASSERT_FALSE(r.kept.empty());
        EXPECT_EQ(snapshot(r.kept), damaged);
        bool named = false;
        for (const engine::RepairItem &i : r.items)
            named = named || (i.item == dbiREPAIRKEPT && i.text == r.kept);
        EXPECT_TRUE(named);
        /* Again: sound, nothing changed. */
        const Snapshot after = snapshot(run.data);
        engine::RepairReport again = engine::repair_table_file(w.db, false);
        EXPECT_EQ(again.result, DBIERR_NONE) << again.text;
        EXPECT_EQ(again.state, dbiREPAIRSOUND);
        EXPECT_EQ(snapshot(run.data), after);
        /* The kept files are no names of the live ones: the table changed
         * in place (as its program changes it) leaves them as they were. */
        for (const auto &[name, bytes] : after)
            if (damaged.count(name))
                testutil::write_file(os::join(run.data, name),
                                     std::string(bytes.begin(), bytes.end()) + "changed");
        EXPECT_EQ(snapshot(r.kept), damaged) << "a kept file follows the live table";
    }
    EXPECT_GT(n, 20);
}

namespace {

/* The damage of the fault loops: every part of a repair at once (a chain
 * broken, a blob value blanked, a record to move, an index taken out). */
void damage_for_loops(const Written &w)
{
    patch_u16(w.db, w.block_offset(3) + fmt::block_next, 9999);
    patch_u16(w.db, record_offset(w, 6, 2) + 4 + 24 + 2 + 8, 77);
    Bytes db = read_file(w.db);
    const uint64_t from = record_offset(w, 6, 2), to = record_offset(w, 6, 3);
    patch_bytes(w.db, to, Bytes(db.begin() + from, db.begin() + from + 4));
}

/* The table's own files, and the problems table's, apart. */
Snapshot own_files(const Snapshot &s, bool problems)
{
    Snapshot out;
    for (const auto &[name, bytes] : s)
        if ((name.rfind("Orders_keyviol", 0) == 0) == problems)
            out[name] = bytes;
    return out;
}

/* After a failed or killed repair and the recovery of the folder: the
 * table is the damaged original or the repaired one; the problems table
 * is not there or whole; a repaired table has its kept folder whole.
 * Which of the two the table is. */
bool check_outcome(const std::string &data, const Snapshot &original, const Snapshot &repaired)
{
    const Snapshot now = snapshot(data);
    const Snapshot table = own_files(now, false), problems = own_files(now, true);
    const bool is_original = table == own_files(original, false);
    const bool is_repaired = table == own_files(repaired, false);
    EXPECT_TRUE(is_original || is_repaired);
    EXPECT_TRUE(problems.empty() || problems == own_files(repaired, true));
    std::vector<std::string> kept;
    os::list_names(os::join(data, "pdxkeep-kept"), &kept);
    if (is_repaired) {
        bool whole = false;
        for (const std::string &k : kept)
            whole = whole || snapshot(os::join(os::join(data, "pdxkeep-kept"), k)) == original;
        EXPECT_TRUE(whole) << "a repaired table without its whole kept copy";
    }
    return is_repaired;
}

void reset(const std::string &data, const Snapshot &original)
{
    testutil::restore(data, original);
    testutil::remove_tree(os::join(data, "pdxkeep-kept"));
}

TableSpec small_table()
{
    TableSpec t = base_table();
    t.records.resize(30);
    t.block_counts = {4, 2, 9, 1, 5, 3, 4, 2};
    return t;
}

} // namespace

/* Whether a kept folder of a repair is in data. */
bool any_kept(const std::string &data)
{
    std::vector<std::string> kept;
    os::list_names(os::join(data, "pdxkeep-kept"), &kept);
    return !kept.empty();
}

/* Kept by hard links, and by a copy (a file system without links). */
TEST(Repair, EveryInjectedFailureLeavesTheOriginalOrTheRepairedTableAndTheKeptCopyWhole)
{
    for (bool links : {true, false}) {
    SCOPED_TRACE(links ? "kept by links" : "kept by a copy");
    Folder f;
    const Written w = write_table(f.data, small_table());
    damage_for_loops(w);
    const Snapshot original = snapshot(f.data);
    ASSERT_EQ(engine::repair_table_file(w.db, false, {}, links).result, DBIERR_NONE);
    const Snapshot repaired = snapshot(f.data);
    testutil::restore(f.data, original);
    testutil::remove_tree(os::join(f.data, "pdxkeep-kept"));
    ASSERT_FALSE(own_files(repaired, true).empty()) << "the loops want a problems table";
    for (os::Fault kind : {os::Fault::io_error, os::Fault::disk_full}) {
        unsigned outcomes[2] = {0, 0}, links_left = 0;
        for (uint64_t n = 1;; n++) {
            SCOPED_TRACE(n);
            reset(f.data, original);
            os::inject_fault(n, kind);
            engine::RepairReport r = engine::repair_table_file(w.db, false, {}, links);
            const bool reached = os::fault_counter() >= n;
            os::inject_fault(0, os::Fault::none);
            ASSERT_TRUE(testutil::recovered(f.data));
            const bool is_repaired = check_outcome(f.data, original, repaired);
            if (r.result == DBIERR_NONE) {
                ASSERT_TRUE(is_repaired);
            } else {
                if (is_repaired) {
                    EXPECT_TRUE(r.left_to_recovery || r.in_place) << r.text;
                }
                /* Links to a table that stayed as it was are taken back
                 * (unless the fault hit their removal: then named). */
                if (links && !r.left_to_recovery && !r.in_place && any_kept(f.data)) {
                    EXPECT_FALSE(r.kept.empty()) << r.text;
                    links_left++;
                }
                EXPECT_EQ(r.result, kind == os::Fault::disk_full ? DBIERR_DISKFULL : DBIERR_IO)
                    << r.text;
            }
            outcomes[is_repaired]++;
            if (!reached) {
                ASSERT_EQ(r.result, DBIERR_NONE) << r.text;
                break;
            }
            ASSERT_LT(n, 100000u);
        }
        EXPECT_GT(outcomes[0], 10u);
        EXPECT_GT(outcomes[1], 1u) << "some faults come after the journal";
        /* Only a fault in the removal itself (a name or the folder, and
         * its flush) leaves them. */
        EXPECT_LE(links_left, 12u);
    }
    }
}

/* A write that says it succeeded but changed a byte or wrote nothing, in
 * each new member in turn: the read-back catches it, and the table stays
 * as it was. */
TEST(Repair, ReadBackCatchesSilentlyBadWrites)
{
    Folder f;
    const Written w = write_table(f.data, small_table());
    damage_for_loops(w);
    const Snapshot original = snapshot(f.data);
    ASSERT_EQ(engine::repair_table_file(w.db, false).result, DBIERR_NONE);
    const Snapshot repaired = snapshot(f.data);
    for (os::Fault kind : {os::Fault::corrupt_write, os::Fault::lost_write})
        for (const char *member : {"Orders.DB", "Orders.PX", "Orders_keyviol.db", "Orders_keyviol.mb"}) {
            SCOPED_TRACE(member);
            unsigned caught = 0;
            for (uint64_t n = 1;; n++) {
                SCOPED_TRACE(n);
                reset(f.data, original);
                os::inject_fault_on(std::string(member) + ".pdxkeep-new", n, kind);
                engine::RepairReport r = engine::repair_table_file(w.db, false);
                const bool reached = os::fault_counter() >= n;
                os::inject_fault(0, os::Fault::none);
                ASSERT_TRUE(testutil::recovered(f.data));
                if (r.result != DBIERR_NONE) {
                    EXPECT_EQ(own_files(snapshot(f.data), false), own_files(original, false));
                    EXPECT_EQ(r.result, DBIERR_IO) << r.text;
                    caught++;
                } else {
                    ASSERT_TRUE(check_outcome(f.data, original, repaired));
                }
                if (!reached)
                    break;
                ASSERT_LT(n, 100000u);
            }
            EXPECT_GT(caught, 0u) << "fault " << int(kind);
        }
}

#ifndef _WIN32
/* The process ends at the N-th disk operation, as in a crash: recovery
 * then gives the original or the repaired table, and the kept copy of a
 * repaired one is whole. */
TEST(Repair, KilledAtEveryStepRecoversToTheOriginalOrTheRepairedTable)
{
    for (bool links : {true, false}) {
    SCOPED_TRACE(links ? "kept by links" : "kept by a copy");
    Folder f;
    const Written w = write_table(f.data, small_table());
    damage_for_loops(w);
    const Snapshot original = snapshot(f.data);
    ASSERT_EQ(engine::repair_table_file(w.db, false, {}, links).result, DBIERR_NONE);
    const Snapshot repaired = snapshot(f.data);
    unsigned killed = 0;
    for (uint64_t n = 1;; n++) {
        SCOPED_TRACE(n);
        reset(f.data, original);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            os::inject_fault(n, os::Fault::kill);
            engine::RepairReport r = engine::repair_table_file(w.db, false, {}, links);
            _exit(r.result == DBIERR_NONE ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_TRUE(testutil::recovered(f.data));
        const bool is_repaired = check_outcome(f.data, original, repaired);
        if (WEXITSTATUS(status) != 86) {
            ASSERT_EQ(WEXITSTATUS(status), 0);
            ASSERT_TRUE(is_repaired);
            break;
        }
        killed++;
        ASSERT_LT(n, 100000u);
    }
    EXPECT_GT(killed, 10u);
    }
}
#endif

namespace {

/* The .DB files of the shared samples, every folder down. */
std::vector<std::string> shared_dbs(const std::string &root)
{
    std::vector<std::string> dbs;
    std::function<void(const std::string &)> walk = [&](const std::string &dir) {
        std::vector<os::DirEntry> es;
        os::list_dir(dir, &es);
        for (const auto &e : es) {
            const std::string p = os::join(dir, e.name);
            if (e.is_dir)
                walk(p);
            else if (e.name.size() > 3 && os::iequals_ascii(e.name.substr(e.name.size() - 3), ".DB"))
                dbs.push_back(p);
        }
    };
    walk(root);
    std::sort(dbs.begin(), dbs.end());
    return dbs;
}

/* Copies the family of src into dir; with data_only, the .DB and .MB alone
 * (what the records are, whatever their indexes say). */
std::string copy_family(const std::string &src, const std::string &dir, bool data_only)
{
    const std::string from = os::dir_part(src), file = os::file_part(src);
    std::vector<os::DirEntry> es;
    os::list_dir(from, &es);
    std::vector<std::string> names;
    for (const auto &e : es)
        names.push_back(e.name);
    for (const auto &m : paradox::family_members(names, file.substr(0, file.size() - 3)))
        if (!data_only || m.kind == paradox::MemberKind::db || m.kind == paradox::MemberKind::mb)
            testutil::write_file(os::join(dir, m.file_name),
                                 testutil::read_file(os::join(from, m.file_name)));
    return os::join(dir, file);
}

} // namespace

/* Every table of the shared samples, repaired in a copy of its family: the
 * sound ones are left as they are; the encrypted refused untouched; the
 * damaged ones as found in the wild (a .DB a block short, a .PX cut short,
 * a composite index out of date, the keyed tables that came without their
 * .PX) repaired with every record they hold, blobs included. */
TEST(Repair, SharedSampleTables)
{
    const std::string root = os::join(PDXKEEP_SHARED_DIR, "testdata/paradox");
    if (!os::is_dir(root))
        PDXKEEP_SKIP_WITHOUT_SHARED_DATA(root);
    unsigned sound = 0, repaired = 0, refused = 0;
    std::set<std::string> repaired_names;
    for (const std::string &src : shared_dbs(root)) {
        SCOPED_TRACE(src);
        Folder f;
        const std::string db = copy_family(src, f.data, false);
        const std::string plain = copy_family(src, f.sub("plain"), true);
        bool opens, encrypted;
        {
            paradox::Table t;
            opens = !t.open(plain);
            encrypted = opens && t.encrypted();
        }
        /* The records as the .DB holds them; where our reader refuses the
         * file (ZIPCODES.DB: cut short), through pxlib's. */
        std::string why;
        const std::vector<Rec> before = encrypted ? std::vector<Rec>() : contents_of(plain, &why);
        const Snapshot original = snapshot(f.data);
        engine::RepairReport r = engine::repair_table_file(db, false);
        if (encrypted) {
            refused++;
            EXPECT_EQ(r.result, DBIERR_ENCRYPTED) << r.text;
            EXPECT_EQ(snapshot(f.data), original);
            continue;
        }
        ASSERT_EQ(r.result, DBIERR_NONE) << r.text;
        if (r.state == dbiREPAIRSOUND) {
            sound++;
            EXPECT_EQ(snapshot(f.data), original) << "a sound table is left as it is";
            continue;
        }
        repaired++;
        repaired_names.insert(os::file_part(src));
        ASSERT_TRUE(testutil::verifies(db));
        const std::vector<Rec> after = contents_of(db);
        if (why.empty()) {
            EXPECT_TRUE(after == before) << "the records repaired differ from the .DB's";
        } else {
#ifdef PDXKEEP_WITH_PXLIB
            bool opened = false;
            const std::vector<Bytes> theirs = pxlib_records(plain, &opened);
            ASSERT_TRUE(opened) << why;
            ASSERT_EQ(after.size(), theirs.size()) << why;
            for (size_t i = 0; i < theirs.size(); i++)
                EXPECT_EQ(after[i].bytes, theirs[i]) << "record " << i;
#endif
        }
        for (const engine::RepairItem &i : r.items)
            EXPECT_NE(i.item, dbiREPAIRLOST) << i.text;
        EXPECT_EQ(snapshot(r.kept), original) << "the kept copy is not the family as it was";
        const Snapshot now = snapshot(f.data);
        engine::RepairReport again = engine::repair_table_file(db, false);
        EXPECT_EQ(again.result, DBIERR_NONE) << again.text;
        EXPECT_EQ(again.state, dbiREPAIRSOUND);
        EXPECT_EQ(snapshot(f.data), now);
    }
    for (const char *t : {"ZIPCODES.DB", "AREACODE.DB", "events.db", "STATES.DB", "kala.db"})
        EXPECT_EQ(repaired_names.count(t), 1u) << t << " is damaged as found and is repaired";
    EXPECT_EQ(refused, 3u);
    EXPECT_GT(sound, 90u);
    std::printf("shared samples: %u sound, %u repaired, %u refused (encrypted)\n", sound, repaired,
                refused);
}
