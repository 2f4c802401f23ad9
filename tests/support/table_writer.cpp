/*
 * The test writer: table families from a TableSpec (see table_writer.h).  Test
 * helpers may write files with std::fstream; the products never link this.
 */
#include "tests/support/table_writer.h"
#include "os/file.h"
#include "tests/support/files.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

#include "paradox/codepage.h"

namespace paradox::testing {

using namespace fmt;

namespace {

// Reports bad specs and file errors alike as std::runtime_error. Because it is marked noreturn, a
// non-void function such as make_temp_dir may end with a call to it and need no return statement.
[[noreturn]] void fail(const std::string &what) { throw std::runtime_error("test writer: " + what); }

// Keeps two sizes apart: size_byte is what the spec gives and what goes into the header's field
// list, while size is the number of bytes the field takes in a record. Offsets and record sizes
// must be added up from size; encode_bcd is the one encoder that is handed size_byte.
struct Desc {
    uint8_t type, size_byte;
    uint16_t size;
};

// The type is checked before field_record_size is asked for a size, so an unknown type ends in a
// clear message.
Desc desc_of(const FieldSpec &f)
{
    if (!field_type_info(f.type))
        fail("unknown field type " + std::to_string(f.type));
    return {f.type, f.size, field_record_size(f.type, f.size)};
}

/* ---- headers ------------------------------------------------------------ */

struct HeaderDesc {
    bool tree = false;                  /* .PX/.Y layout */
    uint8_t version = 12, file_type = 0, block_kib = 2;
    uint16_t record_size = 0;
    std::vector<Desc> fields;
    std::vector<std::string> names;     /* data files */
    // Runs parallel to fields; build_header reads numbers[i] for each field when it writes the 4.x
    // layout, so it must be at least as long.
    std::vector<uint16_t> numbers;      /* data files, 4.x+ */
    uint16_t key_fields = 0;
    std::string table_name, sort_name, index_name;
    // Makes build_header add index_name after the sort-order name. Without it index_name is
    // ignored.
    bool xg = false;
    uint16_t code_page = 0;
    uint8_t sort_order = 0;
    uint32_t records = 0;
    // Block numbers count from 1, so 0 means no block: an empty chain or an empty free list.
    uint16_t blocks_used = 0, blocks_file = 0, first = 0, last = 0, free_head = 0, root = 0;
    uint8_t levels = 0, index_column = 0;
    // Changes header words only. The blocks written after the header stay in plain form.
    bool encrypted = false;
    uint32_t auto_increment = 0;
};

constexpr uint32_t encryption_value = 0x0A25E09Au;  /* any nonzero value */

// Lays out the variable part first (field list, names, numbers) in an oversized zeroed buffer,
// which tells how long the header must be, and then cuts it to size and fills in the fixed words.
// Strings are copied without a terminator, since the zeroed buffer already supplies it.
std::vector<uint8_t> build_header(const HeaderDesc &d)
{
    // Only data-style files (.DB and .X) of 4.x and later have the extended header, which moves
    // the field list from common_header_end to extension_end. Tree files keep the short layout in
    // any version.
    const bool ext = !d.tree && d.version >= version_first_4x;
    const size_t n = d.fields.size();
    const size_t W = table_name_width(d.version);
    std::vector<uint8_t> v(8192, 0);
    size_t p = ext ? extension_end : common_header_end;
    for (size_t i = 0; i < n; i++) {
        v[p++] = d.fields[i].type;
        v[p++] = d.fields[i].size_byte;
    }
    // The pointer words hold made-up addresses. They matter for the space they take: one for the
    // table name and, in data files, one more per field, 4 bytes each.
    put_le32(&v[p], 0x12340000u);       /* table-name pointer: a memory value */
    p += 4;
    if (!d.tree) {
        for (size_t i = 0; i < n; i++, p += 4)
            put_le32(&v[p], 0x12350000u + uint32_t(i) * 16);
    }
    // A name of exactly W bytes is refused too, because the fixed-width slot must keep at least
    // one zero byte as terminator.
    if (d.table_name.size() >= W)
        fail("table name too long");
    std::memcpy(&v[p], d.table_name.data(), d.table_name.size());
    p += W;
    // A tree file's content ends here. Data files go on to names and numbers and move this mark
    // forward.
    size_t used = p;
    if (!d.tree) {
        for (const std::string &name : d.names) {
            std::memcpy(&v[p], name.data(), name.size());
            p += name.size() + 1;
        }
        used = p;
        if (ext) {
            // The offset must be taken before the loop moves p. It points at the first field
            // number and is counted from common_header_end, not from the start of the file.
            put_le16(&v[x_field_numbers], uint16_t(p - common_header_end));
            for (size_t i = 0; i < n; i++, p += 2)
                put_le16(&v[p], d.numbers[i]);
            std::memcpy(&v[p], d.sort_name.data(), d.sort_name.size());
            p += d.sort_name.size() + 1;
            if (d.xg) {
                std::memcpy(&v[p], d.index_name.data(), d.index_name.size());
                p += d.index_name.size() + 1;
            }
            used = p;
        }
    }
    size_t header_size;
    // Version 3 headers are exactly as long as their content. Later ones are rounded up to 2048 or
    // 4096 bytes, so 2048 bytes of content still fit the small size and 2049 take the large one.
    if (d.version == 3)
        header_size = used;
    else
        header_size = used <= 2048 ? 2048 : 4096;
    if (used > header_size)
        fail("header content too long");
    // Cuts off the unused tail of the work buffer. The length check above ensures that nothing
    // written so far is lost.
    v.resize(header_size);

    put_le16(&v[h_record_size], d.record_size);
    put_le16(&v[h_header_size], uint16_t(header_size));
    v[h_file_type] = d.file_type;
    v[h_block_kib] = d.block_kib;
    put_le32(&v[h_records], d.records);
    put_le16(&v[h_blocks_used], d.blocks_used);
    put_le16(&v[h_blocks_file], d.blocks_file);
    put_le16(&v[h_first_block], d.first);
    put_le16(&v[h_last_block], d.last);
    v[h_index_column] = d.index_column;
    put_le16(&v[h_root_block], d.root);
    v[h_levels] = d.levels;
    put_le16(&v[h_fields], uint16_t(n));
    put_le16(&v[h_key_fields], d.key_fields);
    // The place of the encryption mark depends on the layout. Older data files carry the nonzero
    // value right here; 4.x data files always hold a fixed constant here and put the value in the
    // extension's second word below. Tree files get 0.
    if (d.version < version_first_4x || d.tree)
        put_le32(&v[h_encryption1], d.encrypted && !d.tree ? encryption_value : 0);
    else
        put_le32(&v[h_encryption1], encryption1_plain_4x);
    v[h_sort_order] = d.sort_order;
    v[h_version] = d.version;
    put_le16(&v[h_blocks_3a], d.blocks_file);
    put_le16(&v[h_word_3e], d.encrypted ? 0 : 0x0F1F);
    if (d.encrypted) {
        put_le32(&v[h_crypt_info1], 0x00560000u);
        put_le32(&v[h_crypt_info2], 0x00560000u + uint32_t(n));
    }
    put_le32(&v[h_auto_increment], d.auto_increment);
    put_le16(&v[h_free_head], d.free_head);
    /* 0x51: 0 in 3.0; in 3.5 a few bytes past the names (6 seen); else the end. */
    if (d.version == 4 && !d.tree)
        put_le16(&v[h_used_length], uint16_t(used + 6));
    else if (d.version > 3)
        put_le16(&v[h_used_length], uint16_t(used));
    if (ext) {
        v[0x56] = 0x20;
        put_le16(&v[x_version_58], uint16_t(0x100 + d.version));
        put_le16(&v[x_version_5a], uint16_t(0x100 + d.version));
        put_le32(&v[x_encryption2], d.encrypted ? encryption_value : 0);
        put_le32(&v[x_update_stamp], 0x5F000000u);
        put_le16(&v[x_next_field_id], uint16_t(n + 1));
        put_le16(&v[x_code_page], d.code_page);
        put_le16(&v[0x6C], 0x0101);
    }
    return v;
}

/* ---- values ------------------------------------------------------------- */

int64_t parse_int(const std::string &s)
{
    char *end = nullptr;
    long long v = std::strtoll(s.c_str(), &end, 10);
    if (!end || *end)
        fail("not an integer: " + s);
    return v;
}

int64_t parse_date(const std::string &s)
{
    int y, m, d;
    if (std::sscanf(s.c_str(), "%d-%d-%d", &y, &m, &d) != 3)
        fail("not a date: " + s);
    return day_number_from_civil(y, unsigned(m), unsigned(d));
}

// Gives milliseconds since midnight; the part after the dot may be missing. "12:30:05.250" becomes
// ((12*60+30)*60+5)*1000+250 = 45005250. The digits after the dot are taken as a whole number of
// milliseconds, so they should be written with three places.
int64_t parse_time(const std::string &s)
{
    int h, m, sec, ms = 0;
    if (std::sscanf(s.c_str(), "%d:%d:%d.%d", &h, &m, &sec, &ms) < 3)
        fail("not a time: " + s);
    return ((int64_t(h) * 60 + m) * 60 + sec) * 1000 + ms;
}

/* ---- the blob file ------------------------------------------------------ */

struct BlobStore {
    // Grows only at the end, so offsets already handed out in blob pointers stay valid. Sizes
    // differ from block to block, which is why offset_of has to add them up.
    std::vector<std::vector<uint8_t>> blocks;   /* each a multiple of 4096, header first */
    size_t open_sub = 0;                        /* index of the current type-3 block, 0 = none */
    // Slot number and byte offset for the next small blob. Both mean something only while open_sub
    // is not 0.
    unsigned next_slot = 0;
    uint32_t next_data = 0;
    bool free_block = false;
    // One value for the whole store: it is written next to each blob's data and repeated in its
    // pointer, so the two agree.
    uint16_t modification = 1;

    // The header must be block 0. This puts the first blob at offset 4096 and lets open_sub use 0
    // for "no open block".
    BlobStore()
    {
        std::vector<uint8_t> h(mb_unit, 0);
        h[mb_type] = mb_header;
        put_le16(&h[mb_units], 1);
        put_le16(&h[3], 1);
        static const uint8_t unknown[] = {0x82, 0x73, 0x02, 0x00, 0x29, 0x00};
        std::memcpy(&h[5], unknown, sizeof unknown);
        put_le16(&h[0x0B], 0x1000);
        put_le16(&h[0x0D], 0x1000);
        h[0x10] = 0x10;
        put_le16(&h[0x11], 0x0040);
        put_le16(&h[0x13], 0x0800);
        put_le16(&h[0x29], 0x02A1);
        blocks.push_back(h);
    }
    uint64_t offset_of(size_t block) const
    {
        uint64_t off = 0;
        for (size_t i = 0; i < block; i++)
            off += blocks[i].size();
        return off;
    }
    // Runs after each blob is added but acts once, when the file holds the header and one blob
    // block, so the free block sits between used blocks if more blobs follow. Clearing open_sub
    // makes the next small blob open a new block behind it instead of filling the earlier one.
    void maybe_free_block()
    {
        if (free_block && blocks.size() == 2) {
            std::vector<uint8_t> f(mb_unit, 0xEE);
            f[mb_type] = mb_free;
            put_le16(&f[mb_units], 1);
            blocks.push_back(f);
            open_sub = 0;
        }
    }
    BlobPointer add_single(const std::string &data)
    {
        // Counts the block's own header together with the data and rounds up to whole units, so a
        // blob of 5000 bytes takes two units, or 8192 bytes.
        const size_t units = (mb_single_data + data.size() + mb_unit - 1) / mb_unit;
        std::vector<uint8_t> b(units * mb_unit, 0);
        b[mb_type] = mb_single;
        put_le16(&b[mb_units], uint16_t(units));
        put_le32(&b[mb_single_length], uint32_t(data.size()));
        put_le16(&b[mb_single_modification], modification);
        std::memcpy(&b[mb_single_data], data.data(), data.size());
        // Taken before the push, when the sum of the existing blocks is exactly where the new one
        // will start.
        const uint64_t off = offset_of(blocks.size());
        blocks.push_back(std::move(b));
        maybe_free_block();
        // Blocks start at multiples of 4096, so the low byte of the offset is free to carry a slot
        // number. 0xFF there marks a blob with a block of its own: the first block after the
        // header gives 0x1000 | 0xFF = 0x10FF.
        return {uint32_t(off) | 0xFF, uint32_t(data.size()), modification};
    }
    // Packs small blobs into a shared block of 16-byte chunks. A slot entry holds the start chunk,
    // the number of chunks, the modification number and the bytes used in the last chunk.
    BlobPointer add_slot(const std::string &data)
    {
        const uint32_t chunks = uint32_t((data.size() + mb_chunk - 1) / mb_chunk);
        if (chunks == 0 || chunks > 255)
            fail("a slot blob must be 1..4080 bytes");
        // A new block is started when none is open or when the data would run past the end of the
        // current one. The space left in the old block is not used again.
        if (open_sub == 0 || next_data + chunks * mb_chunk > mb_unit) {
            std::vector<uint8_t> b(mb_unit, 0);
            b[mb_type] = mb_suballocated;
            put_le16(&b[mb_units], 1);
            open_sub = blocks.size();
            blocks.push_back(b);
            next_slot = mb_slot_count - 1;      /* slots are taken from 63 down */
            next_data = mb_first_data_offset;
        }
        std::vector<uint8_t> &b = blocks[open_sub];
        uint8_t *slot = &b[mb_slots + next_slot * mb_slot_size];
        slot[0] = uint8_t(next_data / mb_chunk);
        slot[1] = uint8_t(chunks);
        put_le16(&slot[2], modification);
        // Bytes used in the last chunk, from 1 to 16. A blob of 20 bytes takes 2 chunks and stores
        // 20 - 16 = 4; one of 32 bytes also takes 2 and stores 16.
        slot[4] = uint8_t(data.size() - (chunks - 1) * mb_chunk);
        std::memcpy(&b[next_data], data.data(), data.size());
        next_data += chunks * mb_chunk;
        const unsigned index = next_slot;
        // Offset and slot index have to be saved before the lines below change open_sub and
        // next_slot. The first blob of the first block gets location 0x1000 | 63 = 0x103F.
        const uint64_t off = offset_of(open_sub);
        // Slot 0 is the last one, so the block is closed even if it has chunks left. Counting down
        // further would wrap the unsigned number.
        if (next_slot == 0)
            open_sub = 0;
        else
            next_slot--;
        maybe_free_block();
        return {uint32_t(off) | index, uint32_t(data.size()), modification};
    }
    // Fills in the free-space table inside block 0 and then joins the blocks. Call it after the
    // last blob has been added, since the free counts are worked out from the slots as they stand
    // now.
    std::vector<uint8_t> bytes()
    {
        /* The header's free-space table: kind 2 = a suballocated block and its
         * free 16-byte chunks, kind 3 = a free block and its length. */
        size_t e = mb_free_table;
        uint64_t off = 0;
        for (const auto &b : blocks) {
            // Each entry takes 6 bytes of the header block. Once that is full, further blocks are
            // left out of the table but are still written to the file.
            if ((b[0] == mb_suballocated || b[0] == mb_free) && e + 6 <= mb_unit) {
                uint8_t *t = &blocks[0][e];
                t[0] = b[0] == mb_suballocated ? 2 : 3;
                // Only the upper three bytes of the offset are stored. Nothing is lost, because
                // blocks start at multiples of 4096 and the low byte is zero: offset 0x1000 is
                // kept as 10 00 00.
                t[1] = uint8_t(off >> 8);
                t[2] = uint8_t(off >> 16);
                t[3] = uint8_t(off >> 24);
                if (b[0] == mb_suballocated) {
                    unsigned used = 0;
                    for (unsigned s = 0; s < mb_slot_count; s++)
                        used += b[mb_slots + s * mb_slot_size + 1];
                    // A block has 256 chunks, of which 21 hold its header and slot entries. With 2
                    // chunks in use, 256 - 21 - 2 = 233 are free.
                    put_le16(&t[4], uint16_t(256 - 21 - used));
                } else {
                    put_le16(&t[4], le16(&b[mb_units]));
                }
                e += 6;
            }
            off += b.size();
        }
        std::vector<uint8_t> out;
        for (const auto &b : blocks)
            out.insert(out.end(), b.begin(), b.end());
        return out;
    }
};

/* ---- records ------------------------------------------------------------ */

struct Encoder {
    // Held by reference, so the spec must outlive the encoder.
    const TableSpec &spec;
    std::vector<Desc> descs;
    uint32_t record_size = 0;
    // Must be set before a table with blob fields is encoded. While it is null, only blobs that
    // fit wholly in their leader are accepted.
    BlobStore *blobs = nullptr;

    // Works out the field sizes once. The record size is their plain sum, as fields follow each
    // other without padding.
    explicit Encoder(const TableSpec &s) : spec(s)
    {
        for (const FieldSpec &f : s.fields) {
            descs.push_back(desc_of(f));
            record_size += descs.back().size;
        }
    }

    // Turns the text of one value into its stored bytes. The field is cleared first and an empty
    // text stops there, so a blank value is all zero bytes whatever the type, and a text shorter
    // than its field is padded with zeros.
    void field(size_t i, const std::string &v, uint8_t *out)
    {
        const Desc &d = descs[i];
        std::memset(out, 0, d.size);
        if (v.empty())
            return;
        switch (d.type) {
        case ft_alpha: {
            std::string bytes;
            // If the text can't be converted to the code page, its bytes are stored as they are.
            // This lets a spec put bytes into a field that aren't valid UTF-8.
            if (!from_utf8(spec.version >= version_first_4x ? spec.code_page : default_code_page,
                           v, &bytes))
                bytes = v;
            // The length is tested after conversion, because one character may take several bytes
            // in UTF-8 and fewer in the code page.
            if (bytes.size() > d.size)
                fail("text longer than its field: " + v);
            std::memcpy(out, bytes.data(), bytes.size());
            return;
        }
        case ft_short: encode_int(parse_int(v), out, 2); return;
        case ft_long:
        case ft_autoinc: encode_int(parse_int(v), out, 4); return;
        case ft_date: encode_int(parse_date(v), out, 4); return;
        case ft_time: encode_int(parse_time(v), out, 4); return;
        case ft_number:
        case ft_money: encode_double(std::strtod(v.c_str(), nullptr), out); return;
        case ft_timestamp: {
            const size_t t = v.find('T');
            if (t == std::string::npos)
                fail("not a timestamp: " + v);
            // A timestamp is the day number times the 86400000 milliseconds of a day, plus the
            // time of day, stored as a double.
            const double ms = double(parse_date(v.substr(0, t))) * 86400000.0 +
                              double(parse_time(v.substr(t + 1)));
            encode_double(ms, out);
            return;
        }
        case ft_logical:
            // Any text other than exactly "true" is stored as false. The blank value has already
            // returned above.
            out[0] = v == "true" ? logical_true : logical_false;
            return;
        case ft_bcd:
            if (!encode_bcd(v, d.size_byte, out))
                fail("not a BCD value: " + v);
            return;
        case ft_bytes:
            // Reads the text as pairs of hex digits: "4A1F" gives the bytes 4A 1F. A text that is
            // too short leaves zeros at the end, and digits beyond the field size are dropped
            // without an error.
            for (size_t k = 0; k + 1 < v.size() + 1 && k / 2 < d.size; k += 2)
                out[k / 2] = uint8_t(std::strtoul(v.substr(k, 2).c_str(), nullptr, 16));
            return;
        default:
            blob(d, v, out);
            return;
        }
    }

    // Stores the field as a leader followed by a pointer made of location, length and modification
    // number. An empty blob never gets here; field leaves its leader and pointer zero.
    void blob(const Desc &d, const std::string &v, uint8_t *out)
    {
        const size_t leader = d.size - blob_pointer_size;
        BlobKind kind = spec.blob_kind;
        // The automatic choice goes by length. With a 10-byte leader, 10 bytes stay in the record,
        // 11 to 2047 go to a shared block, and 2048 or more get a block of their own. Any other
        // kind in the spec is taken as given.
        if (kind == BlobKind::automatic)
            kind = v.size() <= leader ? BlobKind::in_leader
                   : v.size() < 2048  ? BlobKind::slot
                                      : BlobKind::single;
        BlobPointer p{};
        if (kind == BlobKind::in_leader) {
            if (v.size() > leader)
                fail("blob longer than its leader");
            // Location 0 says that there is nothing to fetch from the blob file. The length is
            // still stored, so the reader knows how much of the leader counts.
            p = {0, uint32_t(v.size()), 0};
        } else {
            if (!blobs)
                fail("blob without a blob file");
            p = kind == BlobKind::slot ? blobs->add_slot(v) : blobs->add_single(v);
        }
        /* The leader repeats the first bytes of the blob. */
        std::memcpy(out, v.data(), std::min(leader, v.size()));
        put_le32(out + leader, p.location);
        put_le32(out + leader + 4, p.length);
        put_le16(out + leader + 8, p.modification);
    }

    // Encodes the fields in order at running offsets. With blob fields, each call also adds data
    // to the blob store, so encoding the same record twice stores its blobs twice.
    std::vector<uint8_t> record(const std::vector<std::string> &values)
    {
        if (values.size() != descs.size())
            fail("a record with " + std::to_string(values.size()) + " values for " +
                 std::to_string(descs.size()) + " fields");
        std::vector<uint8_t> r(record_size);
        size_t off = 0;
        for (size_t i = 0; i < descs.size(); i++) {
            field(i, values[i], &r[off]);
            off += descs[i].size;
        }
        return r;
    }
};

/* ---- blocks ------------------------------------------------------------- */

void write_block_header(uint8_t *b, uint16_t next, uint16_t prev, uint32_t count, uint32_t rs)
{
    put_le16(b + block_next, next);
    put_le16(b + block_prev, prev);
    put_le16(b + block_last_offset, uint16_t(count ? int16_t((count - 1) * rs) : -int16_t(rs)));
}

// One index entry: the key of the first record in a block, that block's number and its record
// count. In higher levels the count is the sum over the child's entries.
struct Entry {
    std::vector<uint8_t> key;
    uint16_t block;
    uint32_t count;
};

struct IndexFile {
    std::vector<std::vector<uint8_t>> blocks;   /* in block-number order */
    uint16_t root = 1;
    uint8_t levels = 0;
    uint32_t entries = 0;
};

/* An index over the target's chain blocks: level 1 one entry per block;
 * parents one entry per child, until one block remains.  The root is block
 * 1, each lower level follows in key order, all on one chain. */
IndexFile build_index(const std::vector<Entry> &level1, uint32_t key_len, uint32_t bs,
                      uint32_t fill, bool keep_empty_block)
{
    IndexFile ix;
    // An entry is the key plus three 16-bit words: block number, record count and a zero. That is
    // the 6 that callers also add for the header's record size.
    const uint32_t e = key_len + 6;
    const uint32_t cap = (bs - block_header_size) / e;
    auto entry_bytes = [&](const Entry &en, uint8_t *out) {
        std::memcpy(out, en.key.data(), key_len);
        encode_index_word(en.block, out + key_len);
        encode_index_word(uint16_t(en.count), out + key_len + 2);
        encode_index_word(0, out + key_len + 4);
    };
    if (level1.empty()) {
        // Tells an empty table that has a block from one that has none: the first gets one empty
        // index block, the second a bare header. Both report 0 levels.
        if (keep_empty_block) {
            std::vector<uint8_t> b(bs, 0);
            write_block_header(b.data(), 0, 0, 0, e);
            ix.blocks.push_back(b);
        }
        return ix;
    }
    // Without a given fill, a single block may be packed full, but as soon as more are needed each
    // takes one entry less than it could hold. With room for 10, 10 entries make one block and 25
    // are split into 9, 9 and 7.
    const uint32_t per = fill ? fill : (level1.size() <= cap ? cap : cap - 1);
    if (per < 1 || per > cap)
        fail("index fill outside 1..capacity");
    /* levels[0] = level 1: groups of entries, each group one block */
    std::vector<std::vector<std::vector<Entry>>> levels;
    std::vector<Entry> cur = level1;
    for (;;) {
        std::vector<std::vector<Entry>> groups;
        for (size_t i = 0; i < cur.size(); i += per)
            groups.emplace_back(cur.begin() + i, cur.begin() + std::min(cur.size(), i + per));
        levels.push_back(groups);
        if (groups.size() == 1)
            break;
        std::vector<Entry> up;
        for (const auto &g : groups) {
            uint32_t sum = 0;
            for (const Entry &en : g)
                sum += en.count;
            // The parent entry repeats the first key of its child. The child's number isn't known
            // yet, because numbers are given from the root down and this loop works from the
            // bottom up.
            up.push_back({g.front().key, 0, sum});   /* block number set below */
        }
        cur = up;
    }
    /* Number the blocks: root first, then each lower level. */
    std::vector<std::vector<uint16_t>> numbers(levels.size());
    uint16_t next = 1;
    // Goes from the top level to the bottom, so the root gets block 1. For 25 entries in groups of
    // 9, 9 and 7, the root is block 1 and the level below gets 2, 3 and 4.
    for (size_t L = levels.size(); L-- > 0;)
        for (size_t g = 0; g < levels[L].size(); g++)
            numbers[L].push_back(next++);
    // Parent entries were made in the same order as the child groups, so a running counter is
    // enough to match them. It stops above levels[0], whose entries must keep the numbers of the
    // data blocks.
    for (size_t L = levels.size(); L-- > 1;) {
        size_t child = 0;
        for (auto &g : levels[L])
            for (Entry &en : g)
                en.block = numbers[L - 1][child++];
    }
    ix.levels = uint8_t(levels.size());
    ix.root = 1;
    ix.blocks.assign(next - 1, std::vector<uint8_t>(bs, 0));
    for (size_t L = 0; L < levels.size(); L++) {
        for (size_t g = 0; g < levels[L].size(); g++) {
            const uint16_t n = numbers[L][g];
            std::vector<uint8_t> &b = ix.blocks[n - 1];
            const auto &entries = levels[L][g];
            // The chain simply follows the block numbers, running from the root through each lower
            // level. The last block gets next 0 and the root gets previous 0.
            write_block_header(b.data(), n + 1 < next ? uint16_t(n + 1) : 0, uint16_t(n - 1),
                               uint32_t(entries.size()), e);
            for (size_t i = 0; i < entries.size(); i++)
                entry_bytes(entries[i], &b[block_header_size + i * e]);
            // Counts the entries of all levels, as the header's record count needs. 25 entries
            // under a root of 3 give 28.
            ix.entries += uint32_t(entries.size());
        }
    }
    return ix;
}

void write_all(const std::string &path, const std::vector<uint8_t> &header,
               const std::vector<std::vector<uint8_t>> &blocks)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f)
        fail("cannot create " + path);
    f.write(reinterpret_cast<const char *>(header.data()), std::streamsize(header.size()));
    for (const auto &b : blocks)
        f.write(reinterpret_cast<const char *>(b.data()), std::streamsize(b.size()));
    if (!f)
        fail("cannot write " + path);
}

} // namespace

// Gives the bytes of one record without making files. Blobs go to a store that is thrown away on
// return, so their pointers are those of a fresh, empty blob file.
std::vector<uint8_t> encode_record(const TableSpec &spec, const std::vector<std::string> &values)
{
    Encoder enc(spec);
    BlobStore store;
    enc.blobs = &store;
    return enc.record(values);
}

Written write_table(const std::string &dir, const TableSpec &spec)
{
    Written w;
    Encoder enc(spec);
    BlobStore store;
    store.free_block = spec.mb_free_block;
    bool blob_fields = false;
    for (const FieldSpec &f : spec.fields)
        blob_fields = blob_fields || is_blob_type(f.type);
    if (blob_fields)
        enc.blobs = &store;
    const uint32_t rs = enc.record_size;
    const uint32_t bs = uint32_t(spec.block_kib) * 1024;
    if (rs == 0 || rs > bs - block_header_size)
        fail("record size does not fit the block");
    const uint32_t cap = (bs - uint32_t(block_header_size)) / rs;
    // Byte length of the leading key fields, 0 for an unkeyed table. The key always sits at the
    // start of the record, so this is also the length to compare.
    const uint32_t key_len = [&] {
        uint32_t k = 0;
        for (size_t i = 0; i < spec.key_fields; i++)
            k += enc.descs[i].size;
        return k;
    }();

    /* Records, encoded; keyed ones sorted by their key bytes. */
    std::vector<std::vector<uint8_t>> recs;
    const bool generated = spec.records.empty() && spec.generated_records > 0;
    const uint64_t R = generated ? spec.generated_records : spec.records.size();
    if (!generated) {
        for (const auto &r : spec.records)
            recs.push_back(enc.record(r));
        // Compares encoded bytes, so it relies on the encoders giving bytes that sort like the
        // values. The spec's sort_order goes into headers only and has no effect here. Records
        // with equal keys keep the order of the spec.
        if (spec.key_fields)
            std::stable_sort(recs.begin(), recs.end(), [&](const auto &a, const auto &b) {
                return std::memcmp(a.data(), b.data(), key_len) < 0;
            });
    }
    std::vector<std::string> values;
    // Generated records are made only when their block is written, so large tables need not fit in
    // memory. They aren't sorted, so the generator of a keyed table must deliver rising keys
    // itself.
    auto record_at = [&](uint64_t i) -> std::vector<uint8_t> {
        if (!generated)
            return recs[size_t(i)];
        values.assign(spec.fields.size(), "");
        spec.generate(i, values);
        return enc.record(values);
    };

    /* Chain blocks and their counts. */
    std::vector<uint32_t> counts = spec.block_counts;
    if (counts.empty()) {
        const uint32_t per = spec.fill ? spec.fill : cap;
        if (per > cap)
            fail("fill larger than the block capacity");
        // Fills blocks in turn and leaves the rest to the last: 25 records at 10 a block give 10,
        // 10 and 5.
        for (uint64_t left = R; left > 0;) {
            const uint32_t c = uint32_t(std::min<uint64_t>(left, per));
            counts.push_back(c);
            left -= c;
        }
        if (R == 0 && spec.empty_block1)
            counts.push_back(0);
    }
    uint64_t sum = 0;
    for (uint32_t c : counts)
        sum += c;
    if (sum != R)
        fail("block counts do not add up to the records");
    // Element k is the file block that holds position k of the chain. {2, 1} puts the first
    // records into block 2 and the following ones into block 1; left empty, chain order equals
    // file order.
    std::vector<uint16_t> chain = spec.chain;
    if (chain.empty())
        for (size_t k = 0; k < counts.size(); k++)
            chain.push_back(uint16_t(k + 1));
    if (chain.size() != counts.size())
        fail("chain and block counts differ in length");
    const size_t N = chain.size() + spec.free_blocks.size();
    if (N > max_blocks)
        fail("too many blocks");
    // Index 0 is unused, as block numbers start at 1. Free positions are stored as -2 - j to keep
    // them apart from -1, "not assigned": j = 3 is kept as -5. The checks below refuse duplicates,
    // and there are exactly N numbers, so each block from 1 to N ends up with a role.
    std::vector<int> role(N + 1, -1);     /* >= 0 chain position, -2 - j free position j */
    for (size_t k = 0; k < chain.size(); k++) {
        if (chain[k] < 1 || chain[k] > N || role[chain[k]] != -1)
            fail("chain block numbers are not a permutation");
        role[chain[k]] = int(k);
    }
    for (size_t j = 0; j < spec.free_blocks.size(); j++) {
        const uint16_t n = spec.free_blocks[j];
        if (n < 1 || n > N || role[n] != -1)
            fail("free block numbers collide");
        role[n] = -2 - int(j);
    }
    // Index of the first record of each chain position: counts 10, 10, 5 give 0, 10, 20, 25.
    // Blocks can then be written in file order and still fetch the right records.
    std::vector<uint64_t> start(counts.size() + 1, 0);
    for (size_t k = 0; k < counts.size(); k++)
        start[k + 1] = start[k] + counts[k];

    /* The .DB, streamed block by block. */
    HeaderDesc hd;
    hd.version = spec.version;
    hd.file_type = spec.key_fields ? type_db_keyed : type_db_unkeyed;
    hd.block_kib = spec.block_kib;
    hd.record_size = uint16_t(rs);
    hd.fields = enc.descs;
    for (size_t i = 0; i < spec.fields.size(); i++) {
        std::string name;
        // Names that can't be converted to the code page are stored as given, just like text
        // values.
        if (!from_utf8(spec.version >= version_first_4x ? spec.code_page : default_code_page,
                       spec.fields[i].name, &name))
            name = spec.fields[i].name;
        hd.names.push_back(name);
        hd.numbers.push_back(uint16_t(i + 1));
    }
    hd.key_fields = spec.key_fields;
    // The name inside the header is in upper case, while the file itself keeps the case of
    // spec.name.
    hd.table_name = os::upper_ascii(spec.name) + ".DB";
    hd.sort_name = spec.sort_name;
    hd.code_page = spec.code_page;
    hd.sort_order = spec.sort_order;
    hd.records = uint32_t(R);
    hd.blocks_used = uint16_t(chain.size());
    hd.blocks_file = uint16_t(N);
    hd.first = chain.empty() ? 0 : chain.front();
    hd.last = chain.empty() ? 0 : chain.back();
    hd.free_head = spec.free_blocks.empty() ? 0 : spec.free_blocks.front();
    hd.encrypted = spec.encrypted;
    hd.auto_increment = spec.auto_increment;
    const std::vector<uint8_t> header = build_header(hd);

    w.db = dir + "/" + spec.name + ".DB";
    w.header_size = uint16_t(header.size());
    w.block_size = bs;
    w.blocks = uint16_t(N);
    // Indexed by chain position and not by file block, so the keys come out in order even when the
    // chain jumps about. Positions of empty blocks keep a count of 0.
    std::vector<Entry> level1(counts.size());   /* in chain order */
    std::vector<std::vector<std::vector<uint8_t>>> xrows(spec.secondary.size());
    {
        std::ofstream f(w.db, std::ios::binary | std::ios::trunc);
        if (!f)
            fail("cannot create " + w.db);
        f.write(reinterpret_cast<const char *>(header.data()), std::streamsize(header.size()));
        std::vector<uint8_t> b(bs);
        // The fixed seed makes the garbage in slack space and free blocks the same on each run, so
        // tests can be repeated.
        std::mt19937 rng(7);
        // Goes through the blocks in file order. With a custom chain the generator is therefore
        // not called with rising indexes, and must work from the index alone.
        for (size_t n = 1; n <= N; n++) {
            std::fill(b.begin(), b.end(), 0);
            if (role[n] >= 0) {
                const size_t k = size_t(role[n]);
                write_block_header(b.data(), k + 1 < chain.size() ? chain[k + 1] : 0,
                                   k > 0 ? chain[k - 1] : 0, counts[k], rs);
                for (uint32_t i = 0; i < counts[k]; i++) {
                    std::vector<uint8_t> r = record_at(start[k] + i);
                    std::memcpy(&b[block_header_size + size_t(i) * rs], r.data(), rs);
                    // The index entry of a block is the key of its first record, together with the
                    // block's number in the file and its record count.
                    if (i == 0 && spec.key_fields)
                        level1[k] = {std::vector<uint8_t>(r.begin(), r.begin() + key_len),
                                     uint16_t(n), counts[k]};
                    /* Secondary-index rows of this record. */
                    for (size_t s = 0; s < spec.secondary.size(); s++) {
                        const SecondarySpec &ss = spec.secondary[s];
                        std::vector<uint8_t> row;
                        for (uint16_t col : ss.columns) {
                            if (col < 1 || col > enc.descs.size())
                                fail("secondary column out of range");
                            size_t off = 0;
                            for (size_t c = 0; c + 1 < col; c++)
                                off += enc.descs[c].size;
                            row.insert(row.end(), r.begin() + off,
                                       r.begin() + off + enc.descs[col - 1].size);
                        }
                        uint8_t word[4];
                        // A maintained index finds the record by its primary key plus a block
                        // number. A plain one stores the record number from 1, the block number
                        // and the position in the block from 0: with start 10 and i = 2 the record
                        // number is 13.
                        if (ss.maintained) {
                            row.insert(row.end(), r.begin(), r.begin() + key_len);
                            encode_int(int64_t(n), word, 2);
                            row.insert(row.end(), word, word + 2);
                        } else {
                            encode_int(int64_t(start[k] + i + 1), word, 4);
                            row.insert(row.end(), word, word + 4);
                            encode_int(int64_t(n), word, 2);
                            row.insert(row.end(), word, word + 2);
                            encode_int(int64_t(i), word, 2);
                            row.insert(row.end(), word, word + 2);
                        }
                        xrows[s].push_back(std::move(row));
                    }
                }
                // Fills the space behind the last record, so a reader that trusts leftover bytes
                // instead of the block header shows up in tests.
                if (spec.slack_garbage)
                    for (size_t i = block_header_size + size_t(counts[k]) * rs; i < bs; i++)
                        b[i] = uint8_t(rng());
            } else {
                const size_t j = size_t(-2 - role[n]);
                for (size_t i = block_header_size; i < bs; i++)
                    b[i] = uint8_t(rng());
                // Free blocks are linked by their next word alone; the previous word is 0 and the
                // header says that there are no records. The garbage starts behind the header, so
                // it doesn't touch the link.
                write_block_header(b.data(),
                                   j + 1 < spec.free_blocks.size() ? spec.free_blocks[j + 1] : 0,
                                   0, 0, rs);
            }
            f.write(reinterpret_cast<const char *>(b.data()), std::streamsize(bs));
        }
        if (!f)
            fail("cannot write " + w.db);
    }

    /* The .PX. */
    if (spec.key_fields) {
        const uint32_t pbs = uint32_t(spec.px_block_kib ? spec.px_block_kib : spec.block_kib) * 1024;
        /* An empty block 1 gets no entry. */
        level1.erase(std::remove_if(level1.begin(), level1.end(),
                                    [](const Entry &e) { return e.count == 0; }),
                     level1.end());
        // The last argument gives an empty table with a block of its own an empty index block as
        // well. px_fill applies to this index only.
        IndexFile ix = build_index(level1, key_len, pbs, spec.px_fill, !counts.empty());
        HeaderDesc ph;
        ph.tree = true;
        ph.version = spec.version;
        ph.file_type = type_px;
        ph.block_kib = uint8_t(pbs / 1024);
        ph.record_size = uint16_t(key_len + 6);
        // A tree file lists just the key fields; the three words that follow each key are covered
        // by the record size but not described as fields.
        ph.fields.assign(enc.descs.begin(), enc.descs.begin() + spec.key_fields);
        ph.table_name = os::upper_ascii(spec.name) + ".PX";
        ph.sort_order = spec.sort_order;
        ph.records = ix.entries;
        ph.blocks_used = ph.blocks_file = uint16_t(ix.blocks.size());
        ph.first = ix.blocks.empty() ? 0 : 1;
        ph.last = uint16_t(ix.blocks.size());
        ph.root = 1;
        ph.levels = ix.levels;
        const std::vector<uint8_t> h = build_header(ph);
        w.px = dir + "/" + spec.name + ".PX";
        w.px_header_size = uint16_t(h.size());
        w.px_block_size = pbs;
        w.px_blocks = uint16_t(ix.blocks.size());
        w.px_levels = ix.levels;
        write_all(w.px, h, ix.blocks);
    }

    /* Secondary indexes. */
    for (size_t s = 0; s < spec.secondary.size(); s++) {
        const SecondarySpec &ss = spec.secondary[s];
        std::vector<std::vector<uint8_t>> &rows = xrows[s];
        HeaderDesc xh;
        xh.version = spec.version;
        // File type depends on both flags: composite or single column, maintained or plain.
        xh.file_type = ss.composite ? (ss.maintained ? type_xg_maintained : type_xg_plain)
                                    : (ss.maintained ? type_x_maintained : type_x_plain);
        xh.block_kib = spec.block_kib;
        xh.xg = ss.composite;
        xh.index_name = ss.index_name;
        xh.code_page = spec.code_page;
        xh.sort_order = spec.sort_order;
        xh.sort_name = spec.sort_name;
        xh.index_column = uint8_t(ss.columns.empty() ? 0 : ss.columns.front());
        for (uint16_t col : ss.columns) {
            xh.fields.push_back(enc.descs[col - 1]);
            xh.names.push_back(hd.names[col - 1]);
            xh.numbers.push_back(col);
        }
        // Adds a field that isn't a column of the spec's index list. Its number is its position in
        // the index, while the columns above keep their numbers from the table: an index on column
        // 3 has number 3 first and then 2.
        auto add = [&](Desc d, const std::string &name) {
            xh.fields.push_back(d);
            xh.names.push_back(name);
            xh.numbers.push_back(uint16_t(xh.fields.size()));
        };
        if (ss.maintained) {
            for (size_t i = 0; i < spec.key_fields; i++)
                add(enc.descs[i], hd.names[i]);
            add({ft_short, 2, 2}, "Blk Num");
            // The block number is stored but is not part of the key.
            xh.key_fields = uint16_t(ss.columns.size() + spec.key_fields);
        } else {
            add({ft_long, 4, 4}, "Tup No");
            add({ft_short, 2, 2}, "Blk Num");
            add({ft_short, 2, 2}, "Tup Offset");
            // The key covers the columns, the record number and the block number, but not the
            // offset within the block.
            xh.key_fields = uint16_t(ss.columns.size() + 2);
        }
        uint32_t xrs = 0, xkey = 0;
        // xkey must equal the length of the first key_fields fields, since it is used to sort the
        // rows, to cut the keys for the .Y and to size its records.
        for (size_t i = 0; i < xh.fields.size(); i++) {
            xrs += xh.fields[i].size;
            if (i < xh.key_fields)
                xkey += xh.fields[i].size;
        }
        xh.record_size = uint16_t(xrs);
        // Rows were gathered in file-block order, so they need sorting by key. Rows with equal
        // keys keep the order in which they were gathered.
        std::stable_sort(rows.begin(), rows.end(), [&](const auto &a, const auto &b) {
            return std::memcmp(a.data(), b.data(), xkey) < 0;
        });
        const uint32_t xcap = (bs - uint32_t(block_header_size)) / xrs;
        const uint32_t per = spec.x_fill ? spec.x_fill : xcap;
        std::vector<std::vector<uint8_t>> xblocks;
        std::vector<Entry> ylevel1;
        for (size_t i = 0; i < rows.size(); i += per) {
            const uint32_t c = uint32_t(std::min<size_t>(per, rows.size() - i));
            std::vector<uint8_t> b(bs, 0);
            const uint16_t n = uint16_t(xblocks.size() + 1);
            // The last block must end the chain with 0. The others point to the next number, as
            // index blocks lie in the file in key order.
            const bool last = i + per >= rows.size();
            write_block_header(b.data(), last ? 0 : uint16_t(n + 1), uint16_t(n - 1), c, xrs);
            for (uint32_t r = 0; r < c; r++)
                std::memcpy(&b[block_header_size + size_t(r) * xrs], rows[i + r].data(), xrs);
            ylevel1.push_back({std::vector<uint8_t>(rows[i].begin(), rows[i].begin() + xkey), n, c});
            xblocks.push_back(b);
        }
        // Mirrors the table: if it has a block but no records, the index also gets one empty
        // block, and with it the .Y.
        if (xblocks.empty() && !counts.empty()) {
            std::vector<uint8_t> b(bs, 0);
            write_block_header(b.data(), 0, 0, 0, xrs);
            xblocks.push_back(b);
        }
        xh.records = uint32_t(rows.size());
        xh.blocks_used = xh.blocks_file = uint16_t(xblocks.size());
        xh.first = xblocks.empty() ? 0 : 1;
        xh.last = uint16_t(xblocks.size());
        char ext[8];
        // A composite index takes its last character from the spec. A single-column one uses the
        // column number in two hex digits, so column 10 gives X0A.
        if (ss.composite)
            std::snprintf(ext, sizeof ext, "XG%c", ss.number);
        else
            std::snprintf(ext, sizeof ext, "X%02X", unsigned(xh.index_column));
        xh.table_name = os::upper_ascii(spec.name) + "." + ext;
        const std::string xpath = dir + "/" + spec.name + "." + ext;
        write_all(xpath, build_header(xh), xblocks);
        w.x.push_back(xpath);
        if (ss.with_y) {
            // Treats the blocks of the .X as a .PX treats those of the table. Fill 0 leaves the
            // number of entries per block to build_index.
            IndexFile ix = build_index(ylevel1, xkey, bs, 0, !xblocks.empty());
            HeaderDesc yh;
            yh.tree = true;
            yh.version = spec.version;
            yh.file_type = ss.composite ? type_yg : type_y;
            yh.block_kib = spec.block_kib;
            yh.record_size = uint16_t(xkey + 6);
            yh.fields.assign(xh.fields.begin(), xh.fields.begin() + xh.key_fields);
            std::string yext = ext;
            // The two files of a pair differ only in the first letter: X0A goes with Y0A, XG0 with
            // YG0.
            yext[0] = 'Y';
            yh.table_name = os::upper_ascii(spec.name) + "." + yext;
            yh.sort_order = spec.sort_order;
            yh.records = ix.entries;
            yh.blocks_used = yh.blocks_file = uint16_t(ix.blocks.size());
            yh.first = ix.blocks.empty() ? 0 : 1;
            yh.last = uint16_t(ix.blocks.size());
            yh.root = 1;
            yh.levels = ix.levels;
            const std::string ypath = dir + "/" + spec.name + "." + yext;
            write_all(ypath, build_header(yh), ix.blocks);
            // Only indexes with with_y add a path here, so positions in w.y need not match those
            // in w.x, which has one path per secondary index.
            w.y.push_back(ypath);
        }
    }

    // Must come after the .DB pass, because generated records put their blobs into the store only
    // while they are streamed. With write_mb off the records still point into a blob file, but
    // none is written and w.mb is not set.
    if (blob_fields && spec.write_mb) {
        w.mb = dir + "/" + spec.name + ".MB";
        write_file(w.mb, store.bytes());
    }
    return w;
}

/* ---- damage and files --------------------------------------------------- */

std::vector<uint8_t> read_file(const std::string &path)
{
    std::string bytes;
    if (!testsupport::read_whole_file(path, &bytes))
        fail("cannot read " + path);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

void write_file(const std::string &path, const std::vector<uint8_t> &bytes)
{
    if (!testsupport::write_whole_file(path, bytes.data(), bytes.size()))
        fail("cannot write " + path);
}

// Reads the whole file, changes it in memory and writes it back. The range must lie within the
// file, so a patch never makes it longer.
void patch_bytes(const std::string &path, uint64_t offset, const std::vector<uint8_t> &bytes)
{
    std::vector<uint8_t> all = read_file(path);
    if (offset + bytes.size() > all.size())
        fail("patch past the end of " + path);
    std::copy(bytes.begin(), bytes.end(), all.begin() + std::ptrdiff_t(offset));
    write_file(path, all);
}

// Writes the low byte first, as the headers do: 0x1234 goes to the file as 34 12.
void patch_u16(const std::string &path, uint64_t offset, uint16_t v)
{
    patch_bytes(path, offset, {uint8_t(v), uint8_t(v >> 8)});
}

void patch_u32(const std::string &path, uint64_t offset, uint32_t v)
{
    patch_bytes(path, offset, {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
}

// Also makes a file longer, adding zero bytes, if size is above its present length. Errors come as
// std::filesystem::filesystem_error and not through fail.
void truncate_file(const std::string &path, uint64_t size)
{
    std::filesystem::resize_file(path, size);
}

// Makes a new folder and returns its path; the caller has to delete it, for example with
// remove_tree.
std::string make_temp_dir(const std::string &prefix)
{
    static std::mt19937_64 rng(std::random_device{}());
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    for (int i = 0; i < 100; i++) {
        // Leaves room for a dash, 16 hex digits and the terminator next to a prefix of up to 46
        // characters.
        char name[64];
        std::snprintf(name, sizeof name, "%s-%016llx", prefix.c_str(), (unsigned long long)rng());
        std::filesystem::path p = base / name;
        // create_directory returns false if the name is already taken, so a folder left by another
        // run is never reused; the loop tries another random name instead.
        if (std::filesystem::create_directory(p))
            return p.string();
    }
    fail("cannot make a temporary folder");
}

// Errors are dropped on purpose by passing ec, so cleaning up neither throws nor fails a test, and
// a folder that is already gone is fine.
void remove_tree(const std::string &dir)
{
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

// Shorthand for specs in tests. Fields not named here, such as number and with_y, keep the
// defaults of SecondarySpec. The name must not be null, as it is assigned to a std::string.
SecondarySpec index_on(std::vector<uint16_t> columns, bool maintained, bool composite,
                       const char *name)
{
    SecondarySpec x;
    x.columns = std::move(columns);
    x.maintained = maintained;
    x.composite = composite;
    x.index_name = name;
    return x;
}

} // namespace paradox::testing
