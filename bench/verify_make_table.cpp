/*
 * verify_make_table DIR RECORDS [random] - writes the benchmark table
 * BIG.DB (with .PX, .X02/.Y02) through the test writer: 16 KiB blocks,
 * records of 500 bytes, keys 1..RECORDS, blocks filled to capacity - 1 as
 * inserts leave them; with "random" the chain visits the blocks in random
 * order, as in a table that has lived long.
 * verify_make_table DIR --kind KIND MEGABYTES - writes instead the pack
 * benchmark's table of that kind (bench_tables.h), "memos" say.
 * Used by bench/verify_bench.sh.
 */
#include <algorithm>
#include <cstdio>
#include <random>
#include <cstdlib>
#include <exception>
#include <string>

#include "paradox/testing/writer.h"
#include "bench_tables.h"

using namespace paradox;
using namespace paradox::testing;

int main(int argc, char **argv)
{
    if (argc == 5 && std::string(argv[2]) == "--kind" && bench::known_kind(argv[3])) {
        try {
            const TableSpec t = bench::bench_table(argv[3], std::strtoull(argv[4], nullptr, 10));
            Written w = write_table(argv[1], t);
            bench::finish_bench_table(argv[3], t, w);
            std::printf("%s\n", w.db.c_str());
        } catch (const std::exception &e) {
            std::fprintf(stderr, "verify_make_table: %s\n", e.what());
            return 1;
        }
        return 0;
    }
    if (argc != 3 && !(argc == 4 && std::string(argv[3]) == "random")) {
        std::fprintf(stderr, "usage: verify_make_table DIR RECORDS [random]\n"
                             "       verify_make_table DIR --kind KIND MEGABYTES\n");
        return 2;
    }
    TableSpec t;
    t.name = "BIG";
    t.block_kib = 16;
    t.px_block_kib = 2;
    t.fields = {{fmt::ft_long, 4, "Id"},      {fmt::ft_long, 4, "Customer"},
                {fmt::ft_alpha, 200, "Name"}, {fmt::ft_number, 8, "Amount"},
                {fmt::ft_date, 4, "Day"},     {fmt::ft_alpha, 240, "Remark"},
                {fmt::ft_short, 2, "Flags"},  {fmt::ft_bytes, 38, "Raw"}};
    t.key_fields = 1;
    t.fill = (16384 - 6) / 500 - 1;
    t.generated_records = std::strtoull(argv[2], nullptr, 10);
    t.generate = [](uint64_t i, std::vector<std::string> &v) {
        uint64_t x = i * 0x9E3779B97F4A7C15ull;
        v[0] = std::to_string(i + 1);
        v[1] = std::to_string(1 + (x >> 40) % 50000);
        v[2] = "Customer name number " + std::to_string((x >> 20) % 1000000);
        v[3] = std::to_string(double((x >> 8) % 10000000) / 100.0);
        v[4] = "20" + std::to_string(10 + (x >> 12) % 15) + "-0" + std::to_string(1 + (x >> 4) % 9) +
               "-1" + std::to_string((x >> 16) % 9);
        v[5] = "Remark " + std::string(20 + (x >> 30) % 200, char('a' + (x >> 50) % 26));
        v[6] = std::to_string((x >> 33) % 1000);
        v[7] = "0102030405060708090a0b0c0d0e0f10";
    };
    t.secondary = {{{2}, true, false, '0', "", true}};
    if (argc == 4) {
        t.chain.resize(size_t((t.generated_records + t.fill - 1) / t.fill));
        for (size_t i = 0; i < t.chain.size(); i++)
            t.chain[i] = uint16_t(i + 1);
        /* Block 1 stays first, as the original engine mostly leaves it. */
        std::mt19937 rng(42);
        std::shuffle(t.chain.begin() + 1, t.chain.end(), rng);
    }
    try {
        Written w = write_table(argv[1], t);
        std::printf("%s\n", w.db.c_str());
    } catch (const std::exception &e) {
        std::fprintf(stderr, "verify_make_table: %s\n", e.what());
        return 1;
    }
    return 0;
}
