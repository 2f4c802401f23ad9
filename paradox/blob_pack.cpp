/*
 * paradox/blob_pack.cpp - the layout of a fresh blob file (see blob_pack.h).
 */
#include "paradox/blob_pack.h"
#include "paradox/hash.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace paradox {

using namespace fmt;

// Plans the block layout of a new blob file, builds its header block, and checks a finished file
// in one pass. Blobs go to place() one at a time: entries_ is the free-space table as it will be
// written, open_ lists the entries that still take blobs, and end_ is the next unit to hand out.
// blob_header_block() puts such a table behind the old header bytes. The check works the other way
// round: step() loads the live entries from unit 0 and strikes each off when its block comes by,
// so finish() expects none left.
bool BlobLayout::place(bool single, uint32_t length, Placed *out)
{
    *out = Placed{};
    if (single) {
        // Rounds up to whole units in 64 bits, so a length near 4 GiB does not wrap. With 9 bytes
        // before the data, 4087 bytes fill one unit exactly and 4088 take two.
        const uint64_t units = (uint64_t(mb_single_data) + length + mb_unit - 1) / mb_unit;
        out->unit = uint32_t(end_);
        out->location = uint32_t(end_ * mb_unit) | 0xFF;
        end_ += units;
        return end_ * mb_unit <= (uint64_t(1) << 32);
    }
    // An empty blob still takes one chunk; with none, the next blob of the block would get the
    // same data offset.
    const uint32_t chunks = std::max<uint32_t>(1, (length + mb_chunk - 1) / mb_chunk);
    if (chunks > mb_block_chunks)
        return false;
    /* The first block in table order that holds it. */
    size_t at = open_.size();
    for (size_t i = 0; i < open_.size(); i++)
        if (entries_[open_[i].entry].count >= chunks) {
            at = i;
            break;
        }
    if (at == open_.size()) {
        BlobEntry e{uint32_t(end_), mb_entry_sub, uint16_t(mb_block_chunks)};
        uint32_t index = uint32_t(entries_.size());
        // A dead entry is reused before the table grows, so the table need not hold an entry for
        // every type 3 block ever opened.
        for (uint32_t i = 0; i < entries_.size(); i++)
            if (!(entries_[i].kind & 2)) {
                index = i;
                break;
            }
        if (index == entries_.size()) {
            if (entries_.size() >= mb_max_entries)
                return false;
            entries_.push_back(e);
        } else {
            entries_[index] = e;
        }
        /* open_ stays in the order of the entries. */
        Open o;
        o.entry = index;
        // The search above takes the first fit in open_, so a reused entry must go in at its table
        // position. With entries 0, 2 and 5 open, a new block in entry 3 goes before 5.
        auto pos = std::find_if(open_.begin(), open_.end(),
                                [&](const Open &x) { return x.entry > index; });
        at = size_t(pos - open_.begin());
        open_.insert(pos, o);
        out->new_block = true;
        end_++;
        if (end_ * mb_unit > (uint64_t(1) << 32))
            return false;
    }
    // These references are taken only now because the push_back and insert above can move the
    // elements.
    Open &o = open_[at];
    BlobEntry &e = entries_[o.entry];
    out->unit = e.unit;
    out->slot = uint8_t(o.next_slot);
    out->data_offset = o.next_data;
    // Block offsets are multiples of 4096, so the low byte is free for the slot: unit 5, slot 63
    // gives 0x503F.
    out->location = e.unit * mb_unit | uint32_t(o.next_slot);
    o.next_slot--;
    o.next_data += chunks * mb_chunk;
    if (e.count == chunks) {
        /* Full: the entry turns dead and keeps its last count. */
        e.kind = mb_entry_dead_sub;
        out->block_full = true;
        open_.erase(open_.begin() + ptrdiff_t(at));
    } else {
        // Cannot wrap: the block was picked for having at least this many chunks, or is new and
        // has them all.
        e.count = uint16_t(e.count - chunks);
        if (o.next_slot < 0) {
            /* Every slot used, chunks left: the entry stays live with its
             * count (never seen in a real file), but takes no more blobs. */
            out->block_full = true;
            open_.erase(open_.begin() + ptrdiff_t(at));
        }
    }
    return true;
}

bool BlobUse::claim(const BlobPointer &p)
{
    const uint64_t unit = p.mb_offset() / mb_unit;
    if (unit >= bits_.size())
        bits_.resize(size_t(std::max<uint64_t>(unit + 1, bits_.size() * 2)), 0);
    // A type 2 blob uses bit 0, the same bit as slot 0, so a unit named both ways also counts as
    // shared. The mask keeps the shift below 64.
    const uint64_t bit = uint64_t(1) << (p.index() == 0xFF ? 0 : (p.index() & 63));
    if (bits_[unit] & bit)
        return false;
    bits_[unit] |= bit;
    return true;
}

std::vector<uint8_t> blob_header_block(std::span<const uint8_t> old_head,
                                       const std::vector<BlobEntry> &entries)
{
    std::vector<uint8_t> b(mb_unit, 0);
    std::memcpy(b.data(), old_head.data(), std::min(old_head.size(), mb_free_table));
    size_t at = mb_free_table;
    // Nothing here limits the count; the caller must pass no more entries than fit, which place()
    // ensures with mb_max_entries. The zeros left behind the last entry end the table for a
    // reader.
    for (const BlobEntry &e : entries) {
        put_le32(&b[at], e.unit * mb_unit | e.kind);
        put_le16(&b[at + 4], e.count);
        at += mb_entry_size;
    }
    return b;
}

bool blob_header_is_known(std::span<const uint8_t> head)
{
    if (head.size() < mb_free_table || head[mb_type] != mb_header || le16(&head[mb_units]) != 1)
        return false;
    return std::memcmp(&head[mb_layout_fields], mb_layout_values, sizeof mb_layout_values) == 0;
}

FreshBlobCheck::FreshBlobCheck(std::string name, uint64_t size)
    : name_(std::move(name)), size_(size), units_(size / mb_unit)
{
    if (size < mb_unit || size % mb_unit != 0)
        error_ = err(int64_t(size), "the blob file is not a whole number of 4 KiB units");
}

Error FreshBlobCheck::err(int64_t off, std::string text) const
{
    return Error{name_, "mb-fresh", -1, off, std::move(text)};
}

void FreshBlobCheck::add(uint64_t from, std::span<const uint8_t> bytes)
{
    if (error_)
        return;
    // Pieces must join without gap or overlap, since step() carries its state from unit to unit.
    if (from != seen_ * mb_unit || bytes.size() % mb_unit != 0 ||
        seen_ + bytes.size() / mb_unit > units_) {
        error_ = err(int64_t(from), "the blob file was not read in order");
        return;
    }
    for (size_t k = 0; k < bytes.size() / mb_unit && !error_; k++, seen_++)
        error_ = step(seen_, bytes.data() + k * mb_unit);
}

MaybeError FreshBlobCheck::step(uint64_t u, const uint8_t *p)
{
    // Hashed before any return below, so units inside a long type 2 block count in the sum too.
    sum_ += unit_hash(u, p, mb_unit);
    if (u == 0) {
        if (p[mb_type] != mb_header || le16(p + mb_units) != 1)
            return err(0, "the header block is not first");
        for (size_t at = mb_free_table; at + mb_entry_size <= mb_unit; at += mb_entry_size) {
            const uint32_t loc = le32(p + at);
            const uint16_t count = le16(p + at + 4);
            if (loc == 0 && count == 0)
                break;
            const uint8_t kind = uint8_t(loc & 0xFF);
            if (kind == mb_entry_free || kind == mb_entry_dead_free)
                return err(int64_t(at), "a fresh file with an entry for a free block");
            if (kind == mb_entry_sub && !live_.emplace(loc / mb_unit, count).second)
                return err(int64_t(at), "two entries for one block");
        }
        next_block_ = 1;
        return std::nullopt;
    }
    // Units inside a type 2 block hold blob data, not a block header. A block of 2 units at unit 3
    // sets next_block_ to 5, and unit 4 is only hashed.
    if (u != next_block_)
        return std::nullopt;
    const uint8_t type = p[mb_type];
    const uint16_t len = le16(p + mb_units);
    if (len == 0 || (type != mb_single && type != mb_suballocated) ||
        (type == mb_suballocated && len != 1))
        return err(int64_t(u * mb_unit), "a block of type " + std::to_string(type) +
                                             " and length " + std::to_string(len) +
                                             " in a fresh file");
    next_block_ = u + len;
    if (type != mb_suballocated)
        return std::nullopt;
    uint32_t used = 0;
    for (unsigned i = 0; i < mb_slot_count; i++) {
        const uint8_t *slot = p + mb_slots + i * mb_slot_size;
        if (slot[0] != 0)
            used += slot[1];
    }
    // Must come before the subtraction below, which would wrap to a huge free count.
    if (used > mb_block_chunks)
        return err(int64_t(u * mb_unit), "the slots use more chunks than a block has");
    const uint32_t free = mb_block_chunks - used;
    auto it = live_.find(uint32_t(u));
    if (free > 0 && (it == live_.end() || it->second != free))
        return err(int64_t(u * mb_unit), "a suballocated block with " + std::to_string(free) +
                                             " free chunks is not listed with that count");
    if (free == 0 && it != live_.end())
        return err(int64_t(u * mb_unit), "a full suballocated block listed as having room");
    // Struck off once matched; what is left at the end names no type 3 block.
    if (it != live_.end())
        live_.erase(it);
    return std::nullopt;
}

MaybeError FreshBlobCheck::finish(uint64_t *unit_sum)
{
    *unit_sum = sum_;
    if (error_)
        return error_;
    if (seen_ != units_)
        return err(int64_t(seen_ * mb_unit), "the blob file was not read whole");
    if (next_block_ != units_)
        return err(int64_t(size_), "the last block does not end at the end of the file");
    if (!live_.empty())
        return err(mb_free_table, "an entry names no suballocated block");
    return std::nullopt;
}

MaybeError check_fresh_blob_file(const std::string &name, const Reader &r, uint64_t *unit_sum)
{
    FreshBlobCheck check(name, r.size);
    std::vector<uint8_t> buf;
    constexpr uint64_t per_read = 256;      /* units a read: 1 MiB */
    const uint64_t units = r.size / mb_unit;
    for (uint64_t u0 = 0; u0 < units && !check.failed(); u0 += per_read) {
        // The last read may be short: 600 units are read as 256, 256 and 88.
        const uint64_t n = std::min(per_read, units - u0);
        buf.resize(size_t(n * mb_unit));
        if (!r.read(u0 * mb_unit, buf.data(), buf.size())) {
            *unit_sum = 0;
            return Error{name, "mb-fresh", -1, int64_t(u0 * mb_unit),
                         "the blob file could not be read"};
        }
        check.add(u0 * mb_unit, buf);
    }
    return check.finish(unit_sum);
}

} // namespace paradox
