/*
 * Tables from the test writer: sound ones pass every check and read back
 * their records; each damaged variant fails with the check that names its
 * fault.
 */
#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

#include <algorithm>
#include <functional>

#include "paradox/record.h"
#include "paradox/table.h"
#include "tests/support/table_writer.h"

namespace {

using namespace paradox;
using namespace paradox::testing;
using fmt::le16;

using testsupport::TempDir;

/* People: a long key, a name, a date, a number. */
TableSpec people(uint32_t n, bool keyed)
{
    TableSpec t;
    t.name = "PEOPLE";
    t.fields = {{fmt::ft_long, 4, "Id"},
                {fmt::ft_alpha, 20, "Name"},
                {fmt::ft_date, 4, "Born"},
                {fmt::ft_number, 8, "Score"}};
    t.key_fields = keyed ? 1 : 0;
    for (uint32_t i = 0; i < n; i++)
        t.records.push_back({std::to_string(i + 1), "Person " + std::to_string((i * 7) % n),
                             "1990-01-" + std::to_string(1 + i % 28), std::to_string(i * 0.5)});
    return t;
}

/* Verifies the table both ways the verifier reads a .DB (one pass in file
 * order, and reads in chain order when the memory for the pass is not
 * there), which must agree: the same error or none, the same warnings. */
MaybeError verify_dir(const std::string &db, VerifyResult *r = nullptr)
{
    Table t, u;
    if (auto e = t.open(db))
        return e;
    EXPECT_FALSE(u.open(db));
    u.set_verify_memory(0);
    VerifyResult rt, ru;
    MaybeError e = t.verify(&rt), eu = u.verify(&ru);
    EXPECT_EQ(e ? e->message() : "", eu ? eu->message() : "") << "read in chain order";
    EXPECT_EQ(rt.warnings, ru.warnings) << "read in chain order";
    if (r)
        *r = rt;
    return e;
}

std::vector<std::vector<uint8_t>> chain_records(const std::string &db)
{
    Table t;
    std::vector<std::vector<uint8_t>> out;
    EXPECT_FALSE(t.open(db));
    auto e = t.for_each_block([&](const Block &b) {
        for (uint32_t i = 0; i < b.record_count; i++)
            out.emplace_back(b.record(i).begin(), b.record(i).end());
        return true;
    });
    EXPECT_FALSE(e) << e->message();
    return out;
}

/* ---- sound tables ------------------------------------------------------ */

TableSpec three_blocks_for_warning()
{
    TableSpec t = people(8, false);
    t.fill = 3;
    return t;
}

struct SoundCase {
    const char *name;
    std::function<TableSpec()> spec;
};

TableSpec with(TableSpec t, const std::function<void(TableSpec &)> &f)
{
    f(t);
    return t;
}

const SoundCase sound_cases[] = {
    {"unkeyed_full", [] { return people(40, false); }},
    {"unkeyed_partly_filled_free_middle_and_end",
     [] {
         return with(people(10, false), [](TableSpec &t) {
             t.fill = 3;                     /* 4 chain blocks: 3,3,3,1 */
             t.chain = {1, 3, 5, 6};
             t.free_blocks = {4, 2, 7};
         });
     }},
    {"keyed_chain_out_of_order", [] {
         return with(people(30, true), [](TableSpec &t) {
             t.fill = 4;
             t.chain = {1, 8, 2, 3, 4, 5, 6, 7};
         });
     }},
    {"keyed_px_two_levels", [] {
         return with(people(60, true), [](TableSpec &t) {
             t.fill = 2;
             t.px_fill = 5;
         });
     }},
    {"keyed_px_three_levels", [] {
         return with(people(50, true), [](TableSpec &t) {
             t.fill = 2;
             t.px_fill = 3;
         });
     }},
    {"keyed_px_block_size_differs", [] {
         return with(people(200, true), [](TableSpec &t) {
             t.block_kib = 4;
             t.px_block_kib = 1;
         });
     }},
    {"empty_block1_keyed", [] {
         return with(people(0, true), [](TableSpec &t) { t.empty_block1 = true; });
     }},
    {"empty_block1_unkeyed", [] {
         return with(people(0, false), [](TableSpec &t) { t.empty_block1 = true; });
     }},
    {"header_only_keyed", [] { return people(0, true); }},
    {"header_only_unkeyed", [] { return people(0, false); }},
    {"slack_left_over", [] {
         return with(people(9, true), [](TableSpec &t) {
             t.fill = 4;
             t.slack_garbage = true;
         });
     }},
    {"secondary_maintained_x_y_and_xg_yg", [] {
         return with(people(50, true), [](TableSpec &t) {
             t.fill = 5;
             t.x_fill = 7;
             t.secondary = {{{2}, true, false, '0', "", true},
                            {{4, 3}, true, true, '0', "ByScore", true},
                            {{3}, true, false, '0', "", false}};
         });
     }},
    {"secondary_not_maintained", [] {
         return with(people(12, false), [](TableSpec &t) {
             t.secondary = {{{2}, false, false, '0', "", true},
                            {{2, 4}, false, true, '1', "ByNameScore", true}};
         });
     }},
    {"blobs_of_each_kind", [] {
         TableSpec t;
         t.name = "NOTES";
         t.fields = {{fmt::ft_autoinc, 4, "No"}, {fmt::ft_memo, 20, "Text"},
                     {fmt::ft_graphic, 10, "Picture"}, {fmt::ft_binary, 10, "Raw"}};
         t.key_fields = 1;
         t.mb_free_block = true;
         t.records = {{"1", "short", "", ""},
                      {"2", std::string(300, 'm'), "", std::string(100, 'b')},
                      {"3", std::string(5000, 'L'), std::string(2100, 'g'), ""},
                      {"4", "", "", std::string(1500, 'r')},
                      {"5", std::string(17, 'x'), "", ""}};
         return t;
     }},
    {"version_3", [] { return with(people(25, true), [](TableSpec &t) { t.version = 3; t.block_kib = 1; }); }},
    {"version_4", [] { return with(people(25, false), [](TableSpec &t) { t.version = 4; }); }},
    {"version_9", [] { return with(people(25, true), [](TableSpec &t) { t.version = 9; t.code_page = 437; }); }},
    {"version_11_16k_blocks", [] {
         return with(people(900, true), [](TableSpec &t) { t.version = 11; t.block_kib = 16; });
     }},
    {"every_field_type", [] {
         TableSpec t;
         t.name = "TYPES";
         t.fields = {{fmt::ft_alpha, 12, "A"},  {fmt::ft_date, 4, "D"},   {fmt::ft_short, 2, "S"},
                     {fmt::ft_long, 4, "I"},    {fmt::ft_money, 8, "M$"}, {fmt::ft_number, 8, "N"},
                     {fmt::ft_logical, 1, "L"}, {fmt::ft_time, 4, "T"},   {fmt::ft_timestamp, 8, "TS"},
                     {fmt::ft_autoinc, 4, "Plus"}, {fmt::ft_bcd, 2, "BCD"}, {fmt::ft_bytes, 3, "Y"}};
         t.records = {{"Текст", "2003-06-10", "-40", "123456", "-1.25", "40", "true", "11:11:11.250",
                       "2003-06-10T11:11:11", "1", "-13.12", "00ff10"},
                      {"", "", "", "", "", "", "", "", "", "", "", ""}};
         t.code_page = 1251;
         return t;
     }},
};

void PrintTo(const SoundCase &c, std::ostream *os) { *os << c.name; }

class Sound : public ::testing::TestWithParam<SoundCase> {};

TEST_P(Sound, PassesEveryCheckAndReadsBack)
{
    TempDir d;
    const TableSpec spec = GetParam().spec();
    Written w = write_table(d.path, spec);
    VerifyResult r;
    MaybeError e = verify_dir(w.db, &r);
    ASSERT_FALSE(e) << e->message();
    EXPECT_FALSE(r.encrypted);

    /* The records read back in chain order are exactly those written. */
    std::vector<std::vector<uint8_t>> got = chain_records(w.db);
    std::vector<std::vector<uint8_t>> want;
    for (const auto &rec : spec.records)
        want.push_back(encode_record(spec, rec));
    if (spec.key_fields) {
        uint32_t kl = 0;
        for (size_t i = 0; i < spec.key_fields; i++)
            kl += fmt::field_record_size(spec.fields[i].type, spec.fields[i].size);
        std::stable_sort(want.begin(), want.end(), [&](const auto &a, const auto &b) {
            return std::memcmp(a.data(), b.data(), kl) < 0;
        });
    }
    ASSERT_EQ(got.size(), want.size());
    /* Blob pointers depend on placement; compare the other fields. */
    bool blobs = false;
    for (const FieldSpec &f : spec.fields)
        blobs = blobs || fmt::is_blob_type(f.type);
    if (!blobs) {
        EXPECT_EQ(got, want);
    }
}

INSTANTIATE_TEST_SUITE_P(Writer, Sound, ::testing::ValuesIn(sound_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Sound, PrimaryIndexLevelsAreWhatWasAskedFor)
{
    TempDir d;
    TableSpec t = people(50, true);
    t.fill = 2;
    t.px_fill = 3;
    Written w = write_table(d.path, t);
    EXPECT_EQ(w.px_levels, 3);      /* 25 blocks -> 9 -> 3 -> 1 */
    t = people(120, true);
    t.fill = 2;
    t.px_fill = 3;
    w = write_table(d.path, t);
    EXPECT_EQ(w.px_levels, 4);      /* 60 blocks -> 20 -> 7 -> 3 -> 1 */
    EXPECT_FALSE(verify_dir(w.db));
}

TEST(Sound, EveryFieldTypeDecodes)
{
    TempDir d;
    const TableSpec spec = sound_cases[18].spec();
    Written w = write_table(d.path, spec);
    Table t;
    ASSERT_FALSE(t.open(w.db));
    std::vector<std::string> texts;
    ASSERT_FALSE(t.for_each_block([&](const Block &b) {
        for (uint32_t i = 0; i < b.record_count; i++)
            for (const Field &f : t.header().fields)
                texts.push_back(value_text(decode_value(f, b.record(i)), t.header().code_page));
        return true;
    }));
    const std::vector<std::string> want = {
        "Текст", "2003-06-10", "-40", "123456", "-1.25", "40", "true", "11:11:11.250",
        "2003-06-10T11:11:11", "1", "-13.12", "00ff10",
        "", "", "", "", "", "", "", "", "", "", "", ""};
    EXPECT_EQ(texts, want);
}

TEST(Sound, BlobContentsReadBackThroughTheBlobFile)
{
    TempDir d;
    const TableSpec spec = sound_cases[13].spec();
    Written w = write_table(d.path, spec);
    Table t;
    ASSERT_FALSE(t.open(w.db));
    ASSERT_NE(t.blob_file(), nullptr);
    std::vector<std::string> got;
    ASSERT_FALSE(t.for_each_block([&](const Block &b) {
        for (uint32_t i = 0; i < b.record_count; i++) {
            for (size_t f = 1; f < t.header().fields.size(); f++) {
                Value v = decode_value(t.header().fields[f], b.record(i));
                std::string s;
                if (v.kind == ValueKind::blob && v.blob.location == 0)
                    s.assign(v.raw.begin(), v.raw.begin() + v.blob.length);
                else if (v.kind == ValueKind::blob) {
                    EXPECT_FALSE(t.blob_file()->read_blob(v.blob, [&](std::span<const uint8_t> p) {
                        s.append(p.begin(), p.end());
                    }));
                }
                got.push_back(s);
            }
        }
        return true;
    }));
    std::vector<std::string> want;
    for (const auto &r : spec.records)
        for (size_t f = 1; f < r.size(); f++)
            want.push_back(r[f]);
    EXPECT_EQ(got, want);
}

TEST(Sound, EncryptedFlagIsReportedWithoutWalkingBlocks)
{
    for (uint8_t version : {4, 12}) {
        TempDir d;
        TableSpec t = people(10, false);
        t.version = version;
        t.encrypted = true;
        Written w = write_table(d.path, t);
        /* Scramble the blocks: an encrypted table's blocks are never read. */
        patch_u16(w.db, w.block_offset(1), 0xBEEF);
        VerifyResult r;
        MaybeError e = verify_dir(w.db, &r);
        ASSERT_FALSE(e) << e->message();
        EXPECT_TRUE(r.encrypted) << int(version);
    }
}

TEST(Sound, RebuildFlagsAreWarnedAbout)
{
    TempDir d;
    Written w = write_table(d.path, three_blocks_for_warning());
    patch_bytes(w.db, 0x14, {1});
    VerifyResult r;
    ASSERT_FALSE(verify_dir(w.db, &r));
    ASSERT_EQ(r.warnings.size(), 1u);
    EXPECT_NE(r.warnings[0].find("0x14"), std::string::npos) << r.warnings[0];
}

TEST(Sound, ReclaimableSpaceCountsFreeAndPartlyFilledBlocks)
{
    TempDir d;
    TableSpec spec = sound_cases[1].spec();     /* 10 records, 7 blocks */
    Written w = write_table(d.path, spec);
    Table t;
    ASSERT_FALSE(t.open(w.db));
    const uint32_t cap = t.header().capacity(); /* 10 records fit one block */
    ASSERT_GE(cap, 10u);
    EXPECT_EQ(t.reclaimable_bytes(), 6u * w.block_size);
}

TEST(Family, MembersAreFoundWhateverTheirCase)
{
    TempDir d;
    TableSpec t = sound_cases[11].spec();
    Written w = write_table(d.path, t);
    /* Rename the .PX and one .X to lower case, as real folders mix cases. */
    std::rename(w.px.c_str(), (d.path + "/people.px").c_str());
    std::rename(w.x[0].c_str(), (d.path + "/People.x02").c_str());
    std::rename(w.y[0].c_str(), (d.path + "/PEOPLE.y02").c_str());
    Table tb;
    ASSERT_FALSE(tb.open(w.db));
    EXPECT_NE(tb.primary_index(), nullptr);
    EXPECT_EQ(tb.secondary_indexes().size(), 3u);
    EXPECT_FALSE(tb.verify());
}

/* Membership by name alone: letters of either case, Cyrillic included (a
 * member missed here would be missing from every backup), and nothing that
 * merely starts with the table's name. */
TEST(Family, MembersByName)
{
    const std::vector<std::string> names = {
        "Orders.db", "ORDERS.PX", "orders.x0a", "Orders.XG1", "orders.YG1", "ORDERS.MB",
        "orders.val", "Orders.tv", "ORDERS.FAM", "orders.f1", "ORDERS.LCK", "ORDERS2.DB",
        "ORDER.DB", "orders.db.pdxkeep-copy", "orders.txt", "orders.X2G", "PARADOX.LCK",
        "\xD0\x9A\xD0\xBB\xD0\xB8\xD0\xB5\xD0\xBD\xD1\x82\xD1\x8B.DB",      /* Клиенты.DB */
        "\xD0\x9A\xD0\x9B\xD0\x98\xD0\x95\xD0\x9D\xD0\xA2\xD0\xAB.X02",     /* КЛИЕНТЫ.X02 */
        "\xD0\xBA\xD0\xBB\xD0\xB8\xD0\xB5\xD0\xBD\xD1\x82\xD1\x8B.px",      /* клиенты.px */
    };
    auto members = [&](std::string_view base) {
        std::vector<std::string> r;
        for (const FamilyMember &m : family_members(names, base))
            r.push_back(m.file_name);
        return r;
    };
    EXPECT_EQ(members("ORDERS"),
              (std::vector<std::string>{"Orders.db", "orders.f1", "ORDERS.FAM", "ORDERS.MB",
                                        "ORDERS.PX", "Orders.tv", "orders.val", "orders.x0a",
                                        "Orders.XG1", "orders.YG1"}));
#ifndef _WIN32
    /* On POSIX names are UTF-8; on Windows the file layer folds the ANSI
     * code page instead (its own test). */
    EXPECT_EQ(members("\xD0\x9A\xD0\xBB\xD0\xB8\xD0\xB5\xD0\xBD\xD1\x82\xD1\x8B").size(), 3u);
#endif
    EXPECT_TRUE(members("ORDER2").empty());
}

/* A folder's names against a record of them: each paired once, an exact
 * spelling before one of another case, so that twins A.PX and a.PX each
 * find their own record; what is left over on either side stays unpaired. */
TEST(Family, NamesArePairedWithTheirRecordExactSpellingFirst)
{
    constexpr size_t none = std::string::npos;
    struct Case {
        std::vector<std::string> found, recorded;
        std::vector<size_t> want;
    };
    const std::vector<Case> cases = {
        {{"A.DB", "a.PX", "A.PX"}, {"A.DB", "A.PX", "a.PX"}, {0, 2, 1}},
        {{"orders.px", "ORDERS.DB"}, {"ORDERS.DB", "ORDERS.PX"}, {1, 0}},
        {{"ORDERS.DB", "ORDERS.VAL"}, {"ORDERS.DB", "ORDERS.MB"}, {0, none}},
        {{"ORDERS.PX", "orders.PX"}, {"ORDERS.px"}, {0, none}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(pair_names(c.found, c.recorded), c.want) << c.found[0];
}

/* ---- damaged tables ----------------------------------------------------- */

struct DamageCase {
    const char *name;
    std::function<TableSpec()> spec;
    std::function<void(const Written &)> damage;
    const char *check;
};

uint64_t rec_off(const Written &w, uint16_t block, uint32_t i, uint32_t rs)
{
    return w.block_offset(block) + 6 + uint64_t(i) * rs;
}
uint16_t u16_at(const std::string &path, uint64_t off)
{
    std::vector<uint8_t> b = read_file(path);
    return le16(&b[off]);
}
uint64_t px_block_offset(const Written &w, uint16_t n)
{
    return w.px_header_size + uint64_t(n - 1) * w.px_block_size;
}

/* Eight blocks of 4 records (the last 2), chained 1, 8, 2, 3, ..., 7. */
TableSpec keyed_jumping_chain()
{
    return sound_cases[2].spec();
}

/* Three blocks of 3, 3, 2 records, one free block at the end (4). */
TableSpec three_blocks(bool keyed)
{
    return with(people(8, keyed), [](TableSpec &t) {
        t.fill = 3;
        t.free_blocks = {4};
    });
}
TableSpec with_blobs()
{
    return with(sound_cases[13].spec(), [](TableSpec &t) { t.mb_free_block = false; });
}
/* Offset of the blob pointer of record `i` (chain block 1), field Text. */
uint64_t memo_pointer(const Written &w, uint32_t i)
{
    return rec_off(w, 1, i, 4 + 20 + 10 + 10) + 4 + 10;
}
constexpr uint32_t people_rs = 4 + 20 + 4 + 8;
/* The blob table unkeyed, a record a block: record i in block i + 1. */
TableSpec blobs_a_block()
{
    return with(with_blobs(), [](TableSpec &t) {
        t.key_fields = 0;
        t.fill = 1;
    });
}
uint64_t memo_pointer_in(const Written &w, uint16_t block)
{
    return rec_off(w, block, 0, 4 + 20 + 10 + 10) + 4 + 10;
}
/* Memos of 7,000 bytes (blocks of two units) past the first few megabytes
 * of the .MB that the verifier reads at a time, the chain in an order of
 * its own. */
TableSpec many_memos()
{
    TableSpec t;
    t.name = "MEMOS";
    t.fields = {{fmt::ft_long, 4, "Id"}, {fmt::ft_memo, 11, "Note"}};
    t.fill = 20;
    for (uint32_t i = 0; i < 600; i++)
        t.records.push_back({std::to_string(i), std::string(i % 3 ? 7000 : 700, char('a' + i % 26))});
    t.chain.resize(30);
    for (uint16_t i = 0; i < 30; i++)
        t.chain[i] = uint16_t(1 + (i * 7) % 30);
    return t;
}
uint64_t many_memos_pointer(const Written &w, uint32_t i)
{
    /* record i sits in the i / 20-th block of the chain */
    const uint16_t block = uint16_t(1 + ((i / 20) * 7) % 30);
    return rec_off(w, block, i % 20, 4 + 11) + 4 + 1;
}

const DamageCase damage_cases[] = {
    /* header */
    {"file_shorter_than_the_header", [] { return three_blocks(false); },
     [](const Written &w) { truncate_file(w.db, 0x40); }, "file-too-short"},
    {"header_size_below_common_part", [] { return three_blocks(false); },
     [](const Written &w) { patch_u16(w.db, 0x02, 0x40); }, "header-size"},
    {"header_size_past_file_end", [] { return people(0, false); },
     [](const Written &w) { patch_u16(w.db, 0x02, 0x3000); }, "header-size"},
    {"header_size_does_not_cover_fields", [] { return three_blocks(false); },
     [](const Written &w) { patch_u16(w.db, 0x02, 0x90); }, "header-layout"},
    {"version_unknown_low", [] { return three_blocks(false); },
     [](const Written &w) { patch_bytes(w.db, 0x39, {2}); }, "version"},
    {"version_unknown_high", [] { return three_blocks(false); },
     [](const Written &w) { patch_bytes(w.db, 0x39, {13}); }, "version"},
    {"file_type_of_an_index", [] { return three_blocks(false); },
     [](const Written &w) { patch_bytes(w.db, 0x04, {1}); }, "file-type"},
    {"px_with_data_file_type", [] { return three_blocks(true); },
     [](const Written &w) { patch_bytes(w.px, 0x04, {0}); }, "file-type"},
    {"block_size_zero", [] { return three_blocks(false); },
     [](const Written &w) { patch_bytes(w.db, 0x05, {0}); }, "block-size"},
    {"block_size_33", [] { return three_blocks(false); },
     [](const Written &w) { patch_bytes(w.db, 0x05, {33}); }, "block-size"},
    {"no_fields", [] { return three_blocks(false); },
     [](const Written &w) { patch_u16(w.db, 0x21, 0); }, "field-count"},
    {"more_key_fields_than_fields", [] { return three_blocks(true); },
     [](const Written &w) { patch_u16(w.db, 0x23, 5); }, "key-fields"},
    {"keyed_type_without_keys", [] { return three_blocks(false); },
     [](const Written &w) { patch_bytes(w.db, 0x04, {0}); }, "key-fields"},
    {"unknown_field_type", [] { return three_blocks(false); },
     [](const Written &w) { patch_bytes(w.db, 0x78, {0x07}); }, "field-type"},
    {"alpha_of_size_zero", [] { return three_blocks(false); },
     [](const Written &w) { patch_bytes(w.db, 0x78 + 3, {0}); }, "field-size"},
    {"record_size_not_the_sum", [] { return three_blocks(false); },
     [](const Written &w) { patch_u16(w.db, 0x00, people_rs + 1); }, "record-size"},
    {"names_not_terminated", [] { return three_blocks(false); },
     [](const Written &w) {
         const uint16_t used = u16_at(w.db, 0x51);
         patch_bytes(w.db, used - 1, std::vector<uint8_t>(w.header_size - used + 1, 'x'));
     },
     "name-unterminated"},
    /* blocks */
    {"truncated_file", [] { return three_blocks(false); },
     [](const Written &w) { truncate_file(w.db, w.block_offset(4) + 100); }, "file-extent"},
    {"first_block_not_the_head", [] { return three_blocks(false); },
     [](const Written &w) { patch_u16(w.db, 0x0E, 2); }, "chain-prev"},
    {"first_block_zero", [] { return three_blocks(false); },
     [](const Written &w) { patch_u16(w.db, 0x0E, 0); }, "first-block"},
    {"last_block_past_end", [] { return three_blocks(false); },
     [](const Written &w) { patch_u16(w.db, 0x10, 9); }, "block-counts"},
    {"free_head_past_end", [] { return three_blocks(false); },
     [](const Written &w) { patch_u16(w.db, 0x4D, 5); }, "block-counts"},
    {"loop_in_the_chain", [] { return three_blocks(false); },
     [](const Written &w) { patch_u16(w.db, w.block_offset(3), 2); }, "chain-loop"},
    {"chain_block_past_the_end", [] { return three_blocks(false); },
     [](const Written &w) { patch_u16(w.db, w.block_offset(1), 77); }, "chain-next"},
    {"prev_word_wrong", [] { return three_blocks(false); },
     [](const Written &w) { patch_u16(w.db, w.block_offset(2) + 2, 3); }, "chain-prev"},
    {"tail_not_the_header_last", [] { return three_blocks(false); },
     [](const Written &w) { patch_u16(w.db, 0x10, 2); }, "chain-tail"},
    {"blocks_in_use_wrong", [] { return three_blocks(false); },
     [](const Written &w) { patch_u16(w.db, 0x0A, 2); }, "chain-length"},
    {"wrong_record_count", [] { return three_blocks(false); },
     [](const Written &w) { patch_u32(w.db, 0x06, 9); }, "record-count"},
    {"offset_not_a_record_multiple", [] { return three_blocks(false); },
     [](const Written &w) { patch_u16(w.db, w.block_offset(2) + 4, people_rs + 1); }, "block-offset"},
    {"offset_past_capacity", [] { return three_blocks(false); },
     [](const Written &w) { patch_u16(w.db, w.block_offset(2) + 4, 0x7F00); }, "block-offset"},
    /* The last record one past the block's capacity (its bytes run past the
     * block's end), with 0x06 counting it, so that only the offset word's
     * bound can tell. */
    {"last_record_one_past_capacity", [] { return three_blocks(false); },
     [](const Written &w) {
         const uint32_t capacity = (w.block_size - 6) / people_rs;
         patch_u16(w.db, w.block_offset(2) + 4, uint16_t(capacity * people_rs));
         patch_u32(w.db, 0x06, 3 + (capacity + 1) + 2);
     },
     "block-offset"},
    {"block_emptied_without_its_count", [] { return three_blocks(false); },
     [](const Written &w) { patch_u16(w.db, w.block_offset(2) + 4, uint16_t(-int(people_rs))); },
     "record-count"},
    {"free_list_into_the_chain", [] { return three_blocks(false); },
     [](const Written &w) { patch_u16(w.db, w.block_offset(4), 2); }, "free-list-chain"},
    {"loop_in_the_free_list", [] {
         return with(three_blocks(false), [](TableSpec &t) { t.free_blocks = {4, 5}; });
     },
     [](const Written &w) { patch_u16(w.db, w.block_offset(5), 4); }, "free-list-loop"},
    {"free_list_lost", [] { return three_blocks(false); },
     [](const Written &w) { patch_u16(w.db, 0x4D, 0); }, "block-total"},
    {"keys_out_of_order", [] { return three_blocks(true); },
     [](const Written &w) {
         patch_bytes(w.db, rec_off(w, 2, 1, people_rs), {0x80, 0x00, 0x00, 0x01});
     },
     "key-order"},
    /* the same in a chain that jumps about the file, where a pass in file
     * order meets the blocks in another order than the chain */
    {"keys_out_of_order_across_a_jump", keyed_jumping_chain,
     [](const Written &w) {
         /* Block 2 follows block 8 (keys 5..8); its keys 9..12 become 7,
          * 10..12, and its entry (the root's third) follows. */
         patch_bytes(w.db, rec_off(w, 2, 0, people_rs), {0x80, 0x00, 0x00, 0x07});
         patch_bytes(w.px, px_block_offset(w, 1) + 6 + 2 * 10, {0x80, 0x00, 0x00, 0x07});
     },
     "key-order"},
    {"same_key_across_a_jump", keyed_jumping_chain,
     [](const Written &w) {
         patch_bytes(w.db, rec_off(w, 2, 0, people_rs), {0x80, 0x00, 0x00, 0x08});
         patch_bytes(w.px, px_block_offset(w, 1) + 6 + 2 * 10, {0x80, 0x00, 0x00, 0x08});
     },
     "key-order"},
    {"loop_in_a_jumping_chain", keyed_jumping_chain,
     [](const Written &w) { patch_u16(w.db, w.block_offset(3), 8); }, "chain-loop"},
    {"jumping_chain_ends_early", [] {
         return with(keyed_jumping_chain(), [](TableSpec &t) { t.key_fields = 0; });
     },
     [](const Written &w) {
         /* 1, 8, 2, 3 and the end: blocks 4..7 are left out */
         patch_u16(w.db, w.block_offset(3), 0);
         patch_u16(w.db, 0x10, 3);
     },
     "chain-length"},
    {"px_misses_a_block_of_a_jumping_chain", keyed_jumping_chain,
     [](const Written &w) {
         /* the entry for block 8 (the root's second) names block 2 */
         patch_bytes(w.px, px_block_offset(w, 1) + 6 + 10 + 4, {0x80, 0x02});
     },
     "index-entry-block"},
    /* primary index */
    {"px_count_wrong", [] { return three_blocks(true); },
     [](const Written &w) {
         /* entry 1 of the root: key (4 bytes), block, count */
         patch_bytes(w.px, px_block_offset(w, 1) + 6 + 4 + 2, {0x80, 0x02});
     },
     "index-entry-count"},
    {"px_block_wrong", [] { return three_blocks(true); },
     [](const Written &w) { patch_bytes(w.px, px_block_offset(w, 1) + 6 + 4, {0x80, 0x03}); },
     "index-entry-block"},
    {"px_first_key_wrong", [] { return three_blocks(true); },
     [](const Written &w) { patch_bytes(w.px, px_block_offset(w, 1) + 6 + 10 + 3, {0x03}); },
     "index-entry-key"},
    {"px_root_past_end", [] { return three_blocks(true); },
     [](const Written &w) { patch_u16(w.px, 0x1E, 9); }, "index-root"},
    {"px_no_levels", [] { return three_blocks(true); },
     [](const Written &w) { patch_bytes(w.px, 0x20, {0}); }, "index-levels"},
    {"px_child_count_differs_from_parent", [] {
         return with(people(60, true), [](TableSpec &t) { t.fill = 2; t.px_fill = 5; });
     },
     [](const Written &w) {
         /* root entry 1 names block 2: its count is wrong */
         patch_bytes(w.px, px_block_offset(w, 1) + 6 + 4 + 2, {0x80, 0x09});
     },
     "index-entry-count"},
    {"px_tree_loop", [] {
         return with(people(60, true), [](TableSpec &t) { t.fill = 2; t.px_fill = 5; });
     },
     [](const Written &w) { patch_bytes(w.px, px_block_offset(w, 1) + 6 + 10 + 4, {0x80, 0x02}); },
     "index-loop"},
    {"px_truncated", [] { return three_blocks(true); },
     [](const Written &w) { truncate_file(w.px, w.px_header_size + 1024); }, "file-extent"},
    /* secondary indexes */
    {"x_for_fewer_records", [] {
         return with(three_blocks(true), [](TableSpec &t) { t.secondary = {{{2}, true, false, '0', "", true}}; });
     },
     [](const Written &w) {
         TableSpec k = with(people(7, true), [](TableSpec &t) {
             t.fill = 3;
             t.secondary = {{{2}, true, false, '0', "", true}};
         });
         TempDir other;
         Written o = write_table(other.path, k);
         write_file(w.x[0], read_file(o.x[0]));
         write_file(w.y[0], read_file(o.y[0]));
     },
     "secondary-records"},
    {"x_primary_key_bytes_differ", [] {
         return with(three_blocks(true), [](TableSpec &t) { t.secondary = {{{2}, true, false, '0', "", true}}; });
     },
     [](const Written &w) {
         /* .X record: Name (20), Id (4), Blk Num (2); change record 1's Id */
         std::vector<uint8_t> x = read_file(w.x[0]);
         const uint16_t hs = le16(&x[2]);
         x[hs + 6 + 26 + 20 + 3] ^= 0x40;     /* record 2: not a block's first */
         write_file(w.x[0], x);
     },
     "secondary-keys"},
    {"y_count_wrong", [] {
         return with(three_blocks(true), [](TableSpec &t) { t.secondary = {{{2}, true, false, '0', "", true}}; });
     },
     [](const Written &w) {
         std::vector<uint8_t> y = read_file(w.y[0]);
         const uint16_t hs = le16(&y[2]);
         y[hs + 6 + 24 + 3] ^= 0x01;    /* key 24 bytes, block word, count word */
         write_file(w.y[0], y);
     },
     "index-entry-count"},
    {"x_last_field_not_blk_num", [] {
         return with(three_blocks(true), [](TableSpec &t) { t.secondary = {{{2}, true, false, '0', "", true}}; });
     },
     [](const Written &w) { patch_bytes(w.x[0], 0x78 + 4, {0x04, 0x04}); }, "record-size"},
    /* blob file */
    {"mb_not_starting_with_its_header", with_blobs,
     [](const Written &w) { patch_bytes(w.mb, 0, {3}); }, "mb-structure"},
    {"mb_block_of_length_zero", with_blobs,
     [](const Written &w) { patch_u16(w.mb, 4096 + 1, 0); }, "mb-structure"},
    {"mb_truncated", with_blobs,
     [](const Written &w) { truncate_file(w.mb, read_file(w.mb).size() - 100); }, "mb-structure"},
    {"mb_unknown_block_type", with_blobs,
     [](const Written &w) { patch_bytes(w.mb, 4096, {9}); }, "mb-structure"},
    {"blob_pointer_not_at_a_block", with_blobs,
     [](const Written &w) {
         std::vector<uint8_t> db = read_file(w.db);
         const uint64_t p = memo_pointer(w, 1);
         patch_u32(w.db, p, fmt::le32(&db[p]) + 0x1000 * 7);
     },
     "blob-pointer"},
    {"blob_slot_free", with_blobs,
     [](const Written &w) {
         /* record 2's memo is in the first suballocated block, slot 63 */
         patch_bytes(w.mb, 4096 + 12 + 63 * 5 + 4, {0});
     },
     "blob-slot"},
    {"blob_length_wrong", with_blobs,
     [](const Written &w) { patch_u32(w.db, memo_pointer(w, 1) + 4, 299); }, "blob-length"},
    {"blob_modification_wrong", with_blobs,
     [](const Written &w) { patch_u16(w.db, memo_pointer(w, 1) + 8, 5); }, "blob-modification"},
    {"inline_blob_longer_than_leader", with_blobs,
     [](const Written &w) { patch_u32(w.db, memo_pointer(w, 0) + 4, 11); }, "blob-pointer"},
    {"single_blob_length_wrong", with_blobs,
     [](const Written &w) { patch_u32(w.db, memo_pointer(w, 2) + 4, 4999); }, "blob-length"},
    {"blob_file_missing", with_blobs,
     [](const Written &w) { std::remove(w.mb.c_str()); }, "blob-file-missing"},
    /* The .MB is read once the .DB has been, in file order: the first
     * failure is still the one the order of the checks makes first (the
     * structure's, then each record's in the chain's order). */
    {"mb_structure_and_a_record_leader_later", blobs_a_block,
     [](const Written &w) {
         patch_u32(w.db, memo_pointer_in(w, 1) + 4, 11); /* record 1's is in its leader */
         patch_bytes(w.mb, 4096, {9});
     },
     "mb-structure"},
    {"blob_length_before_a_leader_fault", blobs_a_block,
     [](const Written &w) {
         patch_u32(w.db, memo_pointer_in(w, 2) + 4, 299);
         patch_u32(w.db, memo_pointer_in(w, 4) + 4, 11); /* record 4's memo is blank */
     },
     "blob-length"},
    {"leader_fault_before_a_blob_length", blobs_a_block,
     [](const Written &w) {
         patch_u32(w.db, memo_pointer_in(w, 1) + 4, 11);
         patch_u32(w.db, memo_pointer_in(w, 2) + 4, 299);
     },
     "blob-pointer"},
    {"chain_fault_after_a_blob_fault", blobs_a_block,
     [](const Written &w) {
         patch_u16(w.db, memo_pointer_in(w, 2) + 8, 5);
         patch_u16(w.db, w.block_offset(4), 4); /* block 4 links to itself */
     },
     "blob-modification"},
    {"mb_block_of_length_zero_megabytes_in", many_memos,
     [](const Written &w) {
         const std::vector<uint8_t> mb = read_file(w.mb);
         /* the first block to start 2 MiB in */
         uint64_t off = 4096;
         while (off < (uint64_t(2) << 20) && off + 3 <= mb.size() && le16(&mb[off + 1]) > 0)
             off += uint64_t(le16(&mb[off + 1])) * 4096;
         ASSERT_LT(off + 3, mb.size());
         patch_u16(w.mb, off + 1, 0);
     },
     "mb-structure"},
    {"blob_length_wrong_megabytes_in", many_memos,
     [](const Written &w) { patch_u32(w.db, many_memos_pointer(w, 577) + 4, 6999); },
     "blob-length"},
    {"blob_type_wrong_megabytes_in", many_memos,
     [](const Written &w) {
         const std::vector<uint8_t> db = read_file(w.db);
         patch_bytes(w.mb, fmt::le32(&db[many_memos_pointer(w, 580)]) & ~0xFFu, {4});
     },
     "blob-pointer"},
};

void PrintTo(const DamageCase &c, std::ostream *os) { *os << c.name; }

class Damaged : public ::testing::TestWithParam<DamageCase> {};

TEST_P(Damaged, IsReportedByTheCheckThatNamesTheFault)
{
    TempDir d;
    Written w = write_table(d.path, GetParam().spec());
    ASSERT_FALSE(verify_dir(w.db)) << "the fixture must be sound before the damage";
    GetParam().damage(w);
    MaybeError e = verify_dir(w.db);
    ASSERT_TRUE(e) << "damage not detected";
    EXPECT_EQ(e->check, GetParam().check) << e->message();
    EXPECT_FALSE(e->file.empty());
    EXPECT_FALSE(e->text.empty());
}

INSTANTIATE_TEST_SUITE_P(Writer, Damaged, ::testing::ValuesIn(damage_cases),
                         [](const auto &info) { return std::string(info.param.name); });

/* Sound tables that depart from what the original engine is known to
 * write: every record unambiguous, so a warning and no error. */
struct UnusualCase {
    const char *name;
    std::function<TableSpec()> spec;
    std::function<void(const Written &)> change;
    const char *warning;    /* a piece of the warning's text */
};

const UnusualCase unusual_cases[] = {
    {"version_3_header_longer_than_its_fields", [] {
         return with(three_blocks(true), [](TableSpec &t) { t.version = 3; t.free_blocks = {}; });
     },
     [](const Written &w) {
         /* One byte more before block 1: the blocks move with it. */
         std::vector<uint8_t> b = read_file(w.db);
         b.insert(b.begin() + w.header_size, 0);
         b[2] = uint8_t(w.header_size + 1);
         b[3] = uint8_t((w.header_size + 1) >> 8);
         write_file(w.db, b);
     },
     "3.0 header"},
    {"used_length_wrong", [] { return three_blocks(false); },
     [](const Written &w) { patch_u16(w.db, 0x51, uint16_t(u16_at(w.db, 0x51) + 1)); },
     "used header length"},
    {"empty_block_inside_the_chain", [] {
         return with(people(8, true), [](TableSpec &t) { t.block_counts = {3, 0, 3, 2}; });
     },
     nullptr, "1 empty block"},
    {"free_block_not_marked_empty", [] { return three_blocks(false); },
     [](const Written &w) { patch_u16(w.db, w.block_offset(4) + 4, 0); },
     "1 free blocks not marked empty"},
    {"free_block_of_leftovers_off_a_jumping_chain", [] {
         return with(people(8, true), [](TableSpec &t) {
             t.fill = 3;
             t.chain = {3, 1, 4};
             t.free_blocks = {2};
         });
     },
     [](const Written &w) {
         /* Three records of zeros (equal keys, blank blob-free fields): damage
          * on the chain, leftovers off it. */
         patch_u16(w.db, w.block_offset(2) + 4, 2 * people_rs);
     },
     "1 free blocks not marked empty"},
    {"px_for_an_unkeyed_table", [] { return three_blocks(false); },
     [](const Written &w) {
         TableSpec k = three_blocks(true);
         TempDir other;
         Written o = write_table(other.path, k);
         write_file(w.db.substr(0, w.db.size() - 3) + ".PX", read_file(o.px));
     },
     "primary index beside an unkeyed table"},
    {"block_1_free", [] {
         return with(people(8, false), [](TableSpec &t) {
             t.block_counts = {8};
             t.chain = {2};
             t.free_blocks = {1};
         });
     },
     nullptr, ""},
};

void PrintTo(const UnusualCase &c, std::ostream *os) { *os << c.name; }

class Unusual : public ::testing::TestWithParam<UnusualCase> {};

TEST_P(Unusual, IsAWarningNotDamage)
{
    const UnusualCase &c = GetParam();
    TempDir d;
    Written w = write_table(d.path, c.spec());
    if (c.change)
        c.change(w);
    VerifyResult r;
    MaybeError e = verify_dir(w.db, &r);
    ASSERT_FALSE(e) << e->message();
    std::string all;
    for (const std::string &x : r.warnings)
        all += x + "\n";
    if (*c.warning)
        EXPECT_NE(all.find(c.warning), std::string::npos) << all;
    else
        EXPECT_EQ(all, "");
    EXPECT_EQ(chain_records(w.db).size(), 8u);
}

INSTANTIATE_TEST_SUITE_P(Writer, Unusual, ::testing::ValuesIn(unusual_cases),
                         [](const auto &info) { return std::string(info.param.name); });

/* A free block's leftover record whose blob pointer names nothing any
 * more is no damage: the pointers of every block are checked in one pass
 * over the .MB, and only the chain's count.  Past the first megabytes of
 * the .MB, every blob still reads and checks. */
TEST(Blobs, OnlyTheChainsPointersCount)
{
    TempDir d;
    Written w = write_table(d.path, with(blobs_a_block(), [](TableSpec &t) {
        t.free_blocks = {6};
    }));
    ASSERT_FALSE(verify_dir(w.db));
    /* Block 6 is free: a copy of block 2's record left in it, its memo's
     * length wrong. */
    std::vector<uint8_t> db = read_file(w.db);
    std::copy_n(db.begin() + ptrdiff_t(w.block_offset(2)), w.block_size,
                db.begin() + ptrdiff_t(w.block_offset(6)));
    write_file(w.db, db);
    patch_u16(w.db, w.block_offset(6), 0);
    patch_u16(w.db, w.block_offset(6) + 2, 0);
    patch_u32(w.db, memo_pointer_in(w, 6) + 4, 77);
    VerifyResult r;
    MaybeError e = verify_dir(w.db, &r);
    EXPECT_FALSE(e) << e->message();

    TempDir m;
    Written mw = write_table(m.path, many_memos());
    ASSERT_GT(read_file(mw.mb).size(), size_t(3) << 20);
    EXPECT_FALSE(verify_dir(mw.db));
}

TEST(Damaged, ErrorNamesFileBlockAndOffset)
{
    TempDir d;
    Written w = write_table(d.path, three_blocks(false));
    patch_u16(w.db, w.block_offset(2) + 2, 3);
    MaybeError e = verify_dir(w.db);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->file, w.db);
    EXPECT_EQ(e->block, 2);
    EXPECT_EQ(e->offset, int64_t(w.block_offset(2) + 2));
    EXPECT_NE(e->message().find("block 2"), std::string::npos) << e->message();
}

/* A keyed table of 200 blocks of 2 KiB, more than one read of the
 * verifier's pass in file order takes (128 KiB, 64 blocks), its chain
 * jumping about the file and ten blocks free among them: two records a
 * block. */
TableSpec over_several_reads()
{
    const std::vector<uint16_t> free_blocks = {64, 65, 66, 128, 129, 140, 197, 198, 199, 200};
    TableSpec t = people(380, true);
    t.fill = 2;
    for (uint16_t i = 0; i < 200; i++) {
        const uint16_t n = uint16_t(1 + (i * 77) % 200);
        if (std::find(free_blocks.begin(), free_blocks.end(), n) == free_blocks.end())
            t.chain.push_back(n);
    }
    t.free_blocks = free_blocks;
    return t;
}

/* Damage in blocks that the pass reads in different reads, and several in
 * one read: the error is the one the walk along the chain meets first
 * (in another read than the first damaged block in file order), read
 * either way; a damaged free block is none. */
TEST(Damaged, FirstAlongTheChainWhateverTheReadsThatHoldIt)
{
    const TableSpec spec = over_several_reads();
    auto chain_place = [&](uint16_t n) {
        return std::find(spec.chain.begin(), spec.chain.end(), n) - spec.chain.begin();
    };
    ASSERT_LT(chain_place(150), chain_place(12));     /* read 3 before read 1 */
    ASSERT_LT(chain_place(17), chain_place(2));       /* in one read, the later first */
    ASSERT_LT(chain_place(196), chain_place(150));
    struct Case {
        const char *name;
        std::vector<std::pair<uint16_t, uint16_t>> words;  /* block, its new offset word */
        std::vector<std::pair<uint16_t, uint16_t>> links;  /* block, its new next word */
        std::vector<uint16_t> same_keys;                   /* blocks whose two keys become one */
        const char *check;                                 /* nullptr: sound */
        int64_t block;
    } cases[] = {
        {"offsets_in_two_reads", {{12, 7}, {13, 7}, {150, 7}}, {}, {}, "block-offset", 150},
        {"offsets_in_one_read_later_first", {{2, 7}, {17, 7}}, {}, {}, "block-offset", 17},
        {"free_blocks_at_a_read_edge_only", {{64, 7}, {65, 7}, {128, 7}}, {}, {64, 129}, nullptr, -1},
        {"free_block_first_in_file_then_a_chain_block", {{64, 7}, {150, 7}}, {}, {}, "block-offset",
         150},
        {"keys_in_the_last_read", {}, {}, {196}, "key-order", 196},
        {"keys_in_the_last_read_before_an_offset", {{12, 7}}, {}, {196}, "key-order", 196},
        {"keys_in_two_reads", {}, {}, {12, 150}, "key-order", 150},
        /* the chain comes back from a block in the third read to one in
         * the first; or leaves the file from one in the last */
        {"loop_across_reads", {}, {{150, spec.chain[3]}}, {}, "chain-loop", 150},
        {"loop_before_a_damaged_block_later_on_the_chain", {{12, 7}}, {{150, spec.chain[3]}}, {12},
         "chain-loop", 150},
        {"next_past_the_file_from_the_last_read", {}, {{196, 201}}, {}, "chain-next", 196},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        Written w = write_table(d.path, spec);
        ASSERT_FALSE(verify_dir(w.db));
        for (const auto &[n, v] : c.words)
            patch_u16(w.db, w.block_offset(n) + 4, v);
        for (const auto &[n, v] : c.links)
            patch_u16(w.db, w.block_offset(n), v);
        for (uint16_t n : c.same_keys) {
            const std::vector<uint8_t> db = read_file(w.db);
            const uint64_t first = rec_off(w, n, 0, people_rs);
            patch_bytes(w.db, rec_off(w, n, 1, people_rs),
                        std::vector<uint8_t>(db.begin() + ptrdiff_t(first),
                                             db.begin() + ptrdiff_t(first + 4)));
        }
        MaybeError e = verify_dir(w.db);
        if (!c.check) {
            EXPECT_FALSE(e) << e->message();
            continue;
        }
        ASSERT_TRUE(e);
        EXPECT_EQ(e->check, c.check) << e->message();
        EXPECT_EQ(e->block, c.block) << e->message();
    }
}

} // namespace

namespace {

/* The streaming interface the pack builds on: raw header bytes, the
 * pull-style walk in chain order, and its end checks. */
TEST(Streaming, WalkerGivesTheChainAndKeepsTheRawHeader)
{
    TempDir d;
    TableSpec spec = with(people(20, true), [](TableSpec &t) {
        t.fill = 3;
        t.chain = {1, 7, 2, 3, 4, 5, 6};
        t.free_blocks = {8};
    });
    Written w = write_table(d.path, spec);
    Table t;
    ASSERT_FALSE(t.open(w.db));
    const std::vector<uint8_t> file = read_file(w.db);
    EXPECT_EQ(t.header().raw, std::vector<uint8_t>(file.begin(), file.begin() + w.header_size));

    ChainWalker walk(t.db());
    std::vector<uint16_t> order;
    Block b;
    bool done = false;
    while (!walk.next(&b, &done) && !done)
        order.push_back(b.number);
    EXPECT_TRUE(done);
    EXPECT_EQ(order, (std::vector<uint16_t>{1, 7, 2, 3, 4, 5, 6}));
    EXPECT_EQ(walk.records_walked(), 20u);
    EXPECT_FALSE(walk.next(&b, &done));     /* stays at the end */
    EXPECT_TRUE(done);

    /* The end checks run when the tail is passed. */
    patch_u32(w.db, 0x06, 21);
    Table t2;
    ASSERT_FALSE(t2.open(w.db));
    ChainWalker walk2(t2.db());
    MaybeError e;
    while (!(e = walk2.next(&b, &done)) && !done) {
    }
    ASSERT_TRUE(e);
    EXPECT_EQ(e->check, "record-count");
}

TEST(Streaming, IndexEntriesIterateLikeRecords)
{
    TempDir d;
    Written w = write_table(d.path, with(people(50, true), [](TableSpec &t) {
                                t.fill = 2;     /* 25 blocks: 5 level-1 index blocks, a root */
                                t.px_fill = 5;
                            }));
    Table t;
    ASSERT_FALSE(t.open(w.db));
    BlockFile *px = t.primary_index();
    ASSERT_NE(px, nullptr);
    EXPECT_EQ(px->header().levels, 2);
    uint32_t entries = 0;
    ASSERT_FALSE(px->for_each_block([&](const Block &b) {
        entries += b.record_count;
        return true;
    }));
    EXPECT_EQ(entries, px->header().records);   /* 25 level-1 entries + 5 in the root */
    EXPECT_EQ(entries, 30u);
    EXPECT_FALSE(check_index(*px, t.db()));
}

} // namespace
