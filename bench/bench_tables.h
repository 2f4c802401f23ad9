/*
 * bench/bench_tables.h - the tables the pack and verify benchmarks make,
 * one generator for both (through the test writer, tests/support/table_writer.h).
 *
 * Each is a shape real users have at its worst:
 *  - "sequential": a keyed table of 16 KiB blocks filled to two thirds (a
 *    third of its blocks reclaimable), a two-level .PX and a maintained
 *    secondary index with its .Y; its chain ascends (past 1 GiB, the most
 *    16 KiB blocks give, 32 KiB blocks and no key: see below);
 *  - "random": the same with its chain in random order (a table that has
 *    lived long: the worst case for reads);
 *  - "blobs": a .MB of about MEGABYTES that is half free: three memos in
 *    four of 7,000 bytes, one of 750, every other one deleted;
 *  - "memos": many small blobs: a record a 3,000-byte memo in a blob block
 *    of its own (one 4 KiB unit each), and beside each live memo a dead one
 *    that no record names any more (a memo field emptied), so that the .MB
 *    of MEGABYTES is half free: 497 gives 60,668 records;
 *  - "indexes": a keyed table with a .MB (memos of 750 bytes in
 *    suballocated blocks, every other one deleted) and five maintained
 *    secondary indexes, each with its .Y, blocks filled to two thirds.
 */
#ifndef PDXKEEP_BENCH_TABLES_H
#define PDXKEEP_BENCH_TABLES_H

#include "tests/support/table_writer.h"

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>

namespace bench {

using namespace paradox::testing;
namespace fmt = paradox::fmt;

inline bool known_kind(const std::string &k)
{
    return k == "sequential" || k == "random" || k == "blobs" || k == "memos" || k == "indexes";
}

/* The description of a table of `kind` of about `megabytes` MB. */
inline TableSpec bench_table(const std::string &kind, uint64_t megabytes)
{
    TableSpec t;
    t.name = "BIG";
    if (kind == "blobs") {
        /* Three memos in four are 7,000 bytes (a block of two units), one
         * is 750 (a slot of 47 chunks: five fill a suballocated block, so
         * that the fresh layout's free-space table stays short): about
         * 6.3 KiB of .MB a record. */
        t.block_kib = 4;
        t.fields = {{fmt::ft_long, 4, "Id"}, {fmt::ft_alpha, 40, "Name"}, {fmt::ft_memo, 11, "Note"}};
        t.key_fields = 1;
        t.generated_records = megabytes * 1024 * 1024 / (6 * 1024 + 400);
        t.generate = [](uint64_t i, std::vector<std::string> &v) {
            v[0] = std::to_string(i + 1);
            v[1] = "record " + std::to_string(i);
            v[2] = std::string(i % 4 == 3 ? 750 : 7000, char('a' + i % 26));
        };
        return t;
    }
    if (kind == "memos") {
        /* Two memo fields, each 3,000 bytes (a type 2 block of one unit),
         * written one after the other: Old's is blanked afterwards. */
        t.block_kib = 4;
        t.fields = {{fmt::ft_long, 4, "Id"}, {fmt::ft_alpha, 40, "Name"},
                    {fmt::ft_memo, 11, "Note"}, {fmt::ft_memo, 11, "Old"}};
        t.key_fields = 1;
        t.generated_records = megabytes * 1000 * 1000 / (2 * 4096);
        t.generate = [](uint64_t i, std::vector<std::string> &v) {
            v[0] = std::to_string(i + 1);
            v[1] = "record " + std::to_string(i);
            v[2] = std::string(3000, char('a' + i % 26));
            v[3] = std::string(3000, char('A' + i % 26));
        };
        return t;
    }
    if (kind == "indexes") {
        /* About 2 KB of files a record: 81 bytes of record in blocks two
         * thirds full, five indexes of 10 to 36 bytes a record in .X blocks
         * of 100, two memos' worth of .MB (750 bytes: a slot of 47 chunks,
         * five fill a suballocated block, so that a fresh layout's
         * free-space table stays short). */
        t.block_kib = 4;
        t.px_block_kib = 2;
        t.fields = {{fmt::ft_long, 4, "Id"},     {fmt::ft_long, 4, "Customer"},
                    {fmt::ft_alpha, 30, "City"}, {fmt::ft_number, 8, "Amount"},
                    {fmt::ft_date, 4, "Day"},    {fmt::ft_alpha, 20, "Code"},
                    {fmt::ft_memo, 11, "Note"}};
        t.key_fields = 1;
        t.fill = (4096 - 6) / 81 * 2 / 3;
        t.generated_records = megabytes * 1000 * 1000 / 2000;
        t.generate = [](uint64_t i, std::vector<std::string> &v) {
            const uint64_t x = i * 0x9E3779B97F4A7C15ull;
            v[0] = std::to_string(i + 1);
            v[1] = std::to_string(1 + (x >> 40) % 50000);
            v[2] = "City " + std::to_string((x >> 20) % 5000);
            v[3] = std::to_string(double((x >> 8) % 10000000) / 100.0);
            v[4] = "20" + std::to_string(10 + (x >> 12) % 15) + "-0" +
                   std::to_string(1 + (x >> 4) % 9) + "-1" + std::to_string((x >> 16) % 9);
            v[5] = "C" + std::to_string((x >> 28) % 100000);
            v[6] = std::string(750, char('a' + i % 26));
        };
        t.secondary = {index_on({2}), index_on({3}), index_on({4}), index_on({5}), index_on({6})};
        /* .X blocks as inserts leave them, not full: an entry of a .Y's
         * upper level counts the records of its .X blocks, and a count
         * word holds at most 32,767. */
        t.x_fill = 100;
        return t;
    }
    /* 200-byte records: 81 to a 16 KiB block, 54 written to each.  A table
     * of more than 65,535 such blocks (1 GiB) has 32 KiB blocks, the
     * largest there are: 163 records to a block, 108 written to each. */
    t.block_kib = megabytes * 1024 / 16 > 65535 ? 32 : 16;
    t.px_block_kib = 2;
    t.fields = {{fmt::ft_long, 4, "Id"}, {fmt::ft_long, 4, "Code"}, {fmt::ft_number, 8, "Amount"},
                {fmt::ft_alpha, 184, "Text"}};
    t.key_fields = 1;
    const uint64_t blocks = megabytes * 1024 * 1024 / (uint64_t(t.block_kib) * 1024);
    t.fill = t.block_kib == 16 ? 54 : 108;
    t.generated_records = blocks * t.fill;
    t.generate = [](uint64_t i, std::vector<std::string> &v) {
        v[0] = std::to_string(i + 1);
        v[1] = std::to_string(2 * i + 7);   /* ascends with the key, like many real codes */
        v[2] = std::to_string(double(i % 1000) / 4);
        v[3] = "record " + std::to_string(i) + " of the pack benchmark";
    };
    t.secondary = {index_on({2})};
    if (t.block_kib == 32) {
        /* Keyed, a table of so many records would need .PX entries that
         * count more than 32,767 (the pack refuses it): this one has no
         * key, and so no secondary index. */
        t.key_fields = 0;
        t.secondary.clear();
    }
    if (kind == "random") {
        t.chain.resize(size_t((t.generated_records + t.fill - 1) / t.fill));
        for (size_t i = 0; i < t.chain.size(); i++)
            t.chain[i] = uint16_t(i + 1);
        /* Block 1 stays first, as the original engine mostly leaves it. */
        std::mt19937 rng(42);
        std::shuffle(t.chain.begin() + 1, t.chain.end(), rng);
    }
    return t;
}

/* The deletions the description cannot say, made in the written .DB: the
 * blob pointer of every deleted memo blanked (its blob left in the .MB for
 * no record). */
inline void finish_bench_table(const std::string &kind, const TableSpec &t, const Written &w)
{
    if (kind != "blobs" && kind != "memos" && kind != "indexes")
        return;
    std::vector<uint8_t> db = read_file(w.db);
    uint32_t rs = 0;
    for (const FieldSpec &f : t.fields)
        rs += f.type == fmt::ft_alpha || fmt::is_blob_type(f.type) ? f.size
              : f.type == fmt::ft_number                           ? 8
                                                                   : 4;
    const uint32_t per = t.fill ? t.fill : (uint32_t(t.block_kib) * 1024 - 6) / rs;
    const uint32_t memo_at = rs - 11;   /* the last field */
    const uint64_t step = kind == "memos" ? 1 : 2;    /* memos: every Old */
    for (uint64_t i = 0; i < t.generated_records; i += step) {
        const uint64_t at = w.block_offset(uint16_t(i / per + 1)) + 6 + (i % per) * rs + memo_at;
        std::fill_n(db.begin() + ptrdiff_t(at), 11, 0);
    }
    write_file(w.db, db);
}

} // namespace bench

#endif
