/*
 * paradox/format.h - the on-disk layout of Paradox table files.
 *
 * Everything here is a plain statement of the format: offsets, constants,
 * little-endian accessors for the control structures and the
 * order-preserving encodings of field values.  No I/O.
 *
 * docs/format.md describes these layouts; the headings of that file that
 * a group of names comes from are given in quotes.  Offsets are
 * hexadecimal, blocks count from 1.
 *
 * Two byte orders meet in a table:
 *  - control structures (file headers, block headers, blob pointers, the
 *    blob file) are little-endian;
 *  - field values in records and index entries are big-endian and
 *    transformed so that an unsigned byte compare gives the value order
 *    (that is how the original engine compares index keys without
 *    decoding them).
 */
#ifndef PDXKEEP_PARADOX_FORMAT_H
#define PDXKEEP_PARADOX_FORMAT_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>

namespace paradox::fmt {

using Bytes = std::span<const uint8_t>;

/* ---- little-endian accessors (control structures) -------------------- */

inline uint16_t le16(const uint8_t *p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t le32(const uint8_t *p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) |
           (uint32_t(p[3]) << 24);
}
inline int16_t les16(const uint8_t *p) { return int16_t(le16(p)); }
inline void put_le16(uint8_t *p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
inline void put_le32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); p[2] = uint8_t(v >> 16); p[3] = uint8_t(v >> 24);
}

/* ---- file types (header byte 0x04), "The .DB header" ----------------- */

enum FileType : uint8_t {
    type_db_keyed = 0,      /* .DB with a primary key */
    type_px = 1,            /* .PX primary index */
    type_db_unkeyed = 2,    /* .DB without a key */
    type_x_plain = 3,       /* .Xnn not maintained (rebuilt when used) */
    type_y = 4,             /* .Ynn */
    type_x_maintained = 5,  /* .Xnn kept up to date on every change */
    type_xg_plain = 6,      /* .XGn not maintained */
    type_yg = 7,            /* .YGn */
    type_xg_maintained = 8, /* .XGn maintained */
};

/* ---- common header, 0x00..0x57, every file kind, "The .DB header" ---- */

constexpr size_t h_record_size = 0x00;   /* u16 .DB: sum of field sizes; .PX/.Y: key + 6 */
constexpr size_t h_header_size = 0x02;   /* u16 = offset of block 1 */
constexpr size_t h_file_type = 0x04;     /* u8 FileType */
constexpr size_t h_block_kib = 0x05;     /* u8 block size in KiB */
constexpr size_t h_records = 0x06;       /* u32 .DB/.X records; .PX/.Y entries of all levels */
constexpr size_t h_blocks_used = 0x0A;   /* u16 blocks on the chain */
constexpr size_t h_blocks_file = 0x0C;   /* u16 blocks in the file = chain + free list */
constexpr size_t h_first_block = 0x0E;   /* u16 head of the chain: 1, or 0 with no blocks */
constexpr size_t h_last_block = 0x10;    /* u16 tail of the chain (not the highest number) */
constexpr size_t h_unknown_12 = 0x12;    /* u16 changes on writes */
constexpr size_t h_modified1 = 0x14;     /* u8 nonzero = rebuild needed */
constexpr size_t h_index_column = 0x15;  /* u8 .X/.XG: column of the first indexed field */
constexpr size_t h_root_block = 0x1E;    /* u16 .PX/.Y: root block */
constexpr size_t h_levels = 0x20;        /* u8 .PX/.Y: index levels, 0 when empty */
constexpr size_t h_fields = 0x21;        /* u16 fields (.PX/.Y: key fields) */
constexpr size_t h_key_fields = 0x23;    /* u16 leading key fields */
constexpr size_t h_encryption1 = 0x25;   /* u32 3.x: encryption; 4.x+: 0xFF00FF00 */
constexpr size_t h_sort_order = 0x29;    /* u8 sort-order code */
constexpr size_t h_modified2 = 0x2A;     /* u8 nonzero = rebuild needed */
constexpr size_t h_change_2c = 0x2C;     /* u8 counters 0x2C..0x2F, kept byte for byte */
constexpr size_t h_write_protect = 0x38; /* u8 1 = on */
constexpr size_t h_version = 0x39;       /* u8 version byte */
constexpr size_t h_blocks_3a = 0x3A;     /* u16 equal to 0x0C in every sample */
constexpr size_t h_aux_passwords = 0x3D; /* u8 */
constexpr size_t h_word_3e = 0x3E;       /* u16 0x0F1F when plain, 0 when encrypted */
constexpr size_t h_crypt_info1 = 0x40;   /* u32 memory pointers to crypt info */
constexpr size_t h_crypt_info2 = 0x44;
constexpr size_t h_auto_increment = 0x49; /* u32 highest auto-increment value given out */
constexpr size_t h_free_head = 0x4D;     /* u16 head of the free-block list, 0 = empty */
constexpr size_t h_index_update = 0x4F;  /* u8 "index update required" */
constexpr size_t h_used_length = 0x51;   /* u16 used header length; 0 in 3.0 files */
constexpr size_t h_ri_flags = 0x55;      /* u8 .DB: 2 with referential integrity; .XG: 0x11 descending */
constexpr size_t common_header_end = 0x58;

/* ---- 4.x+ extension, 0x58..0x77 (.DB and .X of version 5 up) --------- */

constexpr size_t x_version_58 = 0x58;    /* u16 0x0100 + version byte */
constexpr size_t x_version_5a = 0x5A;
constexpr size_t x_encryption2 = 0x5C;   /* u32 encryption value, 0 when plain */
constexpr size_t x_update_stamp = 0x60;  /* u32 repeated in the .VAL */
constexpr size_t x_next_field_id = 0x64; /* u16 one more than the highest field ID */
constexpr size_t x_field_numbers = 0x66; /* u16 offset of the field-number array - 0x58 */
constexpr size_t x_code_page = 0x6A;     /* u16 code page of text */
constexpr size_t extension_end = 0x78;

/* 4.x+ .DB/.X: 0x25 holds this constant and the real value sits at 0x5C. */
constexpr uint32_t encryption1_plain_4x = 0xFF00FF00u;

/* Versions: 3 = 3.0, 4 = 3.5, 5..9 = 4.x, 10..11 = 5.x, 12 = 7.x. */
constexpr uint8_t version_min = 3;
constexpr uint8_t version_max = 12;
constexpr uint8_t version_first_4x = 5;  /* first version with the 4.x extension */
constexpr uint8_t version_first_7x = 12; /* first version with the long table name */

/* Width of the NUL-padded table-name area: 79 bytes, 261 from 7.x on (room
 * for a Windows path of MAX_PATH plus a NUL). */
inline size_t table_name_width(uint8_t version) { return version >= version_first_7x ? 261 : 79; }

/* The one version name a person knows it by. */
const char *version_name(uint8_t version);

/* ---- blocks, "Data blocks and the chain" ----------------------------- */

/* Block header: u16 next (0 at the tail), u16 prev (0 at the head), s16
 * offset of the last record from offset 6 = (records - 1) * record size;
 * -(record size) in an empty block. */
constexpr size_t block_next = 0;
constexpr size_t block_prev = 2;
constexpr size_t block_last_offset = 4;
constexpr size_t block_header_size = 6;

/* Block-size code 1..32 KiB: the products wrote 1..4 and 16, other
 * readers accept up to 32, which keeps the s16 offset word in range. */
constexpr uint8_t block_kib_min = 1;
constexpr uint8_t block_kib_max = 32;

/* Block numbers are u16, so a file holds at most 65,535 blocks. */
constexpr uint32_t max_blocks = 65535;

/* ---- field types, "Fields and record values" ------------------------- */

enum FieldType : uint8_t {
    ft_alpha = 0x01, ft_date = 0x02, ft_short = 0x03, ft_long = 0x04,
    ft_money = 0x05, ft_number = 0x06, ft_logical = 0x09, ft_memo = 0x0C,
    ft_binary = 0x0D, ft_fmt_memo = 0x0E, ft_ole = 0x0F, ft_graphic = 0x10,
    ft_time = 0x14, ft_timestamp = 0x15, ft_autoinc = 0x16, ft_bcd = 0x17,
    ft_bytes = 0x18,
};

struct FieldTypeInfo {
    uint8_t code;
    char letter;            /* as the interactive product shows it */
    const char *name;
    uint8_t fixed_size;     /* bytes in the record, 0 = the size byte gives it */
    uint8_t min_size;       /* range of the size byte */
    uint8_t max_size;
};

/* The entry for a type code, or nullptr for an unknown code. */
const FieldTypeInfo *field_type_info(uint8_t code);

/* Bytes the field takes in a record: the size byte, except BCD (always 17,
 * the size byte holding the decimals). */
constexpr uint16_t bcd_record_size = 17;
inline uint16_t field_record_size(uint8_t type, uint8_t size_byte)
{
    return type == ft_bcd ? bcd_record_size : size_byte;
}

inline bool is_blob_type(uint8_t t)
{
    return t == ft_memo || t == ft_binary || t == ft_fmt_memo || t == ft_ole || t == ft_graphic;
}
/* Blob fields: a leader of (size - 10) bytes and a 10-byte pointer. */
constexpr uint8_t blob_pointer_size = 10;
/* Memo leaders hold at least one byte (so the older
 * descriptions say; not seen in files); binary-like leaders may be empty. */

/* ---- order-preserving value encodings, "Byte order and integers" ----- */

/* Integers: big-endian two's complement with the top bit inverted; all
 * zero (the most negative value) is the blank marker. */
std::optional<int64_t> decode_int(Bytes b);           /* 2 or 4 bytes */
void encode_int(int64_t v, uint8_t *out, size_t width);

/* Doubles: big-endian IEEE-754; non-negative values get the sign bit set,
 * negative ones have all 64 bits inverted.  All zero = blank. */
std::optional<double> decode_double(Bytes b);          /* 8 bytes */
void encode_double(double v, uint8_t *out);

/* 16-bit words of index entries (block number, count): the same integer
 * encoding, read as unsigned (1 is 80 01). */
inline uint16_t decode_index_word(const uint8_t *p) { return uint16_t(((p[0] << 8) | p[1]) ^ 0x8000); }
inline void encode_index_word(uint16_t v, uint8_t *p)
{
    v ^= 0x8000;
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

/* BCD: 17 bytes; byte 0 = bit 7 not negative, bit 6 set in every
 * non-blank value, bits 0..5 decimals; bytes 1..16 = 32 nibbles, most
 * significant first, inverted (15 - d) in negative values.  Returns the
 * decimal text ("-12.50"), nullopt for a blank (only 0 and the decimals in
 * byte 0, digits zero) and "" for bytes that are not a valid BCD value. */
std::optional<std::string> decode_bcd(Bytes b);
/* Text "[-]digits[.digits]" to BCD with `decimals`; false if it does not fit. */
bool encode_bcd(const std::string &text, unsigned decimals, uint8_t *out);

/* Dates: day 1 = 0001-01-01 in the proleptic Gregorian calendar. */
constexpr int32_t day_number_1970 = 719163;
struct CivilDate { int64_t year; unsigned month, day; };
CivilDate civil_from_day_number(int64_t day);
int64_t day_number_from_civil(int64_t year, unsigned month, unsigned day);

/* Logical: 0x80 false, 0x81 true, 0x00 blank. */
constexpr uint8_t logical_false = 0x80;
constexpr uint8_t logical_true = 0x81;

/* ---- blob pointer ---------------------------------------------------- */

struct BlobPointer {
    uint32_t location;      /* low byte = slot index (0xFF = single blob), rest = .MB offset */
    uint32_t length;
    uint16_t modification;
    uint8_t index() const { return uint8_t(location & 0xFF); }
    uint32_t mb_offset() const { return location & ~uint32_t(0xFF); }
    bool is_null() const { return location == 0 && length == 0 && modification == 0; }
    bool is_inline() const { return location == 0 && length > 0; }
};
inline BlobPointer read_blob_pointer(const uint8_t *p)
{
    return {le32(p), le32(p + 4), le16(p + 8)};
}

/* ---- blob file, "The blob file (.MB)" -------------------------------- */

constexpr uint32_t mb_unit = 4096;       /* every .MB block is a multiple of this */
enum MbBlockType : uint8_t {
    mb_header = 0,          /* always first, 4096 bytes */
    mb_single = 2,          /* one blob */
    mb_suballocated = 3,    /* up to 64 small blobs */
    mb_free = 4,
};
/* Every block: u8 type, u16 length in 4 KiB units. */
constexpr size_t mb_type = 0;
constexpr size_t mb_units = 1;
/* Type 2: u32 blob length at +3, u16 modification at +7, data from +9. */
constexpr size_t mb_single_length = 3;
constexpr size_t mb_single_modification = 7;
constexpr size_t mb_single_data = 9;
/* Type 3: 12-byte header, then 64 slots of 5 bytes at 12 + 5 i:
 * u8 data offset / 16, u8 chunks of 16 bytes, u16 modification,
 * u8 bytes used in the last chunk (1..16; 0 = free slot). */
constexpr size_t mb_slots = 12;
constexpr size_t mb_slot_size = 5;
constexpr unsigned mb_slot_count = 64;
constexpr unsigned mb_chunk = 16;
/* The slot table ends at 12 + 64 * 5 = 332; data start at 0x150 = 336, the
 * next multiple of 16. */
constexpr uint32_t mb_first_data_offset = 0x150;
/* Chunks of a fresh suballocated block: (4096 - 0x150) / 16 = 235. */
constexpr uint32_t mb_block_chunks = (mb_unit - mb_first_data_offset) / mb_chunk;
/* Type 3 header bytes: 03 01 00, then 8 bytes of no known structure
 * (3..10), then at 11 a mark of freed space not yet reclaimed. */
constexpr size_t mb_sub_header = 12;

/* Header block: bytes 0x00..0x37 (type, length, the modification counter
 * at 0x03, the block and chunk sizes) are the same in every file but for
 * the counter; the free-space table follows. */
constexpr size_t mb_counter = 0x03;
constexpr size_t mb_free_table = 0x38;   /* header's free-space table */
/* The values every known file has at 0x0B..0x14: base block 0x1000,
 * suballocated block 0x1000, chunk 16 (0x0F = 0, 0x10 = 0x10), 64 slots,
 * small-blob threshold 0x0800. */
constexpr size_t mb_layout_fields = 0x0B;
constexpr uint8_t mb_layout_values[10] = {0x00, 0x10, 0x00, 0x10, 0x00, 0x10, 0x40, 0x00, 0x00, 0x08};
/* Free-space table entries: u32 block offset | kind in the low byte, then
 * u16 count.  Kind bit 1 = live, bit 0 = a free block (1) or a type 3
 * block with free chunks (0): */
constexpr size_t mb_entry_size = 6;
enum MbEntryKind : uint8_t {
    mb_entry_dead_sub = 0,      /* a type 3 block since filled */
    mb_entry_dead_free = 1,     /* a free block since used or merged */
    mb_entry_sub = 2,           /* a type 3 block: count = its free chunks */
    mb_entry_free = 3,          /* a free block: count = its length in units */
};
/* The table ends at the first all-zero entry, before 0x1000: room for 672
 * entries and the end mark. */
constexpr uint32_t mb_max_entries = (mb_unit - mb_free_table) / mb_entry_size - 1;

} // namespace paradox::fmt

#endif
