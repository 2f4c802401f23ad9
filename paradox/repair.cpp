/*
 * paradox/repair.cpp - the analysis of a damaged .DB and the sound table
 * it gives (see repair.h; "The repair" in docs/format.md).
 */
#include "paradox/repair.h"

#include "paradox/codepage.h"
#include "paradox/hash.h"
#include "paradox/pack_digest.h"
#include "paradox/pack_writers.h"
#include "paradox/record.h"

#include <algorithm>
#include <cstring>
#include <map>

/* XXH3 from the header alone, as paradox/digest.cpp has it. */
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace paradox {

using namespace fmt;

namespace {

/* What a block's offset word says. */
enum class BlockState : uint8_t {
    missing,    /* not in the file, or cut before its header */
    empty,      /* -(record size) */
    records,    /* a record count */
    bad,        /* neither: its records cannot be told apart */
};

// What the single pass over the file learns of one block, so that ordering and merging can work
// from memory and a block is read again only where its records must be looked at. The counts keep
// declared >= whole >= kept. Both sums wrap modulo 2^64 and do not depend on the order of the
// records, so totals over blocks can simply be added.
struct Summary {
    uint16_t next = 0, prev = 0;
    int16_t last_offset = 0;
    BlockState state = BlockState::missing;
    uint16_t declared = 0;      /* records the offset word counts */
    uint16_t whole = 0;         /* of them, whole in the file */
    uint16_t kept = 0;          /* of them, kept */
    uint64_t sum = 0;           /* key_sum_hash of the kept records, blanks applied */
    uint64_t key_sum = 0;       /* key_sum_hash of their primary keys */
};

/* Reads done a megabyte at a time. */
constexpr size_t scan_bytes = size_t(1) << 20;

// Joins consecutive ascending numbers into runs: {3, 4, 7, 8, 9, 12} gives "3, 4, 7..9, 12". After
// 20 runs the text ends in an ellipsis, which keeps a report short when very many blocks are hurt.
// The list need not be sorted; numbers that descend, as in a chain laid out backwards, are shown
// one by one.
std::string blocks_text(const std::vector<uint16_t> &b)
{
    std::string s;
    size_t shown = 0;
    for (size_t i = 0; i < b.size(); i++) {
        size_t j = i;
        while (j + 1 < b.size() && b[j + 1] == b[j] + 1)
            j++;
        if (shown++ == 20) {
            s += ", ...";
            break;
        }
        if (!s.empty())
            s += ", ";
        s += std::to_string(b[i]);
        if (j > i)
            s += (j == i + 1 ? ", " : "..") + std::to_string(b[j]);
        i = j;
    }
    return s;
}

/* The hash of a record for the sums that compare the records saved with
 * the new file's: its bytes but for its blob locations, which move where
 * the .MB is laid out afresh (the pack's read-back checks what they name). */
uint64_t record_hash(const uint8_t *rec, uint32_t rs, const std::vector<const Field *> &bfields,
                     std::vector<uint8_t> &scratch)
{
    /* XXH3-64, mixed again so that sums spread every bit: a byte at a
     * time (FNV-1a) took as long as the rest of the repair's reading. */
    if (bfields.empty())
        return mix_splitmix64(XXH3_64bits(rec, rs));
    // The work is done on a copy, so the caller's record keeps its locations. The rest of each
    // blob field, its length included, still goes into the hash.
    scratch.assign(rec, rec + rs);
    for (const Field *f : bfields)
        std::memset(&scratch[blob_pointer_at(f)], 0, 4);
    return mix_splitmix64(XXH3_64bits(scratch.data(), rs));
}

std::string plural(uint64_t n, const char *one, const char *many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

} // namespace

// What analyse() decides and the later readers use. No repaired bytes are stored here but the
// header: a record is made on demand from the damaged file, less what dropped names and with what
// blanks names set to zero. The BlockFile is borrowed, so it must outlive this object and any
// Reader made from it.
struct Salvage::Impl {
    BlockFile *db = nullptr;
    Header h;
    uint32_t rs = 0, bs = 0, cap = 0, klen = 0;
    uint16_t n = 0;                 /* blocks looked at: 1..n */
    bool keyed = false;
    KeyComparer cmp;
    // Sized n + 1, as is_free is, so that a block number is the index without an adjustment.
    std::vector<Summary> s;         /* by block number; [0] unused */
    // Two keys of klen bytes to a block: with klen 10, block 3 has its first key at byte 60 and
    // its last at byte 70. A slot means something only if the block kept a record; otherwise it is
    // zeros. Unkeyed tables have klen 0 and no storage here.
    std::vector<uint8_t> keys;      /* first and last kept key of each block */
    std::vector<uint8_t> is_free;
    /* Records of a block not kept (in-block and across blocks), and blob
     * fields made blank: by (block << 16 | index). */
    std::map<uint32_t, bool> dropped;
    std::map<uint32_t, std::vector<uint16_t>> blanks;   /* field indexes */
    std::vector<uint16_t> order;    /* the new table's blocks, as original numbers */
    std::vector<uint8_t> header;    /* of the new table */
    std::vector<const Field *> bfields;

    uint8_t *first_key(uint16_t b) { return &keys[size_t(b) * 2 * klen]; }
    uint8_t *last_key(uint16_t b) { return &keys[size_t(b) * 2 * klen + klen]; }
    // Takes any number a damaged link word may hold. The range test comes first because it guards
    // the two array accesses after it; 0, which ends a chain, is refused by it as well.
    bool linkable(uint32_t b) const
    {
        return b >= 1 && b <= n && !is_free[b] &&
               (s[b].state == BlockState::empty || s[b].state == BlockState::records);
    }
    // With the block in the high half, the maps sort by block and then by index, so
    // lower_bound(ref(b, 0)) starts a walk over just block b's records. Block 3, record 5 is
    // 0x30005.
    static uint32_t ref(uint16_t b, uint32_t i) { return uint32_t(b) << 16 | i; }
    /* A record's bytes with its blanks applied. */
    void apply_blanks(uint16_t b, uint32_t i, uint8_t *rec) const
    {
        // The damaged file still holds the bad pointers, so code that takes raw bytes from
        // read_block() must pass through here to see the record that was hashed and counted. The
        // whole field is zeroed, leader and pointer together.
        auto it = blanks.find(ref(b, i));
        if (it == blanks.end())
            return;
        for (uint16_t fi : it->second) {
            const Field &f = h.fields[fi];
            std::memset(rec + f.offset, 0, f.size);
        }
    }
    // Gives a full block of bs bytes even where the file ends inside it: the part past the end is
    // zeros. The caller must therefore stop at Summary::whole and not trust the block's own count.
    // It fails where the block starts at or past the end of the file, or the read fails.
    bool read_block(uint16_t b, std::vector<uint8_t> &buf) const
    {
        const uint64_t off = db->block_offset(b);
        const uint64_t size = db->file_size();
        if (off >= size)
            return false;
        // This n is the byte count to read and hides the member n, the number of blocks.
        const size_t n = size_t(std::min<uint64_t>(bs, size - off));
        buf.assign(bs, 0);
        return db->reader().read(off, buf.data(), n);
    }
    /* Builds virtual block k (0-based) into out (bs bytes). */
    bool virtual_block(uint32_t k, uint8_t *out) const;
};

namespace {

/* The text a report gives for a record: its key's values, or its place. */
std::string record_name(const Header &h, std::span<const uint8_t> rec, uint64_t place)
{
    // Without a key the place is the only name a record has; it is the record's position in the
    // new table, counted from 1 by the caller.
    if (h.file_type != type_db_keyed)
        return "record " + std::to_string(place);
    const uint16_t cp = h.code_page ? h.code_page : default_code_page;
    std::string s;
    for (size_t i = 0; i < h.key_fields && i < h.fields.size(); i++) {
        std::string t = value_text(decode_value(h.fields[i], rec), cp);
        // The report is in the system's own encoding where the text converts to it; otherwise the
        // UTF-8 text is used as it is.
        std::string native;
        if (os::native_from_utf8(t, &native))
            t = native;
        s += (i ? ", " : "") + t;
    }
    return "the record with key " + s;
}

} // namespace

// Reads the blocks once, finds the free ones, joins the rest into pieces by their links, orders
// the pieces, and then drops keys that clash across blocks. Nothing is written. On false, cannot_
// tells why and the new header is not built, so virtual_db() must not be used. Notes and totals
// are added to what the object already holds, so it is to be called once per object.
bool Salvage::analyse(BlockFile &db, BlobFile *mb, const SalvageOptions &opt)
{
    impl_ = std::make_shared<Impl>();
    Impl &m = *impl_;
    m.db = &db;
    m.h = db.header();
    const Header &h = m.h;
    m.rs = h.record_size;
    m.bs = h.block_size();
    m.cap = h.capacity();
    m.keyed = h.file_type == type_db_keyed;
    m.klen = m.keyed ? h.key_size() : 0;
    m.cmp = KeyComparer(h, m.keyed ? h.key_fields : 0);
    m.bfields = blob_fields(h);
    // Adds to the report and also sets the result flags: a found note marks the table as damaged,
    // a lost or blanked note marks data as lost. Moved records set neither flag, since they can
    // still be fetched with read_record().
    auto note = [&](RepairNote::Kind k, std::string text, uint64_t count = 0) {
        notes_.push_back({k, std::move(text), count});
        if (k == RepairNote::Kind::found)
            damaged_ = true;
        if (k == RepairNote::Kind::lost || k == RepairNote::Kind::blanked)
            lost_anything_ = true;
    };
    if (m.cap == 0) {
        cannot_ = db.name() + ": a record is larger than a block";
        return false;
    }

    /* ---- 1. every block in file order ---------------------------------- */
    const uint64_t size = db.file_size();
    const uint64_t data = size > h.header_size ? size - h.header_size : 0;
    // Rounded up, so a block cut by the end of the file still counts. With 4096-byte blocks and
    // 10000 bytes after the header, 3 blocks are present and the last has 1808 bytes.
    const uint64_t present = (data + m.bs - 1) / m.bs;    /* blocks with any byte */
    // Bounded by the header's count as well as by the file: bytes after the last block the header
    // counts are not looked at.
    m.n = uint16_t(std::min<uint64_t>(h.blocks_file, present));
    // Short means either that whole blocks are absent or that the number is right but the last one
    // is cut. In both cases end is above size, so the subtraction below cannot wrap.
    if (h.blocks_file > present || (h.blocks_file == present && data % m.bs && present)) {
        const uint64_t end = h.header_size + uint64_t(h.blocks_file) * m.bs;
        note(RepairNote::Kind::found,
             db.name() + ": the file is " + std::to_string(size) + " bytes long, " +
                 std::to_string(end - size) + " bytes short of its " +
                 plural(h.blocks_file, "block", "blocks") + " (" + std::to_string(end) +
                 " bytes): every record that lies whole in the file is kept");
    }
    m.s.assign(size_t(m.n) + 1, Summary{});
    m.keys.assign((size_t(m.n) + 1) * 2 * m.klen, 0);
    m.is_free.assign(size_t(m.n) + 1, 0);

    if (mb) {
        if (MaybeError e = mb->check_structure()) {
            note(RepairNote::Kind::found, e->message());
            /* The blocks of the blob file that read as blocks still hold
             * their blobs: a pointer keeps its value where the block it
             * names is one whose header, length and modification number
             * agree with it (BlobFile::trust_any_block_start). */
            mb->trust_any_block_start();
        }
    }
    std::vector<uint8_t> buf, scratch(m.rs), masked;
    std::vector<uint8_t> last(m.klen);
    // Whole blocks to a read: 256 of them at 4096 bytes each. The lower bound of 1 keeps the loop
    // moving.
    const uint32_t per = std::max<uint32_t>(1, uint32_t(scan_bytes / m.bs));
    uint64_t cut_records = 0;
    std::vector<uint16_t> cut_blocks;
    for (uint32_t first = 1; first <= m.n; first += per) {
        const uint32_t count = std::min<uint32_t>(per, uint32_t(m.n) - first + 1);
        const uint64_t off = db.block_offset(uint16_t(first));
        // The last batch may run past the end of the file. The rest of buf was zeroed, and have,
        // below, tells those zeros from bytes that were read.
        const uint64_t want = std::min<uint64_t>(uint64_t(count) * m.bs, size - off);
        buf.assign(size_t(count) * m.bs, 0);
        if (!db.reader().read(off, buf.data(), size_t(want))) {
            cannot_ = db.name() + ": blocks " + std::to_string(first) + ".." +
                      std::to_string(first + count - 1) + " could not be read";
            return false;
        }
        for (uint32_t i = 0; i < count; i++) {
            const uint16_t b = uint16_t(first + i);
            const uint8_t *p = buf.data() + size_t(i) * m.bs;
            // How many bytes of this block the file really has. With want 10000 and 4096-byte
            // blocks, the third block (i = 2) gets 10000 - 8192 = 1808. The inner minimum keeps
            // the difference from wrapping below zero.
            const uint64_t have = std::min<uint64_t>(m.bs, want - std::min<uint64_t>(want, uint64_t(i) * m.bs));
            Summary &sm = m.s[b];
            if (have < block_header_size)
                continue; /* missing */
            sm.next = le16(p + block_next);
            sm.prev = le16(p + block_prev);
            sm.last_offset = les16(p + block_last_offset);
            const int32_t lo = sm.last_offset;
            if (lo == -int32_t(m.rs)) {
                sm.state = BlockState::empty;
                continue;
            }
            // The word is the offset of the last record from the first, so it must be a multiple
            // of the record size and name a slot inside the block. With 100-byte records and room
            // for 20, 400 means 5 records and 1900 means 20, while 450 and 2000 are refused.
            if (lo < 0 || lo % int32_t(m.rs) != 0 || uint32_t(lo) / m.rs >= m.cap) {
                sm.state = BlockState::bad;
                continue;
            }
            sm.state = BlockState::records;
            sm.declared = uint16_t(lo / int32_t(m.rs) + 1);
            // Of the counted records, those that end before the file does: if 1050 bytes follow
            // the block header and records are 100 bytes, 10 are whole at most. Later loops over a
            // block's records run to whole, which keeps them off the zero padding.
            sm.whole = uint16_t(std::min<uint64_t>(sm.declared, (have - block_header_size) / m.rs));
            if (sm.whole < sm.declared) {
                cut_records += sm.declared - sm.whole;
                cut_blocks.push_back(b);
            }
            /* Each record: its blob pointers, then its key against the
             * one kept before it in the block. */
            bool have_last = false;
            for (uint32_t r = 0; r < sm.whole; r++) {
                const uint8_t *rec = p + block_header_size + size_t(r) * m.rs;
                // Pointers are checked in the file's bytes, while blanks go into this copy. Keys
                // and hashes are then taken from the copy, so they match what the rebuilt table
                // will hold.
                std::memcpy(scratch.data(), rec, m.rs);
                for (size_t fi = 0; fi < h.fields.size(); fi++) {
                    const Field &f = h.fields[fi];
                    if (!is_blob_type(f.type))
                        continue;
                    const uint32_t leader = f.size - blob_pointer_size;
                    const BlobPointer bp = read_blob_pointer(rec + f.offset + leader);
                    std::string why;
                    // Location 0 means the blob lies entirely in the leader, the bytes of the
                    // field before the pointer. A length of 12 with a leader of 10 cannot be true,
                    // so the field is made blank.
                    if (bp.location == 0) {
                        if (bp.length > leader)
                            why = "a blob of " + std::to_string(bp.length) +
                                  " bytes said to be in a leader of " + std::to_string(leader);
                    } else if (!mb) {
                        why = "it points into a blob file (.MB) that is missing";
                    } else if (MaybeError e = mb->check_pointer(bp, b, -1, db.name())) {
                        why = e->text;
                    }
                    if (why.empty())
                        continue;
                    m.blanks[Impl::ref(b, r)].push_back(uint16_t(fi));
                    std::memset(scratch.data() + f.offset, 0, f.size);
                }
                if (m.keyed) {
                    const uint8_t *k = scratch.data();
                    bool drop = false;
                    // Of equal keys the first one met is kept. A comparison that comes out unknown
                    // drops nothing: a record leaves the table only on evidence. The first whole
                    // record of a block has nothing to be compared with and is kept, so a block
                    // with a whole record has its key slots filled after this pass.
                    if (have_last) {
                        KeyCompare c = m.cmp.compare(last.data(), k);
                        if (c == KeyCompare::equal || c == KeyCompare::greater)
                            drop = true;
                        /* One record far out of place (its key above the
                         * next one's, which follows the one before it)
                         * is that record's fault, not its followers'. */
                        if (!drop && c == KeyCompare::less && r + 1 < sm.whole) {
                            // With keys 10, 90, 20, 30 the record with 90 is dropped, because 90 >
                            // 20 while 10 < 20. Were it kept, last would become 90 and both 20 and
                            // 30 would be dropped in its place. The test of r + 1 against whole
                            // keeps this read inside the records present.
                            const uint8_t *nk = rec + m.rs;
                            if (m.cmp.compare(k, nk) == KeyCompare::greater &&
                                m.cmp.compare(last.data(), nk) == KeyCompare::less)
                                drop = true;
                        }
                    }
                    if (drop) {
                        m.dropped[Impl::ref(b, r)] = true;
                        continue;
                    }
                    if (!have_last)
                        std::memcpy(m.first_key(b), k, m.klen);
                    std::memcpy(last.data(), k, m.klen);
                    have_last = true;
                }
                sm.kept++;
                sm.sum += record_hash(scratch.data(), m.rs, m.bfields, masked);
                if (m.keyed)
                    sm.key_sum += key_sum_hash(scratch.data(), m.klen);
            }
            if (m.keyed && have_last)
                std::memcpy(m.last_key(b), last.data(), m.klen);
        }
    }
    if (!cut_blocks.empty())
        note(RepairNote::Kind::lost,
             db.name() + ": " + plural(cut_records, "record", "records") + " of block " +
                 blocks_text(cut_blocks) + " cut off by the end of the file",
             cut_records);
    // No count is given with this note, since nothing tells how many records the absent blocks
    // held.
    if (h.blocks_file > present)
        note(RepairNote::Kind::lost,
             db.name() + ": blocks " + std::to_string(present + 1) + ".." +
                 std::to_string(h.blocks_file) +
                 " are missing from the file: whatever records they held are lost");

    /* ---- 2. the free list, as far as it goes ---------------------------- */
    {
        std::vector<uint8_t> seen(size_t(m.n) + 1, 0);
        std::string why;
        uint32_t walked = 0;
        // Follows the next words from the header's free head. On a fault the walk stops, but
        // blocks marked before it stay free, and linkable() then keeps them out of the chain. The
        // range test must come before seen[b] and m.s[b] are used.
        for (uint32_t b = h.free_head; b != 0;) {
            if (b > m.n) {
                why = "names block " + std::to_string(b) + ", past the blocks of the file";
                break;
            }
            if (seen[b]) {
                why = "comes back to block " + std::to_string(b) + " (a loop)";
                break;
            }
            /* A free block that heads the chain, or that links both ways
             * with a block of records, is the chain's: the list's damage. */
            const Summary &sm = m.s[b];
            // One link word is weak evidence, because a freed block can keep old contents. The
            // block is taken as the chain's only if its predecessor also names it and both hold
            // record counts. The range test on prev guards the lookup after it.
            if (b == h.first_block ||
                (sm.state == BlockState::records && sm.prev >= 1 && sm.prev <= m.n &&
                 m.s[sm.prev].next == b && m.s[sm.prev].state == BlockState::records)) {
                why = "names block " + std::to_string(b) + ", which is on the chain";
                break;
            }
            seen[b] = 1;
            m.is_free[b] = 1;
            walked++;
            b = sm.next;
        }
        if (!why.empty())
            note(RepairNote::Kind::found,
                 db.name() + ": the free list " + why + "; the list is made anew");
    }

    /* Blocks whose records cannot be told apart. */
    {
        std::vector<uint16_t> bad;
        // A bad block on the free list is passed over, since no table record is expected in it.
        for (uint32_t b = 1; b <= m.n; b++)
            if (m.s[b].state == BlockState::bad && !m.is_free[b])
                bad.push_back(uint16_t(b));
        if (!bad.empty())
            note(RepairNote::Kind::lost,
                 db.name() + ": block " + blocks_text(bad) +
                     ": the offset word is no record count, so the records of " +
                     (bad.size() == 1 ? "this block" : "these blocks") + " are lost");
    }

    /* ---- 3. the pieces and their order ---------------------------------- */
    auto agreed = [&](uint32_t a, uint32_t b) {
        // A link counts here only if both ends state it. A prev of 0 makes this false through
        // linkable(), which is how the first block of a chain is seen to start a piece.
        return m.linkable(a) && m.linkable(b) && m.s[a].next == b && m.s[b].prev == a;
    };
    std::vector<std::vector<uint16_t>> pieces;
    std::vector<uint8_t> placed(size_t(m.n) + 1, 0);
    auto follow = [&](uint32_t start) {
        std::vector<uint16_t> piece;
        // Takes blocks while the links agree. The test of placed puts a block into one piece at
        // most and also ends the walk when a loop comes back to its start.
        for (uint32_t b = start; b != 0 && m.linkable(b) && !placed[b];) {
            placed[b] = 1;
            piece.push_back(uint16_t(b));
            const uint32_t nx = m.s[b].next;
            b = agreed(b, nx) ? nx : 0;
        }
        if (!piece.empty())
            pieces.push_back(std::move(piece));
    };
    // Starts only at blocks that no agreeing link leads to. This must come before the loop search
    // below: once all open runs are placed, a linkable block left over can only be on a ring. In
    // the other order, an open run could be cut in the middle at its lowest number.
    for (uint32_t b = 1; b <= m.n; b++)
        if (m.linkable(b) && !agreed(m.s[b].prev, b))
            follow(b);
    bool looped = false;
    for (uint32_t b = 1; b <= m.n; b++)
        if (m.linkable(b) && !placed[b]) {
            looped = true; /* a loop of agreeing links: cut at its lowest block */
            follow(b);
        }
    /* Pieces without records hold nothing to place. */
    auto holds_records = [&](const std::vector<uint16_t> &p) {
        for (uint16_t b : p)
            if (m.s[b].state == BlockState::records && m.s[b].whole)
                return true;
        return false;
    };
    pieces.erase(std::remove_if(pieces.begin(), pieces.end(),
                                [&](const auto &p) { return !holds_records(p); }),
                 pieces.end());

    /* The header's chain as it stands, for what the report says about it. */
    const bool chain_whole = (pieces.empty() && m.n == 0 && h.first_block == 0) ||
                             (pieces.size() == 1 && pieces[0].front() == h.first_block &&
                              pieces[0].back() == h.last_block && m.s[h.first_block].prev == 0 &&
                              m.s[h.last_block].next == 0 && !looped);
    std::vector<uint8_t> used(pieces.size(), 0);
    std::vector<std::string> joints;
    // Weaker than agreed(): one side's word is enough, or both sides may name the same unusable
    // block between them. If block 4 says next 7, block 9 says prev 7 and block 7 is bad, the
    // piece starting at 9 follows the piece ending at 4.
    auto follows = [&](const std::vector<uint16_t> &a, const std::vector<uint16_t> &b) {
        const uint32_t la = a.back(), fb = b.front();
        const uint32_t nx = m.s[la].next, pv = m.s[fb].prev;
        return nx == fb || pv == la || (nx != 0 && nx == pv && !m.linkable(nx));
    };
    // The value pieces.size() stands for none here, as it does for tail and pick. The start is
    // chosen by falling evidence: the header's first block if its prev is 0, then any piece whose
    // first block has prev 0, then simply the first piece.
    size_t cur = pieces.size();
    for (size_t i = 0; i < pieces.size(); i++)
        if (pieces[i].front() == h.first_block && m.s[h.first_block].prev == 0)
            cur = i;
    bool start_certain = cur != pieces.size();
    if (cur == pieces.size())
        for (size_t i = 0; i < pieces.size() && cur == pieces.size(); i++)
            if (m.s[pieces[i].front()].prev == 0)
                cur = i;
    if (cur == pieces.size() && !pieces.empty())
        cur = 0;
    // The piece that ends at the header's last block, if its next word agrees. It is held back
    // below while others remain, so that a guess does not put the end of the chain in the middle.
    size_t tail = pieces.size();
    for (size_t i = 0; i < pieces.size(); i++)
        if (pieces[i].back() == h.last_block && m.s[h.last_block].next == 0)
            tail = i;
    std::vector<size_t> piece_order;
    bool certain = true;
    if (!pieces.empty()) {
        if (!start_certain && pieces.size() > 1) {
            certain = false;
            joints.push_back("the chain's first block is not known: block " +
                             std::to_string(pieces[cur].front()) +
                             " (whose previous-block word is " +
                             std::to_string(m.s[pieces[cur].front()].prev) + ") is taken first");
        }
        piece_order.push_back(cur);
        used[cur] = 1;
        // Places one piece per round, so it ends after as many rounds as there are pieces. A
        // single linked successor is taken without comment. With several, or none, the piece with
        // the lowest first block is taken, certain is cleared and the choice is noted in joints.
        while (piece_order.size() < pieces.size()) {
            std::vector<size_t> next;
            for (size_t i = 0; i < pieces.size(); i++)
                if (!used[i] && follows(pieces[cur], pieces[i]))
                    next.push_back(i);
            size_t pick = pieces.size();
            if (next.size() == 1) {
                pick = next[0];
            } else {
                const std::vector<size_t> &from = next;
                std::vector<size_t> all;
                if (from.empty())
                    for (size_t i = 0; i < pieces.size(); i++)
                        if (!used[i] && (i != tail || piece_order.size() + 1 == pieces.size()))
                            all.push_back(i);
                const std::vector<size_t> &choose = from.empty() ? all : from;
                for (size_t i : choose)
                    if (pick == pieces.size() || pieces[i].front() < pieces[pick].front())
                        pick = i;
                certain = false;
                const auto &pp = pieces[pick];
                joints.push_back("blocks " + blocks_text(pp) + " placed after block " +
                                 std::to_string(pieces[cur].back()) + " by block number" +
                                 " (no link says which piece of the chain comes next)");
            }
            used[pick] = 1;
            piece_order.push_back(pick);
            cur = pick;
        }
    }
    // Only blocks with at least one whole record go on; empty blocks inside a piece served to hold
    // its links together and are left out of the new table.
    for (size_t i : piece_order)
        for (uint16_t b : pieces[i])
            if (m.s[b].state == BlockState::records && m.s[b].whole)
                m.order.push_back(b);

    /* Blocks of records that the header's chain does not reach. */
    if (!chain_whole) {
        std::vector<uint8_t> on_chain(size_t(m.n) + 1, 0);
        std::vector<uint8_t> seen(size_t(m.n) + 1, 0);
        // Walks the chain as the header gives it and stops where a back link disagrees. As prev
        // starts at 0, the first block must itself say that nothing comes before it. Blocks of the
        // new order that this walk did not mark are reported as strays.
        for (uint32_t b = h.first_block, prev = 0; b >= 1 && b <= m.n && !seen[b];) {
            seen[b] = 1;
            if (m.s[b].prev != prev || m.s[b].state == BlockState::bad ||
                m.s[b].state == BlockState::missing)
                break;
            on_chain[b] = 1;
            prev = b;
            b = m.s[b].next;
        }
        std::vector<uint16_t> strays;
        for (uint16_t b : m.order)
            if (!on_chain[b])
                strays.push_back(b);
        note(RepairNote::Kind::fixed,
             db.name() + ": the chain is made anew from every block that holds records and is "
                         "not on the free list" +
                 (strays.empty() ? std::string()
                                 : "; block " + blocks_text(strays) +
                                       " (not reached from the chain's head) taken as lost "
                                       "pieces of it"));
    }

    /* Keyed: the blocks in key order where the pieces are not certain or
     * their keys do not ascend, as far as the evidence decides. */
    if (m.keyed && m.order.size() > 1) {
        // Only a last key above the next block's first key counts as disorder. Equal keys at a
        // joint are a duplicate, which step 4 settles without moving blocks.
        bool misordered = false;
        for (size_t i = 1; i < m.order.size(); i++)
            if (m.cmp.compare(m.last_key(m.order[i - 1]), m.first_key(m.order[i])) ==
                KeyCompare::greater)
                misordered = true;
        if (!certain || misordered) {
            std::vector<uint16_t> sorted = m.order;
            std::string unknown;
            // Sorted by first key; being stable, it leaves blocks with equal first keys in the
            // order of their pieces. An unknown comparison counts as not less, which is no real
            // ordering, so the result is used only if no unknown was met.
            std::stable_sort(sorted.begin(), sorted.end(), [&](uint16_t a, uint16_t b) {
                KeyCompare c = m.cmp.compare(m.first_key(a), m.first_key(b));
                if (c == KeyCompare::unknown && unknown.empty())
                    unknown = m.cmp.why_unknown(m.first_key(a), m.first_key(b));
                return c == KeyCompare::less;
            });
            // A full key order replaces the guesses made from block numbers, so their notes are
            // dropped too. If keys could not be compared and the piece order was itself a guess,
            // no order can be defended and the analysis gives up.
            if (unknown.empty()) {
                if (sorted != m.order)
                    note(RepairNote::Kind::fixed,
                         db.name() + ": the blocks are put in the order of their keys");
                m.order = std::move(sorted);
                joints.clear();
            } else if (!certain) {
                cannot_ = db.name() + ": the order of the pieces of its chain cannot be "
                                      "restored: " + unknown +
                          "; the table is left as it is";
                return false;
            }
            /* Else the chain's own order stays: what the evidence shows
             * out of order goes to the problems table below. */
        }
    }
    for (const std::string &j : joints)
        note(RepairNote::Kind::uncertain, db.name() + ": " + j);

    /* ---- 4. across blocks: equal keys and keys out of order ------------- */
    if (m.keyed) {
        bool have = false;
        std::vector<uint8_t> last_kept(m.klen), bb, masked;
        for (uint16_t b : m.order) {
            Summary &sm = m.s[b];
            /* What the block's own order put out first. */
            for (auto it = m.dropped.lower_bound(Impl::ref(b, 0));
                 it != m.dropped.end() && it->first >> 16 == b; ++it)
                moved_.push_back({b, uint16_t(it->first & 0xFFFF)});
            if (!sm.kept)
                continue;
            // Kept keys ascend within a block as far as they can be compared, so its first key
            // against the highest one kept so far is enough to pass it without a read. If the
            // block before ended at 50 and this one holds 40, 50, 60, it is gone through again: 40
            // and 50 are moved, 60 stays.
            if (have) {
                KeyCompare c = m.cmp.compare(last_kept.data(), m.first_key(b));
                if (c == KeyCompare::equal || c == KeyCompare::greater) {
                    /* Record by record, from the block itself. */
                    if (!m.read_block(b, bb)) {
                        cannot_ = db.name() + ": block " + std::to_string(b) +
                                  " could not be read again";
                        return false;
                    }
                    bool first = true;
                    // The first pass counted and hashed the records that may now be refused, so
                    // the block's figures are built again from nothing.
                    sm.kept = 0;
                    sm.sum = sm.key_sum = 0;
                    for (uint32_t r = 0; r < sm.whole; r++) {
                        if (m.dropped.count(Impl::ref(b, r)))
                            continue;
                        uint8_t *rec = bb.data() + block_header_size + size_t(r) * m.rs;
                        m.apply_blanks(b, r, rec);
                        KeyCompare rc = m.cmp.compare(last_kept.data(), rec);
                        if (rc == KeyCompare::equal || rc == KeyCompare::greater) {
                            // This block's earlier drops went to moved_ before this loop adds to
                            // dropped, so a record is listed there once.
                            m.dropped[Impl::ref(b, r)] = true;
                            moved_.push_back({b, uint16_t(r)});
                            continue;
                        }
                        if (first)
                            std::memcpy(m.first_key(b), rec, m.klen);
                        first = false;
                        std::memcpy(last_kept.data(), rec, m.klen);
                        sm.kept++;
                        sm.sum += record_hash(rec, m.rs, m.bfields, masked);
                        sm.key_sum += key_sum_hash(rec, m.klen);
                    }
                    if (sm.kept)
                        std::memcpy(m.last_key(b), last_kept.data(), m.klen);
                    continue;
                }
            }
            std::memcpy(last_kept.data(), m.last_key(b), m.klen);
            have = true;
        }
        // A block may have lost its last record to the clash test. It must go before blocks are
        // numbered, because a block's number in the new table is its position in order plus 1.
        m.order.erase(std::remove_if(m.order.begin(), m.order.end(),
                                     [&](uint16_t b) { return m.s[b].kept == 0; }),
                      m.order.end());
    }

    /* ---- the count, the notes, the new header --------------------------- */
    uint64_t place = 0, blanked = 0;
    // Totals are taken only now, when the set of kept records is final. Here blanked counts
    // fields, not records, and leaves out those of records that were moved.
    for (uint16_t b : m.order) {
        saved_ += m.s[b].kept;
        saved_sum_ += m.s[b].sum;
        saved_key_sum_ += m.s[b].key_sum;
        for (auto it = m.blanks.lower_bound(Impl::ref(b, 0));
             it != m.blanks.end() && it->first >> 16 == b; ++it)
            if (!m.dropped.count(it->first))
                blanked += it->second.size();
    }
    if (blanked) {
        /* Each value named, as far as the option allows, in the new
         * table's order. */
        size_t named = 0;
        std::vector<uint8_t> bb;
        for (uint16_t b : m.order) {
            bool any = false;
            for (uint32_t r = 0; r < m.s[b].whole && !any; r++)
                any = m.blanks.count(Impl::ref(b, r)) && !m.dropped.count(Impl::ref(b, r));
            if (!any || named >= opt.named_blanks) {
                // A block passed over still moves place on by its kept records, so a record named
                // later by number has the right position in the new table.
                place += m.s[b].kept;
                continue;
            }
            m.read_block(b, bb);
            for (uint32_t r = 0; r < m.s[b].whole; r++) {
                if (m.dropped.count(Impl::ref(b, r)))
                    continue;
                place++;
                auto it = m.blanks.find(Impl::ref(b, r));
                if (it == m.blanks.end() || named >= opt.named_blanks)
                    continue;
                const std::span<const uint8_t> rec(bb.data() + block_header_size + size_t(r) * m.rs,
                                                   m.rs);
                std::string fields;
                for (uint16_t fi : it->second)
                    fields += (fields.empty() ? "" : ", ") + h.fields[fi].name;
                note(RepairNote::Kind::blanked,
                     db.name() + ": " + record_name(h, rec, place) + " (block " +
                         std::to_string(b) + "): field " + fields +
                         " made blank, its blob pointer resolves to nothing");
                named++;
            }
        }
        if (blanked > named)
            note(RepairNote::Kind::blanked,
                 db.name() + ": " + plural(blanked - named, "more blob value", "more blob values") +
                     " made blank (their pointers resolve to nothing)",
                 blanked - named);
    }
    // Moved records were part of the header's count, so they are added before the comparison: 97
    // saved and 3 moved agree with a header that says 100.
    const uint64_t accounted = saved_ + moved_.size();
    if (accounted != h.records || m.n != h.blocks_file || !chain_whole)
        note(RepairNote::Kind::fixed,
             db.name() + ": header counts recomputed: " + plural(saved_, "record", "records") +
                 " (the header said " + std::to_string(h.records) + ")");
    if (!moved_.empty())
        note(RepairNote::Kind::moved,
             db.name() + ": " + plural(moved_.size(), "record", "records") +
                 " whose keys equal one kept before them or are out of order",
             moved_.size());
    note(RepairNote::Kind::saved, db.name() + ": " + plural(saved_, "record", "records") + " saved",
         saved_);
    // A table that was empty to begin with passes. One that claimed or held records and yields
    // none is refused, so that it is not replaced by an empty table.
    if (saved_ == 0 && (h.records > 0 || !moved_.empty())) {
        cannot_ = db.name() + ": no record could be saved; the table is left as it is";
        return false;
    }
    // The damaged file's header is taken over as it is but for the record count and the block
    // fields, so the table's field layout does not change.
    m.header = h.raw;
    put_le32(&m.header[h_records], saved_);
    put_header_blocks(m.header, uint16_t(m.order.size()));
    return true;
}

// Packs the kept records of one original block to the front, without gaps, and writes a fresh
// header over them. It needs k < order.size() and bs bytes at out. The records fit, since no more
// are kept than the block had room for.
bool Salvage::Impl::virtual_block(uint32_t k, uint8_t *out) const
{
    const uint16_t b = order[k];
    std::vector<uint8_t> src;
    if (!read_block(b, src))
        return false;
    // The caller uses one buffer for several blocks, so what the last one left after its records
    // must be cleared.
    std::memset(out, 0, bs);
    uint32_t at = 0;
    for (uint32_t r = 0; r < s[b].whole; r++) {
        if (dropped.count(ref(b, r)))
            continue;
        uint8_t *to = out + block_header_size + size_t(at) * rs;
        std::memcpy(to, src.data() + block_header_size + size_t(r) * rs, rs);
        apply_blanks(b, r, to);
        at++;
    }
    const uint32_t total = uint32_t(order.size());
    // Blocks are numbered from 1 while k starts at 0, so the next block is k + 2 and the previous
    // one is k. Of three blocks, k = 0 gets next 2 and prev 0, and k = 2 gets next 0 and prev 2.
    put_block_header(out, k + 1 < total ? uint16_t(k + 2) : 0, uint16_t(k), at, rs);
    return true;
}

// Presents the repaired table as if it were a file, to be read at any offset. The Reader shares
// the Impl, so it may outlive the Salvage, but not the BlockFile the analysis was given. analyse()
// must have returned true first.
Reader Salvage::virtual_db() const
{
    std::shared_ptr<const Impl> m = impl_;
    Reader r;
    r.size = m->h.header_size + uint64_t(m->order.size()) * m->bs;
    r.read = [m](uint64_t off, void *buf, size_t n) {
        uint8_t *to = static_cast<uint8_t *>(buf);
        const uint64_t end = m->h.header_size + uint64_t(m->order.size()) * m->bs;
        // The whole request must lie inside the file; there are no short reads. Written as a
        // difference because off + n could wrap.
        if (off > end || n > end - off)
            return false;
        std::vector<uint8_t> block(m->bs);
        // A request may cross the header and several blocks. With a 2048-byte header and 4096-byte
        // blocks, 5000 bytes from offset 2000 come as 48 of the header, all 4096 of block 0 and
        // 856 of block 1. A block is built anew for each request that touches it, so large reads
        // cost less.
        while (n > 0) {
            if (off < m->h.header_size) {
                const size_t c = size_t(std::min<uint64_t>(n, m->h.header_size - off));
                std::memcpy(to, m->header.data() + off, c);
                to += c, off += c, n -= c;
                continue;
            }
            const uint64_t k = (off - m->h.header_size) / m->bs;
            const uint64_t in = (off - m->h.header_size) % m->bs;
            if (!m->virtual_block(uint32_t(k), block.data()))
                return false;
            const size_t c = size_t(std::min<uint64_t>(n, m->bs - in));
            std::memcpy(to, block.data() + in, c);
            to += c, off += c, n -= c;
        }
        return true;
    };
    return r;
}

// Fetches a record by its place in the damaged file, not in the new table, which is how moved_
// names the records left out of that table. The index must be one of the block's whole records:
// past them the bytes would be padding.
bool Salvage::read_record(const RecordRef &r, std::vector<uint8_t> &out) const
{
    std::vector<uint8_t> b;
    if (!impl_->read_block(r.block, b))
        return false;
    out.assign(b.begin() + block_header_size + size_t(r.index) * impl_->rs,
               b.begin() + block_header_size + size_t(r.index + 1) * impl_->rs);
    impl_->apply_blanks(r.block, r.index, out.data());
    return true;
}

// Hashes a file's records the same way as the analysis, so the result can be held against the
// saved sum though blocks and blob locations differ. The sum grows as blocks are read, so it is
// complete only when true is returned. why may be null.
bool record_sum(BlockFile &db, uint64_t *sum, std::string *why)
{
    *sum = 0;
    const uint32_t rs = db.header().record_size;
    const std::vector<const Field *> bfields = blob_fields(db.header());
    std::vector<uint8_t> scratch;
    MaybeError e = db.for_each_block([&](const Block &b) {
        for (uint32_t i = 0; i < b.record_count; i++)
            *sum += record_hash(b.record(i).data(), rs, bfields, scratch);
        return true;
    });
    if (e && why)
        *why = e->message();
    return !e;
}

// Gives the header of an index tree with nothing in it yet: no records, no blocks, no levels. An
// entry is the key and 6 bytes more, so a 14-byte key makes 20-byte records. The old header is
// reused if it describes the same tree; otherwise one is built from the data file's.
std::vector<uint8_t> index_tree_header(const Header &data, uint16_t key_fields, uint8_t type,
                                       const Header *old)
{
    uint32_t key = 0;
    for (size_t i = 0; i < key_fields && i < data.fields.size(); i++)
        key += data.fields[i].size;
    // Equal sizes alone would not do, since two different keys can add up to the same length; type
    // and size are therefore compared field by field.
    if (old && old->file_type == type && old->record_size == key + 6 &&
        old->fields.size() == key_fields) {
        bool same = true;
        for (size_t i = 0; i < old->fields.size(); i++)
            same = same && old->fields[i].type == data.fields[i].type &&
                   old->fields[i].size == data.fields[i].size;
        if (same) {
            // What is not reset here, such as the old tree's block size and table name, carries
            // over unchanged.
            std::vector<uint8_t> h = old->raw;
            put_le32(&h[h_records], 0);
            put_header_blocks(h, 0);
            put_le16(&h[h_root_block], 1);
            h[h_levels] = 0;
            return h;
        }
    }
    /* Made from the data file's: the common part as an index tree has it
     * ("The primary index (.PX)"), then the key's descriptors, one
     * pointer and the table-name area. */
    const size_t width = table_name_width(data.version);
    // The common part, 2 bytes for each key field, a 4-byte pointer and the name area. The oldest
    // version gets exactly this size, while later ones get 2048 bytes or more.
    const size_t used = common_header_end + 2 * size_t(key_fields) + 4 + width;
    const size_t size = data.version == version_min ? used : std::max<size_t>(used, 2048);
    std::vector<uint8_t> h(size, 0);
    // Whatever is not overwritten below is inherited from the data file, so a header field that
    // differs in an index has to be set explicitly.
    std::memcpy(h.data(), data.raw.data(), common_header_end);
    put_le16(&h[h_record_size], uint16_t(key + 6));
    put_le16(&h[h_header_size], uint16_t(size));
    h[h_file_type] = type;
    /* Index blocks of at most 2 KiB: what every real index tree over a
     * file of larger blocks has (the four .PX and the .YG of the 16 KiB
     * tables at hand); with the data file's 16 KiB, one entry of a large
     * table's root would count more records than an entry holds. */
    h[h_block_kib] = std::min<uint8_t>(h[h_block_kib], 2);
    put_le32(&h[h_records], 0);
    put_header_blocks(h, 0);
    put_le16(&h[h_root_block], 1);
    h[h_levels] = 0;
    put_le16(&h[h_fields], key_fields);
    put_le16(&h[h_key_fields], 0);
    put_le32(&h[h_encryption1], 0);
    h[h_index_column] = 0;
    // These words came along with the copied common part and hold the data file's values, so they
    // are set to zero.
    for (size_t off : {size_t(0x16), size_t(0x1A), size_t(0x30), size_t(0x34), size_t(h_crypt_info1),
                       size_t(h_crypt_info2)})
        put_le32(&h[off], 0);
    put_le16(&h[h_word_3e], 0);
    put_le32(&h[h_auto_increment], 0);
    put_le16(&h[h_used_length], data.version == version_min ? 0 : uint16_t(used));
    h[h_ri_flags] = 0;
    h[0x56] = 0;
    // In a data file with a header extension the field descriptors come after it. The index header
    // made here has none, so they are written straight after the common part.
    const size_t desc = data.has_extension() ? extension_end : common_header_end;
    std::memcpy(&h[common_header_end], &data.raw[desc], 2 * size_t(key_fields));
    std::string name = data.table_name;
    const size_t dot = name.rfind('.');
    const std::string ext = type == type_px ? "PX" : type == type_yg ? "YG" : "Y";
    // Replaces what follows the last dot, so "orders.db" becomes "orders.PX" for a primary index.
    // The name is stored only if it is shorter than its area, which leaves at least one zero byte
    // after it.
    name = (dot == std::string::npos ? name : name.substr(0, dot)) + "." + ext;
    if (name.size() < width)
        std::memcpy(&h[common_header_end + 2 * size_t(key_fields) + 4], name.data(), name.size());
    return h;
}

std::vector<uint8_t> primary_index_header(const Header &db, const Header *old)
{
    return index_tree_header(db, db.key_fields, type_px, old);
}

// Keeps the source table's fields and record layout, so moved records can be copied in byte for
// byte. It is unkeyed because those records may have equal or unordered keys. The counts are the
// caller's and must match the blocks it writes.
std::vector<uint8_t> problems_table_header(const Header &db, uint32_t records, uint16_t blocks)
{
    std::vector<uint8_t> h = db.raw;
    h[h_file_type] = type_db_unkeyed;
    put_le16(&h[h_key_fields], 0);
    put_le32(&h[h_records], records);
    put_header_blocks(h, blocks);
    return h;
}

} // namespace paradox
