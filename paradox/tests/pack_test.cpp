/*
 * Tests of the pack's format side (paradox/pack.h) over the test writer's
 * tables: the new .DB, .PX and .X are written into a second folder under
 * the members' own names, beside copies of the untouched members, and then
 * read back through our reader and through pxlib as an independent one.
 */
#include "paradox/hash.h"
#include "paradox/pack.h"
#include "paradox/pack_digest.h"
#include "paradox/pack_writers.h"
#include "os/fault_injection.h"
#include "paradox/table.h"
#include "tests/support/table_writer.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
extern "C" {
#include <paradox.h>
}

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <new>
#include <set>
#include <thread>

using namespace paradox;
using namespace paradox::testing;
namespace fmt = paradox::fmt;

namespace {

using Bytes = std::vector<uint8_t>;

using TempFolder = testsupport::TempDir;

std::string name_of(const std::string &path) { return os::file_part(path); }

std::vector<Bytes> records_of(Table &t)
{
    std::vector<Bytes> out;
    MaybeError e = t.for_each_block([&](const Block &b) {
        for (uint32_t i = 0; i < b.record_count; i++)
            out.emplace_back(b.record(i).begin(), b.record(i).end());
        return true;
    });
    EXPECT_FALSE(e) << e->message();
    return out;
}

std::vector<Bytes> records_of(const std::string &db)
{
    Table t;
    MaybeError e = t.open(db);
    EXPECT_FALSE(e) << e->message();
    return e ? std::vector<Bytes>{} : records_of(t);
}

/* Every record as its reader sees it: the bytes but for its blobs'
 * locations, each followed by the bytes of its blobs. */
std::vector<Bytes> values_of(const std::string &db)
{
    std::vector<Bytes> out;
    Table t;
    if (MaybeError e = t.open(db)) {
        ADD_FAILURE() << e->message();
        return out;
    }
    const Header &h = t.header();
    for (Bytes r : records_of(t)) {
        for (const Field &f : h.fields) {
            if (!fmt::is_blob_type(f.type))
                continue;
            const size_t at = f.offset + f.size - 10;
            fmt::BlobPointer p = fmt::read_blob_pointer(&r[at]);
            std::fill_n(r.begin() + at, 4, 0);
            if (p.location == 0)
                continue;
            if (!t.blob_file()) {
                ADD_FAILURE() << "no blob file";
                continue;
            }
            Bytes b;
            if (MaybeError e = t.blob_file()->read_blob(
                    p, [&](std::span<const uint8_t> s) { b.insert(b.end(), s.begin(), s.end()); }))
                ADD_FAILURE() << e->message();
            EXPECT_EQ(b.size(), p.length);
            r.insert(r.end(), b.begin(), b.end());
        }
        out.push_back(std::move(r));
    }
    return out;
}

/* Every file of a folder, by name. */
std::map<std::string, Bytes> snapshot(const std::string &dir)
{
    std::vector<os::DirEntry> es;
    os::list_dir(dir, &es);
    std::map<std::string, Bytes> out;
    for (const auto &e : es)
        if (!e.is_dir)
            out[e.name] = read_file(dir + "/" + e.name);
    return out;
}

struct PackRun {
    PackCheck check;
    PackPlan plan;
    PackStatus written, checked;
    std::string db;     /* the new .DB */
};

/* Packs the table of src_db into out_dir: the new members under their own
 * names, every other member copied. */
PackRun pack_into(const std::string &src_db, const std::string &out_dir, PackOptions opt = {},
                  const std::function<void()> &before_write = nullptr,
                  const std::function<void()> &before_read_back = nullptr)
{
    PackRun run;
    Table t;
    if (MaybeError e = t.open(src_db)) {
        run.check = {PackRefusal::damaged, e->message()};
        return run;
    }
    /* Each file of a table open() opens reads through a Reader of its
     * own: its indexes are checked side by side, as a pack checks them. */
    t.set_index_threads(4);
    run.check = check_packable(t);
    if (!run.check.ok())
        return run;
    run.check = plan_pack(t, &run.plan);
    if (!run.check.ok())
        return run;
    std::string dir = os::dir_part(src_db);
    std::vector<std::unique_ptr<os::File>> files;
    auto create = [&](const std::string &member) {
        files.push_back(std::make_unique<os::File>());
        EXPECT_TRUE(files.back()->open(out_dir + "/" + member, os::Mode::create_always,
                                       os::Share::exclusive));
        return files.back().get();
    };
    PackTargets targets;
    std::set<std::string> replaced;
    for (const FamilyMember &m : t.family()) {
        if (m.kind == MemberKind::db) {
            targets.db = create(m.file_name);
            run.db = out_dir + "/" + m.file_name;
        } else if (m.kind == MemberKind::px) {
            targets.px = create(m.file_name);
        } else {
            continue;
        }
        replaced.insert(m.file_name);
    }
    if (run.plan.mb_compacted)
        for (const FamilyMember &m : t.family())
            if (m.kind == MemberKind::mb) {
                targets.mb = create(name_of(m.file_name));
                replaced.insert(name_of(m.file_name));
            }
    for (SecondaryIndex &s : t.secondary_indexes()) {
        std::string n = name_of(s.x_member.file_name);
        targets.x.push_back(create(n));
        Reader r;
        EXPECT_FALSE(open_file_reader(s.x_member.file_name, &r));
        targets.x_sources.push_back(r);
        replaced.insert(n);
    }
    for (const FamilyMember &m : t.family())
        if (!replaced.count(name_of(m.file_name)))
            write_file(out_dir + "/" + name_of(m.file_name), read_file(dir + name_of(m.file_name)));
    PackDigest digest;
    if (before_write)
        before_write();
    run.written = write_packed(t, run.plan, targets, &digest, opt);
    for (auto &f : files)
        f->close();
    if (!run.written.ok())
        return run;
    if (before_read_back)
        before_read_back();
    Table packed;
    if (MaybeError e = packed.open(run.db)) {
        run.checked.error = *e;
        return run;
    }
    packed.set_index_threads(4);
    /* As a pack reads its new files back: the indexes side by side here
     * while the rest is read on another thread, then their key bytes. */
    IndexReadBack indexes;
    std::thread data([&] { run.checked = check_packed_data(packed, run.plan, digest); });
    indexes = read_packed_indexes(packed, run.plan, digest);
    data.join();
    if (run.checked.ok())
        run.checked = finish_packed_indexes(packed, indexes);
    return run;
}

/* pxlib's view of a table: every record's raw bytes, in its order. */
std::vector<Bytes> pxlib_records(const std::string &db)
{
    std::vector<Bytes> out;
    pxdoc_t *doc = PX_new();
    if (!doc || PX_open_file(doc, db.c_str()) < 0) {
        ADD_FAILURE() << "pxlib cannot open " << db;
        if (doc)
            PX_delete(doc);
        return out;
    }
    int n = PX_get_num_records(doc), size = PX_get_recordsize(doc);
    std::vector<char> buf(size_t(size) + 16);
    for (int i = 0; i < n; i++) {
        if (!PX_get_record(doc, i, buf.data())) {
            ADD_FAILURE() << "pxlib cannot read record " << i << " of " << db;
            break;
        }
        out.emplace_back(buf.begin(), buf.begin() + size);
    }
    PX_close(doc);
    PX_delete(doc);
    return out;
}

/* The header of the new .DB equals the old one but for the fields that
 * name blocks (0x0A, 0x0C, 0x0E, 0x10, 0x3A, 0x4D). */
void expect_header_kept(const Bytes &before, const Bytes &after, uint16_t header_size)
{
    static const std::set<size_t> moved = {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,
                                           0x10, 0x11, 0x3A, 0x3B, 0x4D, 0x4E};
    ASSERT_GE(after.size(), header_size);
    for (size_t i = 0; i < header_size; i++)
        if (!moved.count(i)) {
            EXPECT_EQ(before[i], after[i]) << "header byte 0x" << std::hex << i;
        }
}

/* Everything a pack promises, on one table. */
void expect_sound_pack(const std::string &src_db, const TempFolder &tmp, PackOptions opt = {})
{
    std::string out = tmp.sub("packed");
    std::vector<Bytes> before = records_of(src_db);
    std::vector<Bytes> values_before = values_of(src_db);
    Bytes header_before = read_file(src_db);
    PackRun run = pack_into(src_db, out, opt);
    ASSERT_TRUE(run.check.ok()) << run.check.text;
    ASSERT_TRUE(run.written.ok()) << run.written.message();
    ASSERT_TRUE(run.checked.ok()) << run.checked.message();

    Table t;
    ASSERT_FALSE(t.open(run.db));
    ASSERT_FALSE(t.verify());
    const Header &h = t.header();
    uint32_t c = h.capacity();
    uint32_t m = (uint32_t(before.size()) + c - 1) / c;
    EXPECT_EQ(h.blocks_file, m);
    EXPECT_EQ(h.blocks_used, m);
    EXPECT_EQ(h.free_head, 0);
    EXPECT_EQ(t.db().file_size(), h.header_size + uint64_t(m) * h.block_size());
    expect_header_kept(header_before, read_file(run.db), h.header_size);
    EXPECT_EQ(values_of(run.db), values_before);
    if (!run.plan.mb_compacted) {
        EXPECT_EQ(records_of(t), before);
    }
    if (m > 0) {
        EXPECT_EQ(pxlib_records(run.db), records_of(t));
    }
    EXPECT_LE(run.plan.mb_size_after, run.plan.mb_size_before);

    /* Every block full but the last, in order 1..m, with zeros past its
     * records. */
    uint16_t expect = 1;
    t.for_each_block([&](const Block &b) {
        EXPECT_EQ(b.number, expect++);
        if (b.number < m) {
            EXPECT_EQ(b.record_count, c);
        }
        const size_t used = fmt::block_header_size + size_t(b.record_count) * h.record_size;
        EXPECT_TRUE(std::all_of(b.bytes.begin() + std::ptrdiff_t(used), b.bytes.end(),
                                [](uint8_t v) { return v == 0; }))
            << "block " << b.number;
        return true;
    });

    /* Every Blk Num names the block that now holds its record. */
    std::map<Bytes, uint16_t> block_of;
    uint32_t ks = h.key_size();
    t.for_each_block([&](const Block &b) {
        for (uint32_t i = 0; i < b.record_count; i++)
            block_of[Bytes(b.record(i).begin(), b.record(i).begin() + ks)] = b.number;
        return true;
    });
    for (SecondaryIndex &s : t.secondary_indexes()) {
        uint32_t xrs = s.x.header().record_size;
        size_t entries = 0;
        s.x.for_each_block([&](const Block &b) {
            for (uint32_t i = 0; i < b.record_count; i++, entries++) {
                const uint8_t *r = b.record(i).data();
                Bytes pk(r + xrs - 2 - ks, r + xrs - 2);
                EXPECT_EQ(fmt::decode_index_word(r + xrs - 2), block_of[pk]);
            }
            return true;
        });
        EXPECT_EQ(entries, before.size());
    }

    /* Packing the packed table gives the same bytes again. */
    std::string again = tmp.sub("again");
    PackRun second = pack_into(run.db, again, opt);
    ASSERT_TRUE(second.checked.ok()) << second.checked.message() << second.check.text;
    EXPECT_EQ(snapshot(again), snapshot(out));
}

TableSpec people(uint32_t n)
{
    TableSpec t;
    t.name = "PEOPLE";
    t.fields = {{fmt::ft_long, 4, "Id"}, {fmt::ft_alpha, 30, "Name"}, {fmt::ft_number, 8, "Score"}};
    t.key_fields = 1;
    for (uint32_t i = 0; i < n; i++)
        t.records.push_back({std::to_string(i * 3 + 1), "person " + std::to_string(n - i),
                             std::to_string(i * 0.5)});
    return t;
}

} // namespace

/* The deleted-record patterns: partly filled blocks, free blocks in the
 * middle and at the end, a chain out of numeric order, an emptied table,
 * a header-only table, one block. */
struct Pattern {
    const char *name;
    uint32_t records;
    std::vector<uint32_t> block_counts;
    std::vector<uint16_t> chain, free_blocks;
    bool empty_block1 = false;
    bool keyed = true;
};

/* The name is the whole description, so that the test's name in ctest
 * is not followed by the object's bytes. */
void PrintTo(const Pattern &p, std::ostream *os) { *os << p.name; }

class PackPatterns : public ::testing::TestWithParam<Pattern> {};

TEST_P(PackPatterns, PacksSoundly)
{
    const Pattern &p = GetParam();
    TempFolder tmp;
    TableSpec t = people(p.records);
    if (!p.keyed)
        t.key_fields = 0;
    t.block_counts = p.block_counts;
    t.chain = p.chain;
    t.free_blocks = p.free_blocks;
    t.empty_block1 = p.empty_block1;
    t.slack_garbage = true;
    Written w = write_table(tmp.sub("src"), t);
    expect_sound_pack(w.db, tmp);
}

INSTANTIATE_TEST_SUITE_P(
    Pack, PackPatterns,
    ::testing::Values(
        Pattern{"partly_filled", 40, {3, 1, 5, 7, 2, 6, 4, 1, 3, 8}, {}, {}},
        Pattern{"free_middle_and_end", 30, {10, 10, 10}, {1, 2, 4}, {5, 3, 6}},
        Pattern{"unkeyed_chain_out_of_order", 25, {5, 5, 5, 5, 5}, {1, 5, 2, 4, 3}, {}, false, false},
        Pattern{"unkeyed_free_blocks", 33, {9, 2, 12, 10}, {1, 3, 4, 6}, {5, 2}, false, false},
        Pattern{"emptied", 0, {}, {}, {2, 3}, true},
        Pattern{"header_only", 0, {}, {}, {}},
        Pattern{"one_block", 3, {3}, {}, {}},
        Pattern{"already_packed", 36, {}, {}, {}},
        Pattern{"block_1_free", 10, {10}, {2}, {1}, false, false},
        Pattern{"keyed_chain_from_block_3", 20, {10, 10}, {3, 1}, {2}},
        Pattern{"empty_blocks_mid_chain", 20, {5, 0, 10, 0, 5}, {}, {}}),
    [](const auto &info) { return std::string(info.param.name); });

/* Primary indexes that need two and three levels: long keys in 1 KiB
 * index blocks hold 4 entries a block. */
TEST(Pack, RebuildsMultiLevelPrimaryIndex)
{
    for (uint32_t n : {20u, 60u, 200u}) {
        SCOPED_TRACE(n);
        TempFolder tmp;
        TableSpec t;
        t.name = "LONGKEY";
        t.block_kib = 1;
        t.px_block_kib = 1;
        t.fields = {{fmt::ft_alpha, 200, "Code"}, {fmt::ft_long, 4, "N"}};
        t.key_fields = 1;
        char buf[16];
        for (uint32_t i = 0; i < n; i++) {
            std::snprintf(buf, sizeof buf, "K%06u", i);
            t.records.push_back({buf, std::to_string(i)});
        }
        t.fill = 2; /* of 4: half the space is reclaimable */
        Written w = write_table(tmp.sub("src"), t);
        expect_sound_pack(w.db, tmp);
        BlockFile px;
        Reader r;
        ASSERT_FALSE(open_file_reader(tmp.path + "/packed/LONGKEY.PX", &r));
        ASSERT_FALSE(px.open(r, "LONGKEY.PX", FileKind::px));
        /* cp = (1024 - 6) / 206 = 4; data blocks m = n / 4. */
        uint32_t m = n / 4, levels = 1, blocks = m;
        while (blocks > 4) {
            blocks = (blocks + 2) / 3;
            levels++;
        }
        EXPECT_EQ(px.header().levels, levels);
        EXPECT_EQ(px.header().root_block, 1);
    }
}

/* The largest table block numbers allow: 65,535 blocks of one record
 * each, already packed, packs to the same 65,535 blocks. */
TEST(Pack, PacksATableOfTheMostBlocks)
{
    TempFolder tmp;
    TableSpec t;
    t.name = "WIDE";
    t.block_kib = 1;
    /* 510-byte records: (1024 - 6) / 510 = 1 record a block. */
    t.fields = {{fmt::ft_alpha, 255, "A"}, {fmt::ft_alpha, 255, "B"}};
    t.generated_records = 65535;
    t.generate = [](uint64_t i, std::vector<std::string> &v) {
        v = {"a" + std::to_string(i), "b" + std::to_string(i)};
    };
    Written w = write_table(tmp.sub("src"), t);
    ASSERT_EQ(w.blocks, 65535);
    PackRun run = pack_into(w.db, tmp.sub("packed"));
    ASSERT_TRUE(run.check.ok()) << run.check.text;
    EXPECT_EQ(run.plan.blocks_after, 65535);
    ASSERT_TRUE(run.written.ok()) << run.written.message();
    ASSERT_TRUE(run.checked.ok()) << run.checked.message();
    EXPECT_EQ(read_file(run.db), read_file(w.db));
}

/* A new .DB of more than the writer's buffers (4 MiB), its last block
 * short: that block is made where an earlier, full one was, and still
 * holds zeros past its records. */
TEST(Pack, LastBlockMadeInAReusedBufferEndsInZeros)
{
    TempFolder tmp;
    TableSpec t = people(120001); /* 48 records a block: one in the last */
    Written w = write_table(tmp.sub("src"), t);
    ASSERT_GT(read_file(w.db).size(), size_t(4) << 20);
    expect_sound_pack(w.db, tmp);
}

/* Maintained secondary indexes, one-field and composite, over a table with
 * holes; and the same result when the key map must work in passes. */
TEST(Pack, RewritesSecondaryHints)
{
    for (size_t budget : {size_t(24) << 20, size_t(1)}) {
        SCOPED_TRACE(budget);
        TempFolder tmp;
        TableSpec t = people(3000);
        t.block_counts.assign(300, 10);
        for (size_t i = 0; i < t.block_counts.size(); i += 3)
            t.block_counts[i] = 4;
        uint32_t used = 0;
        for (uint32_t c : t.block_counts)
            used += c;
        t.records.resize(used);
        for (uint16_t n = 1; n <= 303; n++)
            if (n != 150 && n != 301 && n != 302)
                t.chain.push_back(n);
        t.free_blocks = {301, 150, 302};
        t.secondary = {index_on({2}), index_on({3, 2}, true, true, "ByScore")};
        Written w = write_table(tmp.sub("src"), t);
        PackOptions opt;
        opt.key_map_budget = budget; /* 1: the smallest map, many passes */
        expect_sound_pack(w.db, tmp, opt);
    }
}

/* A new .X changed between its writing and its read-back, which reads it
 * once (the verifier's walk of its chain, then the units off it): a hint
 * set to another block of the new table (every hint still in range), a
 * byte past the records of a block, a key byte.
 * Each fails the read-back. */
TEST(Pack, ANewIndexChangedBeforeItsReadBackFailsIt)
{
    /* The .X's record size, header size, first block of its chain and the
     * offset of a block. */
    struct XAt {
        uint32_t rs, hs, bs;
        uint16_t first;
        explicit XAt(const Bytes &x)
            : rs(fmt::le16(&x[0x00])), hs(fmt::le16(&x[0x02])), bs(uint32_t(x[0x05]) * 1024),
              first(fmt::le16(&x[0x0E]))
        {
        }
        size_t block(uint16_t n) const { return hs + size_t(n - 1) * bs; }
    };
    struct Case {
        const char *name;
        const char *check;              /* what the read-back says; "" for any */
        std::function<void(const std::string &x, const Bytes &bytes)> damage;
    };
    const Case cases[] = {
        {"hint_to_another_block", "pack-bytes",
         [](const std::string &x, const Bytes &b) {
             const XAt a(b);
             const size_t at = a.block(a.first) + 6 + a.rs - 2;
             uint8_t w[2];
             fmt::encode_index_word(fmt::decode_index_word(&b[at]) == 1 ? 2 : 1, w);
             patch_bytes(x, at, {w[0], w[1]});
         }},
        {"past_the_records_of_a_block", "pack-x",
         [](const std::string &x, const Bytes &b) {
             const XAt a(b);
             const size_t at = a.block(a.first);
             const int16_t last = fmt::les16(&b[at + 4]);
             ASSERT_LT(6 + size_t(last) + 2 * a.rs, a.bs);
             patch_bytes(x, at + a.bs - 1, {uint8_t(b[at + a.bs - 1] ^ 0x40)});
         }},
        {"a_key_byte", "",
         [](const std::string &x, const Bytes &b) {
             const XAt a(b);
             const size_t at = a.block(a.first) + 6 + 3;
             patch_bytes(x, at, {uint8_t(b[at] ^ 1)});
         }},
        /* The last byte of the table's key (a long, before Blk Num) in
         * the second record (the .Y holds the first's): the index's key
         * bytes no longer match the table's records, which is told
         * before the bytes the digest took (the verifier's checks come
         * first). */
        {"a_primary_key_byte", "secondary-keys",
         [](const std::string &x, const Bytes &b) {
             const XAt a(b);
             const size_t at = a.block(a.first) + 6 + a.rs + a.rs - 2 - 1;
             patch_bytes(x, at, {uint8_t(b[at] ^ 1)});
         }},
        /* The same in the first record: the .Y's entry for the block no
         * longer matches it, which the verifier's walk tells. */
        {"a_primary_key_byte_the_y_holds", "index-entry-key",
         [](const std::string &x, const Bytes &b) {
             const XAt a(b);
             const size_t at = a.block(a.first) + 6 + a.rs - 2 - 1;
             patch_bytes(x, at, {uint8_t(b[at] ^ 1)});
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder tmp;
        TableSpec t = people(600);
        t.block_counts.assign(60, 10);
        t.secondary = {index_on({2})};
        t.x_fill = 20;
        Written w = write_table(tmp.sub("src"), t);
        const std::string out = tmp.sub("packed"), x = out + "/" + os::file_part(w.x[0]);
        PackRun run = pack_into(w.db, out, {}, nullptr, [&] { c.damage(x, read_file(x)); });
        ASSERT_TRUE(run.written.ok()) << run.written.message();
        ASSERT_FALSE(run.checked.ok());
        ASSERT_TRUE(run.checked.error);
        if (*c.check)
            EXPECT_EQ(run.checked.error->check, c.check) << run.checked.message();
    }
}

/* A key of two fields whose alpha parts share long prefixes, with a
 * maintained secondary index, and a .PX whose block size is not the
 * table's, larger and smaller. */
/* The new .X files are read back side by side, each on a thread of its
 * own: whichever of them were changed before the read-back, it fails on
 * the first of them in the table's order, as reading them one after the
 * other does, and names that file. */
TEST(Pack, OfSeveralIndexesReadBackSideBySideTheFirstChangedOneIsNamed)
{
    TempFolder tmp;
    TableSpec t = people(600);
    t.block_counts.assign(60, 10);
    t.secondary = {index_on({2}), index_on({3}), index_on({3, 2}, true, true, "ByScore"),
                   index_on({2, 3}, true, true, "ByNameScore")};
    t.secondary[3].number = '1';
    t.x_fill = 20;
    Written w = write_table(tmp.sub("src"), t);
    ASSERT_EQ(w.x.size(), 4u);
    /* A hint of the first record of each .X's first block set to another
     * block. */
    auto change = [](const std::string &x) {
        const Bytes b = read_file(x);
        const uint32_t rs = fmt::le16(&b[0x00]), hs = fmt::le16(&b[0x02]);
        const uint32_t bs = uint32_t(b[0x05]) * 1024;
        const size_t at = hs + size_t(fmt::le16(&b[0x0E]) - 1) * bs + 6 + rs - 2;
        uint8_t word[2];
        fmt::encode_index_word(fmt::decode_index_word(&b[at]) == 1 ? 2 : 1, word);
        patch_bytes(x, at, {word[0], word[1]});
    };
    const std::vector<std::vector<size_t>> changed = {{0}, {1}, {3}, {0, 2}, {1, 3}, {2, 3},
                                                      {0, 1, 2, 3}};
    for (size_t k = 0; k < changed.size(); k++) {
        SCOPED_TRACE(k);
        const std::string out = tmp.sub("packed" + std::to_string(k));
        PackRun run = pack_into(w.db, out, {}, nullptr, [&] {
            for (size_t i : changed[k])
                change(out + "/" + os::file_part(w.x[i]));
        });
        ASSERT_TRUE(run.written.ok()) << run.written.message();
        ASSERT_TRUE(run.checked.error);
        EXPECT_EQ(os::file_part(run.checked.error->file), os::file_part(w.x[changed[k][0]]))
            << run.checked.message();
        EXPECT_EQ(run.checked.error->check, "pack-bytes") << run.checked.message();
    }
    /* And unchanged, every index reads back. */
    PackRun run = pack_into(w.db, tmp.sub("packed"));
    EXPECT_TRUE(run.written.ok() && run.checked.ok()) << run.checked.message();
}

TEST(Pack, KeysOfSeveralFieldsAndIndexBlocksOfAnotherSize)
{
    struct Case { uint8_t db_kib, px_kib; };
    for (Case c : {Case{1, 4}, Case{4, 1}}) {
        SCOPED_TRACE(int(c.db_kib) * 10 + c.px_kib);
        TempFolder tmp;
        TableSpec t;
        t.name = "TWOKEY";
        t.block_kib = c.db_kib;
        t.px_block_kib = c.px_kib;
        t.fields = {{fmt::ft_alpha, 40, "Region"}, {fmt::ft_long, 4, "N"},
                    {fmt::ft_alpha, 20, "Note"}};
        t.key_fields = 2;
        const std::string prefix(36, 'R');
        for (uint32_t i = 0; i < 900; i++)
            t.records.push_back({prefix + char('A' + i / 100), std::to_string(i % 100),
                                 "note " + std::to_string(900 - i)});
        t.fill = c.db_kib == 1 ? 7 : 40; /* of 15 and 63 */
        t.secondary = {index_on({3})};
        Written w = write_table(tmp.sub("src"), t);
        expect_sound_pack(w.db, tmp);
    }
}

/* Blobs of every kind: kept in the leader, in a slot of a suballocated
 * block, in a block of their own. */
TEST(Pack, KeepsBlobPointersAndBlobs)
{
    TempFolder tmp;
    TableSpec t;
    t.name = "NOTES";
    t.fields = {{fmt::ft_long, 4, "Id"}, {fmt::ft_memo, 20, "Text"}, {fmt::ft_binary, 10, "Bin"}};
    t.key_fields = 1;
    for (int i = 0; i < 24; i++)
        t.records.push_back({std::to_string(i + 1),
                             i % 5 == 0 ? std::string("short") : std::string(30 + i * 97, char('a' + i % 26)),
                             i % 3 ? std::string(5 + i, char(i + 1)) : ""});
    t.block_counts = {2, 5, 1, 6, 3, 7};
    t.free_blocks = {7, 8};
    t.mb_free_block = true;
    Written w = write_table(tmp.sub("src"), t);
    expect_sound_pack(w.db, tmp);
    EXPECT_LT(read_file(tmp.path + "/packed/NOTES.MB").size(), read_file(w.mb).size())
        << "the free block between the blobs is given back";
}

namespace {

/* Every blob pointer of a table that names the .MB: where it sits in the
 * .DB and what it says, in chain and field order. */
struct PointerAt {
    uint64_t offset;
    fmt::BlobPointer p;
};
std::vector<PointerAt> pointers_of(const std::string &db)
{
    std::vector<PointerAt> out;
    Table t;
    EXPECT_FALSE(t.open(db));
    const Header &h = t.header();
    t.for_each_block([&](const Block &b) {
        for (uint32_t i = 0; i < b.record_count; i++)
            for (const Field &f : h.fields) {
                if (!fmt::is_blob_type(f.type))
                    continue;
                const uint64_t off = t.db().block_offset(b.number) + 6 + uint64_t(i) * h.record_size +
                                     f.offset + f.size - 10;
                fmt::BlobPointer p = fmt::read_blob_pointer(&b.record(i)[f.offset + f.size - 10]);
                if (p.location != 0)
                    out.push_back({off, p});
            }
        return true;
    });
    return out;
}

std::string graphic(size_t n, char c)
{
    std::string g = {'\x01', '\x00', '\x00', '\x01'};
    const uint32_t len = uint32_t(n);
    for (int i = 0; i < 4; i++)
        g += char(len >> (8 * i));
    return g + std::string(n, c);
}

} // namespace

/* Blobs whose order in the .MB is not the chain's, over several of the
 * megabytes the pack reads at a time, one longer than such a read (it is
 * streamed), every other one deleted: the new .MB holds every live blob in
 * the records' order, read back and checked. */
TableSpec scattered_memos()
{
    TableSpec t;
    t.name = "MEMOS";
    t.fields = {{fmt::ft_long, 4, "Id"}, {fmt::ft_memo, 11, "Note"}, {fmt::ft_memo, 11, "Old"}};
    t.key_fields = 1;
    t.fill = 10;
    for (uint32_t i = 0; i < 400; i++)
        t.records.push_back({std::to_string(i + 1),
                             i == 150 ? std::string((size_t(3) << 19) + 5, 'L')
                                      : std::string(i % 4 ? 3000 : 600, char('a' + i % 26)),
                             std::string(i % 3 ? 3000 : 900, char('A' + i % 26))});
    t.chain.resize(40);
    for (uint16_t i = 0; i < 40; i++)
        t.chain[i] = uint16_t(1 + (i * 17) % 40);
    return t;
}

/* The Old memo of every record deleted: its pointer blanked. */
void delete_old_memos(const Written &w)
{
    Table t;
    ASSERT_FALSE(t.open(w.db));
    const uint32_t rs = t.header().record_size;
    std::vector<uint8_t> db = read_file(w.db);
    for (uint16_t n = 1; n <= t.header().blocks_file; n++)
        for (uint32_t i = 0; i < 10; i++)
            std::fill_n(db.begin() + ptrdiff_t(w.block_offset(n) + 6 + uint64_t(i) * rs + rs - 11),
                        11, 0);
    write_file(w.db, db);
}

TEST(Pack, MovesBlobsLaidOutInAnyOrder)
{
    TempFolder tmp;
    Written w = write_table(tmp.sub("src"), scattered_memos());
    delete_old_memos(w);
    ASSERT_GT(read_file(w.mb).size(), size_t(3) << 20);
    expect_sound_pack(w.db, tmp);
    EXPECT_LT(read_file(tmp.path + "/packed/MEMOS.MB").size() + (size_t(1) << 20),
              read_file(w.mb).size());
}

/* A blob block damaged after the checks, before the blobs are read many
 * at a time: the pack fails with what a read of that blob on its own
 * says, and nothing it wrote reads back as a table. */
TEST(Pack, ABlobDamagedUnderTheWritingFailsIt)
{
    struct Case {
        const char *name;
        bool single;                    /* the kind of blob damaged: */
        size_t from;                    /* the first of it from this one, in chain order */
        std::function<void(const std::string &mb, const fmt::BlobPointer &)> damage;
    };
    const Case cases[] = {
        {"type_of_a_single_blob_block", true, 7,
         [](const std::string &mb, const fmt::BlobPointer &p) { patch_bytes(mb, p.mb_offset(), {4}); }},
        {"length_in_a_single_blob_block", true, 300,
         [](const std::string &mb, const fmt::BlobPointer &p) { patch_u32(mb, p.mb_offset() + 3, p.length - 1); }},
        {"modification_in_a_single_blob_block", true, 200,
         [](const std::string &mb, const fmt::BlobPointer &p) { patch_u16(mb, p.mb_offset() + 7, 77); }},
        {"slot_freed", false, 0,
         [](const std::string &mb, const fmt::BlobPointer &p) {
             patch_bytes(mb, p.mb_offset() + 12 + p.index() * 5 + 4, {0});
         }},
        {"slot_past_its_block", false, 250,
         [](const std::string &mb, const fmt::BlobPointer &p) {
             patch_bytes(mb, p.mb_offset() + 12 + p.index() * 5, {0xFF});
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder tmp;
        Written w = write_table(tmp.sub("src"), scattered_memos());
        delete_old_memos(w);
        const std::vector<PointerAt> ps = pointers_of(w.db);
        size_t k = c.from;
        while (k < ps.size() && (ps[k].p.index() == 0xFF) != c.single)
            k++;
        ASSERT_LT(k, ps.size());
        const fmt::BlobPointer p = ps[k].p;
        std::string alone;
        PackRun run = pack_into(w.db, tmp.sub("packed"), {}, [&] {
            c.damage(w.mb, p);
            Table t;
            ASSERT_FALSE(t.open(w.db));
            ASSERT_FALSE(t.blob_file()->check_structure());
            MaybeError e = t.blob_file()->read_blob(p, [](std::span<const uint8_t>) {});
            ASSERT_TRUE(e);
            alone = e->message();
        });
        ASSERT_TRUE(run.check.ok()) << run.check.text;
        ASSERT_FALSE(run.written.ok());
        ASSERT_TRUE(run.written.error);
        EXPECT_EQ(run.written.error->message(), alone);
    }
}

/* The new .MB changed between its writing and its read-back, which takes
 * its fresh-file checks and its bytes from the verifier's one pass over
 * it: in a byte no check of a blob sees (past a blob in its block), in
 * the free-space table, in a blob's bytes.  Each fails the read-back. */
TEST(Pack, ANewBlobFileChangedBeforeItsReadBackFailsIt)
{
    /* The first block of type `type` of a fresh file, by its units. */
    auto first_block = [](const Bytes &mb, uint8_t type) -> size_t {
        for (size_t at = fmt::mb_unit; at + fmt::mb_unit <= mb.size();) {
            if (mb[at + fmt::mb_type] == type)
                return at;
            at += size_t(fmt::le16(&mb[at + fmt::mb_units])) * fmt::mb_unit;
        }
        return 0;
    };
    struct Case {
        const char *name;
        const char *check;              /* what the read-back says */
        std::function<void(const std::string &mb, const Bytes &bytes)> damage;
    };
    const Case cases[] = {
        {"past_a_single_blob", "pack-bytes",
         [&](const std::string &mb, const Bytes &b) {
             const size_t at = first_block(b, fmt::mb_single);
             ASSERT_NE(at, 0u);
             const uint32_t len = fmt::le32(&b[at + fmt::mb_single_length]);
             ASSERT_LT(fmt::mb_single_data + len, fmt::mb_unit);
             patch_bytes(mb, at + fmt::mb_single_data + len, {0x5A});
         }},
        {"free_space_count", "mb-fresh",
         [&](const std::string &mb, const Bytes &b) {
             ASSERT_EQ(fmt::le32(&b[fmt::mb_free_table]) & 0xFF, fmt::mb_entry_sub);
             patch_u16(mb, fmt::mb_free_table + 4, uint16_t(fmt::le16(&b[fmt::mb_free_table + 4]) + 1));
         }},
        {"blob_bytes", "pack-bytes",
         [&](const std::string &mb, const Bytes &b) {
             const size_t at = first_block(b, fmt::mb_single);
             ASSERT_NE(at, 0u);
             patch_bytes(mb, at + fmt::mb_single_data, {uint8_t(b[at + fmt::mb_single_data] ^ 1)});
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder tmp;
        Written w = write_table(tmp.sub("src"), scattered_memos());
        delete_old_memos(w);
        const std::string out = tmp.sub("packed"), mb = out + "/MEMOS.MB";
        PackRun run = pack_into(w.db, out, {}, nullptr, [&] { c.damage(mb, read_file(mb)); });
        ASSERT_TRUE(run.written.ok()) << run.written.message();
        ASSERT_TRUE(run.plan.mb_compacted);
        ASSERT_FALSE(run.checked.ok());
        ASSERT_TRUE(run.checked.error);
        EXPECT_EQ(run.checked.error->check, c.check) << run.checked.message();
    }
}

/* The new .DB of a table whose records are copied as they are is read
 * back without the hashes of its blocks: each byte is checked against what
 * it must be instead.  A byte changed on the disk before the read-back,
 * wherever it is, fails it: in a record, past the records of a block, in a
 * block's header and in a byte of the file's header that no check of the
 * verifier reads. */
TEST(Pack, ANewTableChangedBeforeItsReadBackFailsIt)
{
    struct Case {
        const char *name;
        const char *check;              /* what the read-back says */
        std::function<void(const std::string &db, const Header &h, const Bytes &bytes)> damage;
    };
    auto block_at = [](const Header &h, uint16_t n) {
        return uint64_t(h.header_size) + uint64_t(n - 1) * h.block_size();
    };
    const Case cases[] = {
        {"record_byte", "pack-records",
         [&](const std::string &db, const Header &h, const Bytes &b) {
             const uint64_t at = block_at(h, 2) + fmt::block_header_size + h.record_size + 4;
             patch_bytes(db, at, {uint8_t(b[at] ^ 0x20)});
         }},
        {"past_the_records", "pack-bytes",
         [&](const std::string &db, const Header &h, const Bytes &) {
             ASSERT_LT(fmt::block_header_size + h.capacity() * h.record_size, h.block_size());
             patch_bytes(db, block_at(h, 1) + h.block_size() - 1, {0x01});
         }},
        {"block_header", "chain-prev",
         [&](const std::string &db, const Header &h, const Bytes &) {
             patch_u16(db, block_at(h, 3) + fmt::block_prev, 1);
         }},
        {"field_name_in_the_header", "pack-bytes",
         [&](const std::string &db, const Header &h, const Bytes &b) {
             const std::string name = "Score";
             auto it = std::search(b.begin(), b.begin() + h.header_size, name.begin(), name.end());
             ASSERT_NE(it, b.begin() + h.header_size);
             patch_bytes(db, uint64_t(it - b.begin()), {'T'});
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder tmp;
        Written w = write_table(tmp.sub("src"), people(600));
        const std::string out = tmp.sub("packed"), db = out + "/PEOPLE.DB";
        PackRun run = pack_into(w.db, out, {}, nullptr, [&] {
            Table t;
            ASSERT_FALSE(t.open(db));
            ASSERT_GE(t.header().blocks_file, 3);
            const Header h = t.header();
            t = Table();
            c.damage(db, h, read_file(db));
        });
        ASSERT_TRUE(run.written.ok()) << run.written.message();
        ASSERT_FALSE(run.checked.ok());
        ASSERT_TRUE(run.checked.error);
        EXPECT_EQ(run.checked.error->check, c.check) << run.checked.message();
    }
}

/* Every kind of blob and every kind of space a blob file wastes: memo with
 * and without values that fit the leader, formatted memo, binary with a
 * leader of 0, OLE, graphic with its prefix; single and suballocated
 * blocks; a free block between blobs and one at the end; a hole in a
 * suballocated block; dead entries of both kinds in the free-space table;
 * orphans of both block types.  The values read back the same through
 * both readers, every blob keeps its modification number, the .MB shrinks
 * and a second pack changes nothing. */
TEST(Pack, CompactsEveryKindOfBlobFile)
{
    TempFolder tmp;
    TableSpec t;
    t.name = "KINDS";
    t.fields = {{fmt::ft_long, 4, "Id"},      {fmt::ft_memo, 20, "Memo"},
                {fmt::ft_fmt_memo, 11, "Fmt"}, {fmt::ft_binary, 10, "Bin"},
                {fmt::ft_ole, 12, "Ole"},     {fmt::ft_graphic, 10, "Pic"}};
    t.key_fields = 1;
    /* One memo longer than the pieces read_blob hands out (64 KiB), its
     * bytes all different in a row, so that a piece out of place shows. */
    std::string long_memo(150000, 0);
    for (size_t k = 0; k < long_memo.size(); k++)
        long_memo[k] = char(33 + k % 89);
    for (int i = 0; i < 30; i++)
        t.records.push_back({std::to_string(i + 1),
                             i == 7   ? long_memo
                             : i % 4 == 0 ? "leader"
                                          : std::string(12 + i * 53, char('a' + i % 26)),
                             i % 3 == 0 ? "" : std::string(300 + i * 11, char('A' + i % 26)),
                             std::string(1 + i * 7, char(i)),
                             i % 5 == 0 ? std::string(2500 + i * 31, char(0x80 + i)) : "",
                             i % 6 == 1 ? graphic(3000 + i, char(0x40 + i)) : ""});
    t.block_counts = {4, 7, 2, 9, 8};
    t.chain = {1, 3, 5, 6, 2};
    t.free_blocks = {4};
    t.mb_free_block = true;
    Written w = write_table(tmp.sub("src"), t);

    std::vector<PointerAt> ps = pointers_of(w.db);
    ASSERT_GT(ps.size(), 40u);
    auto long_one = [&](const std::string &db) {
        Table lt;
        EXPECT_FALSE(lt.open(db));
        std::string got;
        for (const PointerAt &pa : pointers_of(db)) {
            if (pa.p.length != long_memo.size())
                continue;
            EXPECT_FALSE(lt.blob_file()->read_blob(pa.p, [&](std::span<const uint8_t> s) {
                EXPECT_LE(s.size(), 65536u);
                got.append(s.begin(), s.end());
            }));
        }
        return got;
    };
    EXPECT_TRUE(long_one(w.db) == long_memo);
    /* Modification numbers other than 1, on both sides. */
    for (size_t k = 0; k < ps.size(); k += 3) {
        const uint16_t mod = uint16_t(7 + k);
        patch_u16(w.db, ps[k].offset + 8, mod);
        const fmt::BlobPointer &p = ps[k].p;
        if (p.index() == 0xFF)
            patch_u16(w.mb, p.mb_offset() + 7, mod);
        else
            patch_u16(w.mb, p.mb_offset() + 12 + 5 * p.index() + 2, mod);
    }
    /* Orphans: a single blob and a slot no record names any more; a hole:
     * a slot freed (offset byte 0, chunks and last byte kept). */
    size_t orphans[2] = {0, 0}, hole = 0;
    bool found_hole = false;
    for (size_t k = 1; k < ps.size(); k++) {
        const bool single = ps[k].p.index() == 0xFF;
        if (!orphans[single] && k % 3 != 0)
            orphans[single] = k;
        else if (!single && !found_hole && k % 3 != 0) {
            hole = k;
            found_hole = true;
        }
    }
    ASSERT_TRUE(orphans[0] && orphans[1] && found_hole);
    for (size_t k : {orphans[0], orphans[1], hole})
        patch_bytes(w.db, ps[k].offset, std::vector<uint8_t>(10, 0));
    patch_bytes(w.mb, ps[hole].p.mb_offset() + 12 + 5 * ps[hole].p.index(), {0});
    /* A free block at the end, and a free-space table with a dead entry of
     * each kind and a live one for the free block. */
    Bytes mb = read_file(w.mb);
    const uint32_t end = uint32_t(mb.size());
    mb.resize(mb.size() + 2 * 4096, 0);
    mb[end] = 4;
    mb[end + 1] = 2;
    auto entry = [&](size_t i, uint32_t loc, uint16_t count) {
        fmt::put_le32(&mb[0x38 + 6 * i], loc);
        fmt::put_le16(&mb[0x38 + 6 * i + 4], count);
    };
    entry(0, 4096 | 0, 3);
    entry(1, end | 3, 2);
    entry(2, 8192 | 1, 1);
    write_file(w.mb, mb);

    PackRun run = pack_into(w.db, tmp.sub("probe"));
    ASSERT_TRUE(run.checked.ok()) << run.checked.message() << run.check.text;
    ASSERT_TRUE(run.plan.mb_compacted) << run.plan.mb_note;
    EXPECT_EQ(run.plan.mb_blobs, ps.size() - 3);
    EXPECT_EQ(run.plan.mb_size_before, mb.size());
    EXPECT_LT(run.plan.mb_size_after, run.plan.mb_size_before);
    expect_sound_pack(w.db, tmp);

    EXPECT_TRUE(long_one(run.db) == long_memo);
    /* Each blob keeps its block type, length and modification number. */
    std::vector<PointerAt> after = pointers_of(run.db);
    std::vector<PointerAt> live = pointers_of(w.db);
    ASSERT_EQ(after.size(), live.size());
    for (size_t k = 0; k < after.size(); k++) {
        EXPECT_EQ(after[k].p.index() == 0xFF, live[k].p.index() == 0xFF) << k;
        EXPECT_EQ(after[k].p.length, live[k].p.length) << k;
        EXPECT_EQ(after[k].p.modification, live[k].p.modification) << k;
    }
}

/* Refusals come with the right reason; nothing is written by a refused
 * check (the format side writes nothing before check and plan pass). */
/* Adds a memo to people(): 40 bytes each, in slots of suballocated blocks. */
void with_memos(TableSpec &t)
{
    t.fields.push_back({fmt::ft_memo, 11, "Note"});
    for (auto &r : t.records)
        r.push_back(std::string(40, 'm'));
}

TEST(Pack, RefusesWithReason)
{
    struct Case {
        const char *name;
        std::function<void(TableSpec &)> spec;
        std::function<void(const Written &)> damage;
        PackRefusal expect;
    };
    const std::vector<Case> cases = {
        {"encrypted", [](TableSpec &t) { t.encrypted = true; }, nullptr, PackRefusal::encrypted},
        {"write_protected", nullptr, [](const Written &w) { patch_bytes(w.db, 0x38, {1}); },
         PackRefusal::write_protected},
        {"rebuild_14", nullptr, [](const Written &w) { patch_bytes(w.db, 0x14, {1}); },
         PackRefusal::needs_rebuild},
        {"rebuild_2a", nullptr, [](const Written &w) { patch_bytes(w.db, 0x2A, {1}); },
         PackRefusal::needs_rebuild},
        {"rebuild_4f", nullptr, [](const Written &w) { patch_bytes(w.db, 0x4F, {1}); },
         PackRefusal::needs_rebuild},
        {"no_px", nullptr, [](const Written &w) { std::remove(w.px.c_str()); },
         PackRefusal::index_unsupported},
        {"stale_px", nullptr,
         [](const Written &w) {
             /* the level-1 count of the first data block, one too many */
             Bytes px = read_file(w.px);
             uint64_t e = w.px_header_size + 6;
             uint16_t cnt = fmt::decode_index_word(&px[e + 4 + 2]);
             uint8_t b[2];
             fmt::encode_index_word(uint16_t(cnt + 1), b);
             patch_bytes(w.px, e + 4 + 2, {b[0], b[1]});
         },
         PackRefusal::index_unsupported},
        {"x_not_maintained", [](TableSpec &t) { t.secondary = {index_on({2}, false)}; },
         nullptr, PackRefusal::index_unsupported},
        {"x_out_of_date", [](TableSpec &t) { t.secondary = {index_on({2})}; },
         [](const Written &w) { patch_u32(w.x[0], 0x06, 11); }, PackRefusal::index_unsupported},
        /* The primary key that the second .X record copies (Name, then
         * Id), changed in its low byte: the .X no longer matches its
         * table (the .Y names the first record of each block). */
        {"x_key_bytes_differ", [](TableSpec &t) { t.secondary = {index_on({2})}; },
         [](const Written &w) {
             const uint64_t first = fmt::le16(&read_file(w.x[0])[0x02]) + 6;
             patch_bytes(w.x[0], first + 36 + 30 + 3, {0x7F});
         },
         PackRefusal::index_unsupported},
        {"chain_loop", nullptr, [](const Written &w) { patch_u16(w.db, w.block_offset(2), 1); },
         PackRefusal::damaged},
        {"short_file", nullptr,
         [](const Written &w) { truncate_file(w.db, w.block_offset(w.blocks)); },
         PackRefusal::damaged},
        /* Two records naming one blob (of the same length and number). */
        {"blob_shared", with_memos,
         [](const Written &w) {
             std::vector<PointerAt> ps = pointers_of(w.db);
             uint8_t loc[4];
             fmt::put_le32(loc, ps[3].p.location);
             patch_bytes(w.db, ps[2].offset, {loc[0], loc[1], loc[2], loc[3]});
         },
         PackRefusal::blob_shared},
        {"blob_modification_differs", with_memos,
         [](const Written &w) { patch_u16(w.db, pointers_of(w.db)[5].offset + 8, 9); },
         PackRefusal::damaged},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder tmp;
        TableSpec t = people(12);
        t.fill = 4;
        if (c.spec)
            c.spec(t);
        Written w = write_table(tmp.sub("src"), t);
        if (c.damage)
            c.damage(w);
        PackRun run = pack_into(w.db, tmp.sub("out"));
        EXPECT_EQ(run.check.refusal, c.expect) << run.check.text;
        /* The same refusal from the checks and the plan in one walk, as
         * the engine makes them (the refusal read from the verifier's
         * error there). */
        Table one;
        ASSERT_FALSE(one.open(w.db));
        PackPlan plan;
        PackCheck in_one_walk = check_and_plan(one, &plan);
        EXPECT_EQ(in_one_walk.refusal, c.expect) << in_one_walk.text;
    }
}

/* The read-back hashes records one by one where the write hashed whole
 * blocks of them: the digest must not depend on the cut. */
TEST(Pack, DigestDoesNotDependOnHowTheBytesAreCut)
{
    Bytes b(1000);
    for (size_t i = 0; i < b.size(); i++)
        b[i] = uint8_t(i * 7 + 3);
    StreamHash whole;
    whole.add(b.data(), b.size());
    for (size_t piece : {1, 5, 8, 31, 32, 33, 200}) {
        StreamHash cut;
        for (size_t at = 0; at < b.size(); at += piece)
            cut.add(b.data() + at, std::min(piece, b.size() - at));
        EXPECT_EQ(cut.value(), whole.value()) << piece;
    }
    Bytes longer = b;
    longer.push_back(0);
    EXPECT_NE(hash_bytes(longer.data(), longer.size(), 1), hash_bytes(b.data(), b.size(), 1));
    b[500] ^= 1;
    EXPECT_NE(hash_bytes(b.data(), b.size(), 0x9E3779B97F4A7C15ull), whole.value());
    /* A blob's share hashed whole (the writing, mostly) and streamed in
     * pieces (a long blob, the read-back of one past a read) is the same,
     * on each side of the hash's short and long inputs; another place,
     * length or modification number gives another. */
    for (size_t n : {size_t(0), size_t(1), size_t(16), size_t(240), size_t(241), size_t(1000)}) {
        SCOPED_TRACE(n);
        fmt::BlobPointer p;
        p.location = 0x3000 | 0xFF;
        p.length = uint32_t(n);
        p.modification = 7;
        const std::span<const uint8_t> bytes(b.data(), n);
        BlobShare cut(5, p);
        for (size_t at = 0; at < n; at += 33)
            cut.add(bytes.subspan(at, std::min<size_t>(33, n - at)));
        EXPECT_EQ(cut.value(), BlobShare::whole(5, p, bytes));
        EXPECT_NE(BlobShare::whole(6, p, bytes), BlobShare::whole(5, p, bytes));
        fmt::BlobPointer q = p;
        q.modification = 8;
        EXPECT_NE(BlobShare::whole(5, q, bytes), BlobShare::whole(5, p, bytes));
    }
}

/* The key hashes take a short key in loads of fixed sizes that overlap:
 * every length from 0 to 8 must read exactly the key's bytes, each in its
 * place, and none past its end (a key sits beside the next field). */
TEST(Pack, ShortKeysAreReadWholeAndNoFurther)
{
    Bytes b(16);
    for (size_t i = 0; i < b.size(); i++)
        b[i] = uint8_t(0xA1 + i * 0x35);
    for (size_t n = 0; n <= 8; n++) {
        uint64_t want = 0;
        for (size_t i = 0; i < n; i++)
            want |= uint64_t(b[i]) << (8 * i);
        EXPECT_EQ(load_word(b.data(), n), want) << n;
        const uint64_t sum = key_sum_hash(b.data(), uint32_t(n));
        const uint64_t index = key_index_hash(b.data(), n);
        Bytes past = b;
        past[n] ^= 0xFF;
        EXPECT_EQ(key_sum_hash(past.data(), uint32_t(n)), sum) << n;
        EXPECT_EQ(key_index_hash(past.data(), n), index) << n;
        for (size_t i = 0; i < n; i++) {
            Bytes in = b;
            in[i] ^= 0x01;
            EXPECT_NE(key_sum_hash(in.data(), uint32_t(n)), sum) << n << " byte " << i;
            EXPECT_NE(key_index_hash(in.data(), n), index) << n << " byte " << i;
        }
    }
}

/* A stream hash made where other bytes lay before (a reused buffer, the
 * stack) hashes as one made afresh: in particular where those bytes hold
 * its seed, which the hash's state compares with when it is reset.  The
 * seed is written in every 8-byte slot but one, which is zero, each slot
 * in turn, so that whatever the state's layout one round leaves its seed
 * field equal to the seed and its pointers null. */
TEST(Pack, StreamHashIsTheSameWhateverMemoryItIsMadeIn)
{
    const uint64_t seed = 0x0123456789ABCDEFull;
    Bytes b(300);
    for (size_t i = 0; i < b.size(); i++)
        b[i] = uint8_t(i * 13 + 1);
    const uint64_t want = hash_bytes(b.data(), b.size(), seed);
    alignas(StreamHash) unsigned char raw[sizeof(StreamHash)];
    for (size_t zero = 0; zero + 8 <= sizeof raw; zero += 8) {
        for (size_t at = 0; at + 8 <= sizeof raw; at += 8) {
            const uint64_t v = at == zero ? 0 : seed;
            std::memcpy(raw + at, &v, 8);
        }
        StreamHash *h = new (raw) StreamHash(seed);
        h->add(b.data(), b.size());
        EXPECT_EQ(h->value(), want) << "zero at " << zero;
    }
}

namespace {

/* The .MB's writer (BufferedOut behind) hands each full buffer to a thread
 * of its own while it fills the next.  Whatever the calls, the file must
 * hold what a writer on one thread leaves: the bytes in the order given,
 * a rewrite of bytes still at the thread included (they reach the file
 * after what the thread holds, not before).  Each script of calls runs on
 * both, and both files are compared with a model of the bytes. */
struct OutCall {
    enum Kind { write, rewrite, direct } kind;
    uint64_t off;
    size_t n;
};

std::vector<OutCall> out_script(unsigned seed)
{
    std::vector<OutCall> calls;
    uint64_t end = 0, state = seed * 2654435761u + 1;
    auto next = [&](uint64_t bound) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return (state >> 33) % bound;
    };
    while (end < (uint64_t(9) << 20)) {
        const uint64_t pick = next(20);
        if (pick < 13) {
            const size_t n = size_t(1 + next(300 << 10));
            calls.push_back({OutCall::write, end, n});
            end += n;
        } else if (pick < 18 && end > 0) {
            /* Just behind the end (in the buffer, or across its start), a
             * megabyte or two back (the buffer at the thread), or far. */
            const uint64_t back = pick == 13 ? next(4096) + 1
                                 : pick == 14 ? next(1 << 20) + 1
                                 : pick == 15 ? (uint64_t(1) << 20) + next(1 << 20)
                                              : next(end) + 1;
            const uint64_t off = back > end ? 0 : end - back;
            calls.push_back({OutCall::rewrite, off, size_t(std::min<uint64_t>(end - off, 1 + next(8192)))});
        } else if (pick == 18) {
            const size_t n = size_t((1 << 20) + next(1 << 20));
            calls.push_back({OutCall::direct, end, n});
            end += n;
        } else {
            end += 1 + next(5000); /* a gap: the buffer goes out early */
        }
    }
    return calls;
}

Bytes out_through(const std::string &path, const std::vector<OutCall> &calls, bool behind,
                  Bytes *model)
{
    os::File f;
    EXPECT_TRUE(f.open(path, os::Mode::create_always, os::Share::exclusive).ok());
    Bytes src;
    uint8_t tag = 1;
    {
        BufferedOut out(&f, behind);
        for (const OutCall &c : calls) {
            src.resize(c.n);
            for (size_t i = 0; i < c.n; i++)
                src[i] = uint8_t(tag + i * 31);
            tag = uint8_t(tag * 5 + 3);
            if (model) {
                if (model->size() < c.off + c.n)
                    model->resize(size_t(c.off + c.n), 0);
                std::memcpy(model->data() + c.off, src.data(), c.n);
            }
            if (c.kind == OutCall::write)
                out.write(c.off, src.data(), c.n);
            else if (c.kind == OutCall::rewrite)
                out.rewrite(c.off, src.data(), c.n);
            else
                out.write_direct(c.off, src.data(), c.n);
        }
        out.finish();
        EXPECT_TRUE(out.status().ok());
    }
    uint64_t size = 0;
    f.size(&size);
    Bytes got(size_t(size), 0);
    EXPECT_TRUE(f.read_at(0, got.data(), got.size()).ok());
    return got;
}

TEST(Pack, BufferedOutBehindWritesWhatOneThreadWould)
{
    TempFolder d;
    for (unsigned seed = 1; seed <= 6; seed++) {
        SCOPED_TRACE(seed);
        const std::vector<OutCall> calls = out_script(seed);
        Bytes model;
        const Bytes here = out_through(d.file("here.out"), calls, false, &model);
        const Bytes behind = out_through(d.file("behind.out"), calls, true, nullptr);
        ASSERT_EQ(here.size(), model.size());
        EXPECT_TRUE(here == model);
        ASSERT_EQ(behind.size(), model.size());
        size_t first = 0;
        while (first < model.size() && behind[first] == model[first])
            first++;
        EXPECT_EQ(first, model.size()) << "first byte that differs";
    }
}

/* A write that fails on the thread is the writer's failure by finish(),
 * and nothing is written after it (the first failure stops the writer,
 * as on one thread): the n-th write of the file fails, for each of the
 * five, and past the last none does. */
TEST(Pack, BufferedOutBehindReportsAFailureOfItsThread)
{
    TempFolder d;
    const std::string path = d.file("fails.mbout");
    Bytes piece(200 << 10);
    for (size_t i = 0; i < piece.size(); i++)
        piece[i] = uint8_t(i * 7 + 1);
    /* 30 pieces of 200 KiB: a buffer goes out after each sixth, five writes */
    const uint64_t buffer = 6 * piece.size();
    for (uint64_t n = 1; n <= 6; n++) {
        SCOPED_TRACE(n);
        os::File f;
        ASSERT_TRUE(f.open(path, os::Mode::create_always, os::Share::exclusive).ok());
        os::inject_fault_on(".mbout", n, os::Fault::io_error);
        os::Status st;
        {
            BufferedOut out(&f, true);
            for (int k = 0; k < 30; k++)
                out.write(uint64_t(k) * piece.size(), piece.data(), piece.size());
            out.finish();
            st = out.status();
        }
        os::inject_fault(0, os::Fault::none);
        uint64_t size = 0;
        f.size(&size);
        if (n <= 5) {
            EXPECT_EQ(st.err, os::Err::io);
            EXPECT_EQ(size, (n - 1) * buffer);
        } else {
            EXPECT_TRUE(st.ok());
            EXPECT_EQ(size, 30 * piece.size());
        }
    }
}

} // namespace
