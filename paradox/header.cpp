/*
 * Header parsing and every header check ("The .DB header" and "Checks:
 * damage and warnings" in docs/format.md).
 */
#include "paradox/table.h"

#include <cstdio>

namespace paradox {

using namespace fmt;

// Builds one line: file, place, text, then the check's name in brackets. A negative block or
// offset means "not given", so block 0 and offset 0 are still printed. Block 3 at offset 4096 in
// A.DB gives "A.DB: block 3 (offset 0x1000): text [check]"; without a block the offset stands
// alone, and with neither the text follows the file name directly.
std::string Error::message() const
{
    std::string s = file.empty() ? std::string("?") : file;
    s += ": ";
    if (block >= 0) {
        s += "block " + std::to_string(block);
        if (offset >= 0) {
            // 32 bytes are enough: 11 characters before the number, at most 16 hex digits, the
            // closing bracket and the NUL make 29.
            char buf[32];
            std::snprintf(buf, sizeof buf, " (offset 0x%llX)", (unsigned long long)offset);
            s += buf;
        }
        s += ": ";
    } else if (offset >= 0) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "offset 0x%llX: ", (unsigned long long)offset);
        s += buf;
    }
    s += text;
    if (!check.empty())
        s += " [" + check + "]";
    return s;
}

// The result is a string literal, so callers may keep the pointer. The switch has no default,
// which lets a compiler warn when a new kind is not handled; a value outside the enum gives "?".
const char *file_kind_name(FileKind k)
{
    switch (k) {
    case FileKind::db: return ".DB";
    case FileKind::px: return ".PX";
    case FileKind::x: return ".Xnn";
    case FileKind::y: return ".Ynn";
    case FileKind::xg: return ".XGn";
    case FileKind::yg: return ".YGn";
    }
    return "?";
}

// The files whose records hold a key and index words. The answer decides the expected record size
// in parse_fields and which layout parse_variable_part reads.
static bool kind_is_index_tree(FileKind k)
{
    return k == FileKind::px || k == FileKind::y || k == FileKind::yg;
}
// The other three kinds, whose records are plain field data. A new kind has to be placed in one of
// these two functions, or it gets neither the extension nor the index words.
static bool kind_is_data(FileKind k)
{
    return k == FileKind::db || k == FileKind::x || k == FileKind::xg;
}

// Depends on both version and kind, so it gives the right answer only once both are set. A .PX of
// a 4.x version has no extension, and its descriptors start right after the common header.
bool Header::has_extension() const { return version >= version_first_4x && kind_is_data(kind); }

// Whole records that fit behind the block header; the division drops the unused tail. With 2042
// bytes left and 100-byte records the result is 20. The guard returns 0 before a division by zero
// or an unsigned subtraction that would wrap.
uint32_t Header::capacity() const
{
    if (record_size == 0 || block_size() < block_header_size)
        return 0;
    return (block_size() - uint32_t(block_header_size)) / record_size;
}

// Sums the record widths of the leading key fields, since the key is the front of the record.
// Widths 4, 10 and 8 with two key fields give 14; an unkeyed table gives 0. The loop also stops at
// the end of the field list, so it can be called on a header that is only partly parsed.
uint32_t Header::key_size() const
{
    uint32_t n = 0;
    for (size_t i = 0; i < fields.size() && i < key_fields; i++)
        n += fields[i].size;
    return n;
}

// Compares the type byte in the header with the kind the caller expects. The data kinds have two
// valid codes, the index trees one.
static bool type_fits_kind(uint8_t t, FileKind k)
{
    switch (k) {
    case FileKind::db: return t == type_db_keyed || t == type_db_unkeyed;
    case FileKind::px: return t == type_px;
    case FileKind::x: return t == type_x_plain || t == type_x_maintained;
    case FileKind::y: return t == type_y;
    case FileKind::xg: return t == type_xg_plain || t == type_xg_maintained;
    case FileKind::yg: return t == type_yg;
    }
    return false;
}

// Text for the file-type error alone; it has to be kept in step with the cases of type_fits_kind.
static const char *types_for_kind(FileKind k)
{
    switch (k) {
    case FileKind::db: return "0 or 2";
    case FileKind::px: return "1";
    case FileKind::x: return "3 or 5";
    case FileKind::y: return "4";
    case FileKind::xg: return "6 or 8";
    case FileKind::yg: return "7";
    }
    return "?";
}

namespace {

// State of one parse_header call. It owns neither the bytes nor the file name, and fills the
// caller's Header through a reference, so it must not outlive that call. The span b is cut down to
// the header once its size is known.
struct HeaderParser {
    std::span<const uint8_t> b;
    uint64_t file_size;
    const std::string &file;
    Header &h;

    // Block -1 marks a place in the header rather than in a data block. The span starts at the
    // file's first byte, so an index into b is also the file offset to report.
    Error err(const char *check, int64_t off, std::string text)
    {
        return Error{file, check, -1, off, std::move(text)};
    }

    /* A NUL-terminated string starting at `at` and ending before `limit`. */
    MaybeError c_string(size_t at, size_t limit, const char *what, std::string *out, size_t *end)
    {
        // The caller must pass a limit no greater than the size of b, as the loop below indexes b
        // up to it.
        if (at >= limit)
            return err("header-layout", int64_t(at),
                       std::string(what) + " lies past the end of the header (header size " +
                           std::to_string(h.header_size) + ")");
        for (size_t i = at; i < limit; i++) {
            if (b[i] == 0) {
                // The text is copied without its NUL, and an empty string is accepted. `end`
                // receives the position after the NUL, where a packed next string starts. `at` is
                // passed by value, so callers may give the same variable for both. On failure
                // neither output is changed.
                out->assign(reinterpret_cast<const char *>(b.data() + at), i - at);
                *end = i + 1;
                return std::nullopt;
            }
        }
        return err("name-unterminated", int64_t(at),
                   std::string(what) + " is not NUL-terminated inside the header");
    }

    MaybeError parse();
    MaybeError parse_fields(size_t at);
    MaybeError parse_variable_part(size_t after_descriptors);
};

MaybeError HeaderParser::parse()
{
    // Both lengths are tested because the span may hold just the front of the file. The
    // fixed-offset reads below rely on this check and do no bounds checks of their own.
    if (file_size < common_header_end || b.size() < common_header_end)
        return err("file-too-short", int64_t(file_size),
                   "the file is " + std::to_string(file_size) +
                       " bytes long, shorter than the 88-byte common header");
    // The fields are read first and judged afterwards, so after an error the caller's Header still
    // holds the values as they stood in the file.
    h.record_size = le16(&b[h_record_size]);
    h.header_size = le16(&b[h_header_size]);
    h.file_type = b[h_file_type];
    h.block_kib = b[h_block_kib];
    h.records = le32(&b[h_records]);
    h.blocks_used = le16(&b[h_blocks_used]);
    h.blocks_file = le16(&b[h_blocks_file]);
    h.first_block = le16(&b[h_first_block]);
    h.last_block = le16(&b[h_last_block]);
    h.index_column = b[h_index_column];
    h.root_block = le16(&b[h_root_block]);
    h.levels = b[h_levels];
    h.field_count = le16(&b[h_fields]);
    h.key_fields = le16(&b[h_key_fields]);
    h.encryption1 = le32(&b[h_encryption1]);
    h.sort_order = b[h_sort_order];
    h.version = b[h_version];
    h.auto_increment = le32(&b[h_auto_increment]);
    h.free_head = le16(&b[h_free_head]);
    h.used_length = le16(&b[h_used_length]);

    if (h.header_size < common_header_end)
        return err("header-size", h_header_size,
                   "the header size " + std::to_string(h.header_size) +
                       " is smaller than the 88-byte common header");
    if (h.header_size > file_size)
        return err("header-size", h_header_size,
                   "the header size " + std::to_string(h.header_size) +
                       " is larger than the file (" + std::to_string(file_size) + " bytes)");
    // The file is long enough but the caller passed too few bytes of it. Without this test the
    // copy and the cut below would run past the span.
    if (b.size() < h.header_size)
        return err("header-size", h_header_size, "the header could not be read whole");
    // Keeps the header's exact bytes, then narrows b to them, so that from here on a limit of
    // header_size is also the limit of the span. The three size checks above must come first.
    h.raw.assign(b.begin(), b.begin() + h.header_size);
    b = b.first(h.header_size);

    if (h.version < version_min || h.version > version_max)
        return err("version", h_version,
                   "unknown version byte " + std::to_string(h.version) + " (known: 3 to 12)");
    if (!type_fits_kind(h.file_type, h.kind))
        return err("file-type", h_file_type,
                   "file type " + std::to_string(h.file_type) + " does not fit a " +
                       file_kind_name(h.kind) + " file (expected " + types_for_kind(h.kind) +
                       ")");
    // Checked before parse_fields, which subtracts the block header from the block size in
    // unsigned arithmetic.
    if (h.block_kib < block_kib_min || h.block_kib > block_kib_max)
        return err("block-size", h_block_kib,
                   "block-size code " + std::to_string(h.block_kib) + " is outside 1..32 KiB");
    if (h.field_count < 1 || h.field_count > 255)
        return err("field-count", h_fields,
                   std::to_string(h.field_count) + " fields (a table has 1 to 255)");
    if (h.key_fields > h.field_count)
        return err("key-fields", h_key_fields,
                   std::to_string(h.key_fields) + " key fields but only " +
                       std::to_string(h.field_count) + " fields");
    // Type and key count must agree in both directions: type 0 needs at least one key field, type
    // 2 must have none. Other file types are not held to this.
    if (h.file_type == type_db_keyed && h.key_fields == 0)
        return err("key-fields", h_key_fields, "a keyed table (type 0) with no key fields");
    if (h.file_type == type_db_unkeyed && h.key_fields != 0)
        return err("key-fields", h_key_fields,
                   "an unkeyed table (type 2) with " + std::to_string(h.key_fields) +
                       " key fields");

    if (h.has_extension()) {
        if (h.header_size < extension_end)
            return err("header-size", h_header_size,
                       "the header size " + std::to_string(h.header_size) +
                           " does not cover the 4.x extension (0x58..0x77)");
        // Read only after the size check above has shown that the extension lies inside the
        // header. Files without one keep the values that Header{} gave these members.
        h.encryption2 = le32(&b[x_encryption2]);
        h.code_page = le16(&b[x_code_page]);
    }
    /* Encryption: 3.0/3.5 keep the value at 0x25; later data files keep
     * a constant there and the value at 0x5C. */
    if (h.version < version_first_4x)
        h.encrypted = h.encryption1 != 0;
    else
        h.encrypted = h.encryption2 != 0 ||
                      (h.encryption1 != 0 && h.encryption1 != encryption1_plain_4x);

    // The descriptors follow the last fixed part, at 120 with the extension and at 88 without.
    // They take two bytes a field, so three fields in a 4.x table put the variable part at 126.
    // parse_fields must run first, because the second call stores names and numbers in the fields
    // it creates.
    const size_t descriptors = h.has_extension() ? extension_end : common_header_end;
    if (auto e = parse_fields(descriptors))
        return e;
    if (auto e = parse_variable_part(descriptors + 2 * size_t(h.field_count)))
        return e;

    /* Flags the original engine sets when a rebuild is due, and write
     * protection: all 0 in the samples; a pack refuses them. */
    struct { size_t off; const char *what; } flags[] = {
        {h_modified1, "modified flag 1 (0x14): the original engine wants a rebuild"},
        {h_modified2, "modified flag 2 (0x2A): the original engine wants a rebuild"},
        {h_index_update, "index update required (0x4F)"},
        {h_write_protect, "write protection (0x38) is on"},
    };
    // A nonzero byte counts as set, whatever its value. The header still parses; the warnings are
    // left for the caller to act on.
    for (const auto &f : flags)
        if (b[f.off])
            h.warnings.push_back(f.what);
    if (h.kind == FileKind::db && h.has_extension()) {
        /* Field IDs: unique, below the next free ID (0x64). */
        const uint16_t next_id = le16(&b[x_next_field_id]);
        // Compares each field with those before it, which is cheap for at most 255 fields. The
        // first bad ID ends the loop, so a table gets one such warning at most. A repeated ID is
        // reported as a repeat even if it is out of range too.
        for (size_t i = 0; i < h.fields.size(); i++) {
            bool dup = false;
            for (size_t j = 0; j < i; j++)
                dup = dup || h.fields[j].number == h.fields[i].number;
            if (dup || h.fields[i].number == 0 || h.fields[i].number >= next_id) {
                h.warnings.push_back("field " + std::to_string(i + 1) + " has the field ID " +
                                     std::to_string(h.fields[i].number) +
                                     (dup ? ", used twice" : ", outside 1..(0x64) - 1"));
                break;
            }
        }
    }
    if (le16(&b[h_blocks_3a]) != h.blocks_file)
        h.warnings.push_back("the word at 0x3A (" + std::to_string(le16(&b[h_blocks_3a])) +
                             ") differs from the blocks in the file (" +
                             std::to_string(h.blocks_file) + ")");
    return std::nullopt;
}

// Reads the type and size pairs, lays the fields out one after another and checks the total
// against the stored record size. `at` is the offset of the first descriptor.
MaybeError HeaderParser::parse_fields(size_t at)
{
    const size_t n = h.field_count;
    if (at + 2 * n > h.header_size)
        return err("header-layout", int64_t(at),
                   "the " + std::to_string(n) + " field descriptors do not fit in the header (" +
                       std::to_string(h.header_size) + " bytes)");
    uint32_t sum = 0;
    h.fields.resize(n);
    for (size_t i = 0; i < n; i++) {
        Field &f = h.fields[i];
        f.type = b[at + 2 * i];
        f.size_byte = b[at + 2 * i + 1];
        // A provisional number, counted from 1. Headers with the extension replace it from their
        // field-number array; the others keep it.
        f.number = uint16_t(i + 1);
        const FieldTypeInfo *t = field_type_info(f.type);
        if (!t)
            return err("field-type", int64_t(at + 2 * i),
                       "field " + std::to_string(i + 1) + " has the unknown type code 0x" +
                           [&] { char s[8]; std::snprintf(s, sizeof s, "%02X", f.type); return std::string(s); }());
        if (f.size_byte < t->min_size || f.size_byte > t->max_size)
            return err("field-size", int64_t(at + 2 * i + 1),
                       "field " + std::to_string(i + 1) + " (" + t->name + ") has size " +
                           std::to_string(f.size_byte) + ", outside " +
                           std::to_string(t->min_size) + ".." + std::to_string(t->max_size));
        // The descriptor's size byte and the width in the record are kept apart. Offsets are
        // running sums of the widths: 4, 10 and 8 give offsets 0, 4 and 14.
        f.size = field_record_size(f.type, f.size_byte);
        f.offset = sum;
        sum += f.size;
    }
    /* .PX/.Y records are the key followed by three index words. */
    const uint32_t expected = kind_is_index_tree(h.kind) ? sum + 6 : sum;
    // The stored size must match exactly, since records are cut by it while fields are found by
    // the summed offsets. A 12-byte key in an index tree needs records of 18 bytes.
    if (h.record_size != expected)
        return err("record-size", h_record_size,
                   "record size " + std::to_string(h.record_size) + " but the fields add up to " +
                       std::to_string(expected));
    if (h.record_size == 0 || h.record_size > h.block_size() - block_header_size)
        return err("record-size", h_record_size,
                   "record size " + std::to_string(h.record_size) + " does not fit a " +
                       std::to_string(h.block_size()) + "-byte block");
    return std::nullopt;
}

// Reads the names behind the descriptors and, with the extension, the field numbers and sort
// order. `end` collects where the known contents stop, for the length comparison at the bottom.
MaybeError HeaderParser::parse_variable_part(size_t at)
{
    const size_t n = h.field_count;
    // The table name sits in an area of fixed width that depends on the version, so what follows
    // it starts W bytes on, however short the name is.
    const size_t W = table_name_width(h.version);
    const size_t limit = h.header_size;
    size_t end = 0;

    /* .PX/.Y: a 4-byte pointer, then the table name; nothing follows. */
    if (kind_is_index_tree(h.kind)) {
        const size_t name_at = at + 4;
        end = name_at + W;
        if (end > limit)
            return err("header-layout", int64_t(at),
                       "the table-name area ends at " + std::to_string(end) +
                           ", past the header size " + std::to_string(limit));
        // Where the string ends is of no use here, because the width of the area sets the next
        // position.
        size_t dummy;
        if (auto e = c_string(name_at, name_at + W, "the table name", &h.table_name, &dummy))
            return e;
    } else {
        /* table-name pointer, n field-name pointers, the name, the field names */
        const size_t name_at = at + 4 + 4 * n;
        if (name_at + W > limit)
            return err("header-layout", int64_t(at),
                       "the table-name area ends at " + std::to_string(name_at + W) +
                           ", past the header size " + std::to_string(limit));
        size_t dummy;
        if (auto e = c_string(name_at, name_at + W, "the table name", &h.table_name, &dummy))
            return e;
        // Field names are packed without padding, and each call moves p past the NUL. From 300,
        // "ID" moves it to 303 and "Name" to 308.
        size_t p = name_at + W;
        for (size_t i = 0; i < n; i++) {
            std::string what = "the name of field " + std::to_string(i + 1);
            if (auto e = c_string(p, limit, what.c_str(), &h.fields[i].name, &p))
                return e;
        }
        end = p;
        if (h.has_extension()) {
            /* Field numbers at 0x58 + (0x66); encrypted tables may keep a
             * crypt area between the names and this array (not
             * confirmed on a file). */
            const size_t numbers = common_header_end + le16(&b[x_field_numbers]);
            // The stored offset counts from 0x58, so a value of 200 means byte 288. A gap after
            // the names is accepted, an overlap is not, and the whole array must lie in the header
            // before it is read.
            if (numbers < end || numbers + 2 * n > limit)
                return err("header-layout", int64_t(x_field_numbers),
                           "the field-number array at " + std::to_string(numbers) +
                               " overlaps the field names (end " + std::to_string(end) +
                               ") or leaves the header");
            for (size_t i = 0; i < n; i++)
                h.fields[i].number = le16(&b[numbers + 2 * i]);
            // The sort-order name starts right behind the array, and in an .XGn file the index
            // name follows it. The order of these calls is the order in the file.
            p = numbers + 2 * n;
            if (auto e = c_string(p, limit, "the sort-order name", &h.sort_name, &p))
                return e;
            if (h.kind == FileKind::xg)
                if (auto e = c_string(p, limit, "the index name", &h.index_name, &p))
                    return e;
            end = p;
        }
    }

    /* How the used length relates to the computed end differs by generation:
     * 3.0 headers are exactly the used length (0x51 = 0); 3.5 headers keep
     * 0x51 a few bytes past the names (5 or 6 seen, meaning unknown); from
     * 4.x on 0x51 is exactly the computed end. */
    /* These lengths locate nothing (block 1 starts at the header size), so a
     * departure is unusual, not damage. */
    if (h.version == 3) {
        if (h.header_size != end)
            h.warnings.push_back("a 3.0 header is normally exactly " + std::to_string(end) +
                                 " bytes long, but its size is " +
                                 std::to_string(h.header_size));
    } else if (h.version < version_first_4x) {
        // Zero passes as "not given". With names ending at 300 in a 2048-byte header, 305 passes,
        // while 299 and 2049 give a warning.
        if (h.used_length != 0 && (h.used_length < end || h.used_length > limit))
            h.warnings.push_back("the used header length " + std::to_string(h.used_length) +
                                 " lies outside " + std::to_string(end) + ".." +
                                 std::to_string(limit));
    } else if (h.used_length != end) {
        h.warnings.push_back("the used header length at 0x51 is " +
                             std::to_string(h.used_length) + " but the header's fields end at " +
                             std::to_string(end));
    }
    return std::nullopt;
}

} // namespace

MaybeError parse_header(std::span<const uint8_t> bytes, uint64_t file_size, FileKind kind,
                        const std::string &file, Header *out)
{
    *out = Header{};
    // The kind must be set before parsing, because the type check and has_extension read it. The
    // reset above clears warnings of an earlier use, as the parser only appends. On an error *out
    // is left partly filled.
    out->kind = kind;
    HeaderParser p{bytes, file_size, file, *out};
    return p.parse();
}

} // namespace paradox
