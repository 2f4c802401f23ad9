/*
 * tests/support/table_writer.h - writes Paradox table families for tests.
 *
 * Test-only (library paradox_testing; never linked into the products).  It
 * writes the layouts of paradox/format.h from a small description, so that
 * tests of the reader, the copy and the pack get exactly the tables they
 * need: partly filled blocks, free blocks anywhere, chains out of numeric
 * order, primary indexes of one, two or three levels, secondary indexes,
 * blobs of every kind, encrypted-flag headers.  Damage is added afterwards
 * with the patch helpers below.
 *
 *   paradox::testing::TableSpec t;
 *   t.name = "PEOPLE";
 *   t.fields = {{fmt::ft_long, 4, "Id"}, {fmt::ft_alpha, 20, "Name"}};
 *   t.key_fields = 1;                       // keyed: a .PX is written too
 *   t.records = {{"1", "Ann"}, {"2", "Boris"}};
 *   t.fill = 1;                             // one record a block
 *   t.free_blocks = {2};                    // block 2 is free (chain 1, 3)
 *   Written w = write_table(dir, t);        // throws std::runtime_error
 *
 * Values are text, "" = blank:
 *   A      UTF-8, converted to the table's code page
 *   S I +  decimal integers          N $  decimal numbers ("1.5", "-40")
 *   D      2003-06-10                T    11:11:11 or 11:11:11.250
 *   @      2003-06-10T11:11:11[.mmm] L    true / false
 *   #      decimal text ("13.12")    Y    hex bytes ("00ff10")
 *   M B F O G   the blob's bytes as they are.  Blobs no longer than the
 *          leader stay in the record; shorter than 2 KiB go into a slot of
 *          a suballocated (type 3) block; longer into a block of their own
 *          (type 2).  Force the kind with BlobKind.
 * Keyed tables are sorted by the encoded key bytes before they are written.
 */
#ifndef PDXKEEP_PARADOX_TESTING_WRITER_H
#define PDXKEEP_PARADOX_TESTING_WRITER_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "paradox/format.h"

namespace paradox::testing {

struct FieldSpec {
    uint8_t type;           /* fmt::FieldType */
    uint8_t size;           /* the descriptor's size byte (BCD: decimals) */
    std::string name;
};

enum class BlobKind { automatic, in_leader, slot, single };

struct SecondarySpec {
    std::vector<uint16_t> columns;  /* 1-based table columns, in index order */
    bool maintained = true;         /* types 5/8; false: 3/6 */
    bool composite = false;         /* .XGn (named) instead of .Xnn */
    char number = '0';              /* the n of .XGn */
    std::string index_name;         /* .XGn only */
    bool with_y = true;             /* write the .Ynn/.YGn too */
};

/* A secondary index over table columns (1-based). */
SecondarySpec index_on(std::vector<uint16_t> columns, bool maintained = true,
                       bool composite = false, const char *name = "");

struct TableSpec {
    std::string name = "TABLE";     /* base name of the files */
    uint8_t version = 12;           /* 3..12 */
    uint16_t code_page = 1252;      /* 4.x+ only */
    uint8_t sort_order = 0x4C;      /* with sort_name "DBWINUS0" */
    std::string sort_name = "DBWINUS0";
    uint8_t block_kib = 2;
    std::vector<FieldSpec> fields;
    uint16_t key_fields = 0;        /* > 0: keyed, with a .PX */
    std::vector<std::vector<std::string>> records;

    /* Records too many to hold: generate(i, values) fills record i (in key
     * order for keyed tables) when records is empty. */
    uint64_t generated_records = 0;
    std::function<void(uint64_t i, std::vector<std::string> &values)> generate;

    /* Layout of the data blocks. */
    uint32_t fill = 0;                      /* records a block; 0 = capacity */
    std::vector<uint32_t> block_counts;     /* records of each chain block, overrides fill */
    std::vector<uint16_t> chain;            /* block numbers in chain order; empty = ascending */
    std::vector<uint16_t> free_blocks;      /* numbers of free blocks, in free-list order */
    bool empty_block1 = false;              /* no records, but block 1 kept on the chain */
    bool slack_garbage = false;             /* leftover bytes after the last record */

    /* Primary index. */
    uint8_t px_block_kib = 0;               /* 0 = the table's */
    uint32_t px_fill = 0;                   /* entries an index block; 0 = capacity - 1 */

    std::vector<SecondarySpec> secondary;
    uint32_t x_fill = 0;                    /* records a .X block; 0 = capacity */

    BlobKind blob_kind = BlobKind::automatic;
    bool mb_free_block = false;             /* a free (type 4) block between blobs */
    bool write_mb = true;                   /* when there are blob fields */

    bool encrypted = false;                 /* encryption value in the header only */
    uint32_t auto_increment = 0;
};

struct Written {
    std::string db, px, mb;                 /* paths; "" when not written */
    std::vector<std::string> x, y;
    uint16_t header_size = 0;               /* of the .DB */
    uint32_t block_size = 0;
    uint16_t blocks = 0;                    /* blocks in the .DB */
    uint16_t px_header_size = 0;
    uint32_t px_block_size = 0;
    uint16_t px_blocks = 0;
    uint8_t px_levels = 0;
    /* The .DB offset of block n. */
    uint64_t block_offset(uint16_t n) const { return header_size + uint64_t(n - 1) * block_size; }
};

/* Writes the family into dir (which must exist).  Throws std::runtime_error
 * on a description it cannot write. */
Written write_table(const std::string &dir, const TableSpec &spec);

/* The bytes of a record as the writer encodes them (for tests that compare). */
std::vector<uint8_t> encode_record(const TableSpec &spec, const std::vector<std::string> &values);

/* ---- damage ------------------------------------------------------------- */

void patch_bytes(const std::string &path, uint64_t offset, const std::vector<uint8_t> &bytes);
void patch_u16(const std::string &path, uint64_t offset, uint16_t v);
void patch_u32(const std::string &path, uint64_t offset, uint32_t v);
void truncate_file(const std::string &path, uint64_t size);
std::vector<uint8_t> read_file(const std::string &path);
void write_file(const std::string &path, const std::vector<uint8_t> &bytes);

/* A fresh empty folder under the system's temporary folder. */
std::string make_temp_dir(const std::string &prefix);
void remove_tree(const std::string &dir);

} // namespace paradox::testing

#endif
