/*
 * make_big_table - writes a keyed table of about MEGABYTES for the tests of
 * long runs, a third of each block's room free so that a pack has work.
 *
 *   make_big_table FOLDER NAME MEGABYTES
 */
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/table_writer.h"

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: make_big_table FOLDER NAME MEGABYTES\n");
        return 2;
    }
    namespace fmt = paradox::fmt;
    paradox::testing::TableSpec t;
    t.name = argv[2];
    t.block_kib = 16;
    t.px_block_kib = 2;
    t.fields = {{fmt::ft_long, 4, "Id"}, {fmt::ft_alpha, 196, "Text"}};
    t.key_fields = 1;
    /* 200-byte records: 81 to a 16 KiB block, 54 written to each; the
     * .PX in 2 KiB blocks, as the pack benchmark's. */
    t.fill = 54;
    t.generated_records = uint64_t(std::atoll(argv[3])) * 64 * t.fill;
    t.generate = [](uint64_t i, std::vector<std::string> &v) {
        v[0] = std::to_string(i + 1);
        v[1] = "record " + std::to_string(i) + " of a long run";
    };
    try {
        paradox::testing::write_table(argv[1], t);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "make_big_table: %s\n", e.what());
        return 1;
    }
    return 0;
}
