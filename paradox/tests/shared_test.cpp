/*
 * The real tables of the shared test data: every one is checked, the sound
 * ones pass, the damaged ones are named with their fault, and blob
 * contents read through the .MB agree with the leaders the records keep.
 * Skips when the shared folder is absent (a fresh clone).
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "paradox/record.h"
#include "paradox/table.h"
#include "paradox/tests/shared_tables.h"
#include "tests/support/shared_data.h"

namespace {

using namespace paradox;
namespace fs = std::filesystem;

using shared_data::all_tables;
using shared_data::shared_tables;

std::string relative(const std::string &p)
{
    return fs::relative(p, shared_tables()).generic_string();
}

/* The tables that are not sound, and how: the first error's file and check. */
struct Known {
    const char *table;
    const char *file_suffix;
    const char *check;
};
const Known known_damaged[] = {
    /* 1 KiB shorter than its header says: the two files of one source */
    {"leonhad_paradoxdriver/src/test/resources/areas/ZIPCODES.DB", "ZIPCODES.DB", "file-extent"},
    {"leonhad_paradoxdriver/src/test/resources/db/AREACODE.DB", "AREACODE.PX", "file-extent"},
    /* its maintained composite index is out of date: 16 entries, 23 records */
    {"Embarcadero_RADStudio10.4Demos/Data/events.db", "events.xg0", "secondary-records"},
};
const char *known_encrypted[] = {
    "leonhad_paradoxdriver/src/test/resources/encrypt/encrypted.db",
    "leonhad_paradoxdriver/src/test/resources/encrypt/encrypted35.db",
    "leonhad_paradoxdriver/src/test/resources/encrypt/encryptedmemo.db",
};

TEST(SharedTables, SoundOnesPassDamagedOnesNameTheirFault)
{
    const std::vector<std::string> tables = all_tables();
    if (tables.empty())
        PDXKEEP_SKIP_WITHOUT_SHARED_DATA(shared_tables().string());
    int sound = 0;
    for (const std::string &path : tables) {
        const std::string rel = relative(path);
        Table t;
        VerifyResult r;
        MaybeError e = t.open(path);
        const bool opened = !e;
        if (opened)
            e = t.verify(&r);
        if (opened) {
            /* Read in chain order instead of one pass in file order: the same. */
            Table u;
            VerifyResult ru;
            ASSERT_FALSE(u.open(path));
            u.set_verify_memory(0);
            MaybeError eu = u.verify(&ru);
            EXPECT_EQ(e ? e->message() : "", eu ? eu->message() : "") << rel;
            EXPECT_EQ(r.warnings, ru.warnings) << rel;
        }
        const Known *k = nullptr;
        for (const Known &d : known_damaged)
            if (rel == d.table)
                k = &d;
        const bool enc = std::find(std::begin(known_encrypted), std::end(known_encrypted), rel) !=
                         std::end(known_encrypted);
        if (k) {
            ASSERT_TRUE(e) << rel << " should be reported damaged";
            EXPECT_EQ(e->check, k->check) << e->message();
            EXPECT_TRUE(e->file.ends_with(k->file_suffix)) << e->message();
            continue;
        }
        ASSERT_FALSE(e) << e->message();
        EXPECT_EQ(r.encrypted, enc) << rel;
        if (!enc)
            sound++;
    }
    EXPECT_GT(sound, 100);
}

TEST(SharedTables, RecordsWalkedMatchTheHeaders)
{
    const std::vector<std::string> tables = all_tables();
    if (tables.empty())
        PDXKEEP_SKIP_WITHOUT_SHARED_DATA(shared_tables().string());
    for (const std::string &path : tables) {
        Table t;
        if (t.open(path) || t.encrypted())
            continue;
        uint64_t records = 0, blocks = 0;
        MaybeError e = t.for_each_block([&](const Block &b) {
            records += b.record_count;
            blocks++;
            return true;
        });
        if (e && e->check == "file-extent")
            continue;   /* the damaged ones above */
        ASSERT_FALSE(e) << e->message();
        EXPECT_EQ(records, t.header().records) << path;
        EXPECT_EQ(blocks, t.header().blocks_used) << path;
    }
}

/* pxlib cannot read these blobs (it crashes), so they are checked against
 * what the records themselves repeat: a memo's leader is the start of its
 * text; a graphic's data carry an 8-byte prefix (01 00 00 01, u32 image
 * length) and the leader repeats the bytes after it. */
TEST(SharedTables, BlobContentsAgreeWithTheirLeaders)
{
    const std::vector<std::string> tables = all_tables();
    if (tables.empty())
        PDXKEEP_SKIP_WITHOUT_SHARED_DATA(shared_tables().string());
    int blobs = 0;
    for (const std::string &path : tables) {
        Table t;
        if (t.open(path) || t.encrypted() || !t.blob_file() || t.verify())
            continue;
        const Header &h = t.header();
        ASSERT_FALSE(t.for_each_block([&](const Block &b) {
            for (uint32_t i = 0; i < b.record_count; i++) {
                for (const Field &f : h.fields) {
                    if (!fmt::is_blob_type(f.type))
                        continue;
                    Value v = decode_value(f, b.record(i));
                    if (v.kind != ValueKind::blob || v.blob.location == 0)
                        continue;
                    std::vector<uint8_t> data;
                    EXPECT_FALSE(t.blob_file()->read_blob(v.blob, [&](std::span<const uint8_t> p) {
                        data.insert(data.end(), p.begin(), p.end());
                    }));
                    EXPECT_EQ(data.size(), v.blob.length) << path;
                    if (data.size() != v.blob.length)
                        continue;
                    blobs++;
                    size_t skip = 0;
                    if (f.type == fmt::ft_graphic) {
                        EXPECT_GE(data.size(), 8u) << path;
                        if (data.size() < 8)
                            continue;
                        EXPECT_EQ(fmt::le32(&data[0]), 0x01000001u) << path;
                        EXPECT_EQ(fmt::le32(&data[4]), data.size() - 8) << path;
                        skip = 8;
                    }
                    if (f.type == fmt::ft_memo || f.type == fmt::ft_fmt_memo ||
                        f.type == fmt::ft_graphic) {
                        const size_t n = std::min(v.raw.size(), data.size() - skip);
                        EXPECT_TRUE(std::equal(v.raw.begin(), v.raw.begin() + n, data.begin() + skip))
                            << path << " block " << b.number << " record " << i;
                    }
                }
            }
            return true;
        }));
    }
    EXPECT_GT(blobs, 100);
}

} // namespace
