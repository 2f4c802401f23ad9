/*
 * The blob file (.MB): its block structure and the blob pointers of the
 * records that point into it ("The blob file (.MB)" in docs/format.md).
 */
#include "paradox/table.h"
#include "paradox/read_buffer.h"

#include <algorithm>

namespace paradox {

using namespace fmt;

/* Block starts are kept for the first 4 GiB, all that a u32 location can
 * name: 2^32 / 4096 bits = 128 KiB at most. */
constexpr uint64_t max_units = uint64_t(1) << 20;
/* The most of a blob that read_blob hands over at a time. */
constexpr uint32_t blob_piece = 65536;

MaybeError BlobFile::open(Reader r, const std::string &name)
{
    r_ = std::move(r);
    name_ = name;
    structure_known_ = false;
    any_start_ = false;
    starts_.clear();
    return std::nullopt;
}

void BlobFile::trust_any_block_start()
{
    starts_.assign(size_t(std::min<uint64_t>((r_.size + mb_unit - 1) / mb_unit, max_units) / 8 + 1),
                   0xFF);
    structure_known_ = true;
    any_start_ = true;
}

/* The blocks are visited through windows of this much (more where a
 * visit needs it): a read per window instead of one per block. */
constexpr uint64_t window_step = uint64_t(1) << 20;
/* The structure walk reads the whole file in windows of this much (more
 * where a visit needs it): as cat reads, so that the buffer stays in the
 * core's own cache from one read to the next, and the system's copy into
 * it and the walk's look at it cost less than through a megabyte. */
constexpr uint64_t walk_step = uint64_t(128) << 10;
/* The most a visit gets past its window's first megabyte. */
constexpr uint64_t visit_reach = window_step + mb_unit;

/* The failures of a structure step (their text made only when one fails,
 * out of the way of the walk's loop). */
[[gnu::cold, gnu::noinline]] static Error structure_error(const std::string &name, uint64_t off,
                                                           uint8_t type)
{
    auto err = [&](int64_t at, std::string text) {
        return Error{name, "mb-structure", -1, at, std::move(text)};
    };
    if (off == 0 && type != mb_header)
        return err(0, "the blob file does not start with its header block (type " +
                          std::to_string(type) + ")");
    if (type != mb_header && type != mb_single && type != mb_suballocated && type != mb_free)
        return err(int64_t(off), "unknown blob block type " + std::to_string(type));
    return err(int64_t(off), "a blob block of length 0");
}

/* Inline: the walk takes a step for every block of the file. */
inline MaybeError BlobFile::structure_step(uint64_t off, const uint8_t *h, uint64_t *next)
{
    const uint8_t type = h[mb_type];
    const uint16_t units = le16(&h[mb_units]);
    if ((off == 0 && type != mb_header) ||
        (type != mb_header && type != mb_single && type != mb_suballocated && type != mb_free) ||
        units == 0)
        return structure_error(name_, off, type);
    if (type == mb_suballocated && units != 1)
        long_sub_blocks_++;
    const uint64_t unit = off / mb_unit;
    if (unit < max_units)
        starts_[unit >> 3] |= uint8_t(1u << (unit & 7));
    *next = off + uint64_t(units) * mb_unit;
    return std::nullopt;
}

void BlobFile::walk_in_parts()
{
    structure_known_ = false;
    in_parts_ = true;
    parts_started_ = finishing_parts_ = false;
    parts_read_ = parts_next_ = 0;
}

MaybeError BlobFile::finish_walk_in_parts()
{
    if (!in_parts_)
        return structure_known_ ? std::nullopt
                                : std::optional(Error{name_, "mb-structure", -1, -1,
                                                      "the blob file's walk did not end"});
    finishing_parts_ = true;
    std::vector<BlobVisit> none;
    return visit_blocks(none, [](const BlobVisit &, std::span<const uint8_t>) {});
}

MaybeError BlobFile::check_structure()
{
    in_parts_ = false;
    structure_known_ = false;
    std::vector<BlobVisit> none;
    return visit_blocks(none, [](const BlobVisit &, std::span<const uint8_t>) {});
}

MaybeError BlobFile::visit_blocks(
    std::vector<BlobVisit> &visits,
    const std::function<void(const BlobVisit &, std::span<const uint8_t>)> &fn)
{
    auto err = [&](int64_t off, std::string text) {
        return Error{name_, "mb-structure", -1, off, std::move(text)};
    };
    auto before = [](const BlobVisit &x, const BlobVisit &y) {
        return x.off != y.off ? x.off < y.off : x.tag < y.tag;
    };
    /* Records written one after another name their blobs in file order
     * mostly: a look costs less than a sort. */
    if (!std::is_sorted(visits.begin(), visits.end(), before))
        std::sort(visits.begin(), visits.end(), before);
    const uint64_t size = r_.size;
    /* A walk in parts: the visits behind it are seen through windows of
     * their own (the structure is known there), the rest as it goes on. */
    if (in_parts_ && !structure_known_) {
        size_t behind = 0;
        while (behind < visits.size() && visits[behind].off < parts_read_)
            behind++;
        if (behind > 0) {
            std::vector<BlobVisit> back(visits.begin(), visits.begin() + ptrdiff_t(behind));
            visits.erase(visits.begin(), visits.begin() + ptrdiff_t(behind));
            structure_known_ = true;    /* for the offsets behind the walk */
            MaybeError e = visit_blocks(back, fn);
            structure_known_ = false;
            if (e)
                return e;
        }
    }
    const bool walk = !structure_known_;
    const bool partial = walk && in_parts_ && !finishing_parts_;
    /* While this walk is under way, a read_blob from fn (of a visit, whose
     * block start is known by then) takes the structure as it stands
     * instead of walking the whole file again. */
    struct Walking {
        bool &w, was;
        ~Walking() { w = was; }
    } walking{walking_, walking_};
    if (walk && (!in_parts_ || !parts_started_)) {
        starts_.assign(size_t(std::min<uint64_t>((size + mb_unit - 1) / mb_unit, max_units) / 8 + 1), 0);
        long_sub_blocks_ = 0;
        parts_started_ = in_parts_;
        parts_read_ = parts_next_ = 0;
    }
    if (walk)
        walking_ = true;
    auto need_end = [&](const BlobVisit &v) {
        return std::min(size, v.off + std::min<uint64_t>(v.need, visit_reach));
    };
    ReadBuffer buffer;
    std::span<uint8_t> win;
    /* The structure walk: the next block's header; and where it reads. */
    uint64_t next_block = walk && in_parts_ ? parts_next_ : 0;
    size_t vi = 0;
    uint64_t a = walk && in_parts_ ? parts_read_ : 0;
    for (;;) {
        if (walk ? a >= size || (partial && (vi == visits.size() || visits[vi].off >= size))
                 : vi == visits.size() || visits[vi].off >= size)
            break;
        if (!walk)
            a = visits[vi].off / mb_unit * mb_unit;
        /* The window: the next walk_step bytes whole when walking, else up to the
         * last byte its visits need; and as far as each visit that starts
         * in it needs. */
        uint64_t wend = walk ? std::min(size, a + walk_step) : a;
        size_t vj = vi;
        for (; vj < visits.size() && visits[vj].off < std::max(wend, walk ? wend : a + window_step) &&
               visits[vj].off < size;
             vj++) {
            uint64_t e = need_end(visits[vj]);
            if (walk)
                e = std::min(size, (e + mb_unit - 1) / mb_unit * mb_unit);
            wend = std::max(wend, e);
            if (wend - a > 4 * window_step) {
                vj++;
                break;
            }
        }
        /* Walking, every visit that starts in the window is seen in it
         * (with what it holds of those after a run of long ones). */
        while (walk && vj < visits.size() && visits[vj].off < wend)
            vj++;
        win = buffer.take(size_t(wend - a));
        const bool read = r_.read(a, win.data(), win.size());
        if (walk && read && walk_observer_)
            walk_observer_(a, win);
        if (walk) {
            while (next_block < wend) {
                if (next_block + 3 > size || !read) {
                    in_parts_ = false;  /* a failed walk is not taken up again */
                    return err(int64_t(next_block), "the blob file ends inside a block header");
                }
                if (auto e = structure_step(next_block, &win[size_t(next_block - a)], &next_block)) {
                    in_parts_ = false;
                    return e;
                }
            }
        }
        for (; vi < vj; vi++) {
            const BlobVisit &v = visits[vi];
            const uint64_t e = std::min(need_end(v), wend);
            fn(v, read && e > v.off ? std::span<const uint8_t>(&win[size_t(v.off - a)], size_t(e - v.off))
                                    : std::span<const uint8_t>());
        }
        if (walk)
            a = wend;
        if (walk && in_parts_) {
            parts_read_ = a;
            parts_next_ = next_block;
        }
    }
    if (partial && a < size) {
        /* The rest of the walk comes with later visits. */
        for (; vi < visits.size(); vi++)
            fn(visits[vi], {});
        return std::nullopt;
    }
    if (walk) {
        in_parts_ = finishing_parts_ = false;
        if (next_block != size)
            return err(int64_t(size), "the last blob block runs " +
                                          std::to_string(next_block - size) +
                                          " bytes past the end of the file");
        if (size == 0)
            return err(0, "the blob file is empty (it needs at least its header block)");
        structure_known_ = true;
    }
    for (; vi < visits.size(); vi++)
        fn(visits[vi], {});
    return std::nullopt;
}

uint32_t BlobFile::bytes_to_check(const BlobPointer &p, bool with_blob)
{
    if (p.index() == 0xFF)
        return uint32_t(std::min<uint64_t>(mb_single_data + uint64_t(with_blob ? p.length : 0),
                                           visit_reach));
    return with_blob ? mb_unit : uint32_t(mb_slots + mb_slot_count * mb_slot_size);
}

MaybeError BlobFile::check_start(const BlobPointer &p, const std::string &db_name,
                                 int64_t db_block, int64_t db_offset)
{
    const uint64_t off = p.mb_offset();
    if (off % mb_unit != 0 || off == 0)
        return Error{db_name, "blob-pointer", db_block, db_offset,
                     "blob pointer: location " + std::to_string(off) +
                         " is not the start of a 4 KiB blob block (" + name_ + ")"};
    const uint64_t unit = off / mb_unit;
    if (off >= r_.size || unit >= max_units || !((starts_[unit >> 3] >> (unit & 7)) & 1))
        return Error{db_name, "blob-pointer", db_block, db_offset,
                     "blob pointer: no blob block starts at offset " + std::to_string(off) +
                         " of the blob file (" + std::to_string(r_.size) + " bytes) (" + name_ +
                         ")"};
    return std::nullopt;
}

MaybeError BlobFile::check_pointer_in(const BlobPointer &p, std::span<const uint8_t> head,
                                      uint64_t *data_off, int64_t db_block, int64_t db_offset,
                                      const std::string &db_name)
{
    if (auto e = check_start(p, db_name, db_block, db_offset))
        return e;
    /* As much as locate reads of the block. */
    const size_t want = std::min<uint64_t>(mb_slots + mb_slot_count * mb_slot_size,
                                           r_.size - p.mb_offset());
    return check_head(p, head.data(), std::min(head.size(), want), data_off, db_name, db_block,
                      db_offset);
}

MaybeError BlobFile::locate(const BlobPointer &p, uint64_t *data_off, const std::string &db_name,
                            int64_t db_block, int64_t db_offset, std::vector<uint8_t> *keep)
{
    if (in_parts_ && !structure_known_ && !walking_ && p.mb_offset() >= parts_read_) {
        /* A walk in parts goes on to this block first. */
        std::vector<BlobVisit> one{{p.mb_offset(), 1, 0}};
        if (auto e = visit_blocks(one, [](const BlobVisit &, std::span<const uint8_t>) {}))
            return e;
    } else if (!in_parts_ && !structure_known_ && !walking_) {
        if (auto e = check_structure())
            return e;
    }
    if (auto e = check_start(p, db_name, db_block, db_offset))
        return e;
    const uint64_t off = p.mb_offset();
    /* One read for the block's header and its slot table (the whole 332
     * bytes a type 3 block starts with; a type 2 block needs 9).  With
     * keep, the read takes in the blob's bytes too where they are near:
     * the rest of a type 3 block's unit, or a type 2 block's blob of up to
     * blob_piece bytes. */
    uint8_t stack_head[mb_slots + mb_slot_count * mb_slot_size];
    size_t want = sizeof stack_head;
    if (keep)
        want = std::max<size_t>(want, p.index() == 0xFF
                                          ? mb_single_data + std::min<uint32_t>(p.length, blob_piece)
                                          : mb_unit);
    const size_t head = size_t(std::min<uint64_t>(want, r_.size - off));
    uint8_t *h = stack_head;
    if (keep) {
        keep->resize(head);
        h = keep->data();
    }
    if (head < mb_single_data || !r_.read(off, h, head)) {
        if (keep)
            keep->clear();
        return Error{db_name, "read", db_block, db_offset,
                     "blob pointer: the blob block could not be read (" + name_ + ")"};
    }
    return check_head(p, h, std::min(head, sizeof stack_head), data_off, db_name, db_block,
                      db_offset);
}

MaybeError BlobFile::check_head(const BlobPointer &p, const uint8_t *h, size_t head_checked,
                                uint64_t *data_off, const std::string &db_name, int64_t db_block,
                                int64_t db_offset)
{
    auto err = [&](const char *check, std::string text) {
        return Error{db_name, check, db_block, db_offset, "blob pointer: " + std::move(text) +
                                                              " (" + name_ + ")"};
    };
    if (head_checked < mb_single_data)
        return err("read", "the blob block could not be read");
    const uint64_t off = p.mb_offset();
    const uint8_t type = h[mb_type];
    const uint64_t block_len = uint64_t(le16(&h[mb_units])) * mb_unit;
    if (p.index() == 0xFF) {
        if (type != mb_single)
            return err("blob-pointer", "a single-blob pointer names a block of type " +
                                           std::to_string(type));
        const uint32_t len = le32(&h[mb_single_length]);
        const uint16_t mod = le16(&h[mb_single_modification]);
        if (len != p.length)
            return err("blob-length", "the record says " + std::to_string(p.length) +
                                          " bytes, the blob block " + std::to_string(len));
        if (mod != p.modification)
            return err("blob-modification",
                       "modification number " + std::to_string(p.modification) +
                           " in the record, " + std::to_string(mod) + " in the blob block");
        if (mb_single_data + uint64_t(len) > block_len)
            return err("blob-length", "the blob runs past the end of its block");
        if (any_start_ && off + mb_single_data + uint64_t(len) > r_.size)
            return err("blob-length", "the blob runs past the end of the file");
        *data_off = off + mb_single_data;
        return std::nullopt;
    }
    if (p.index() >= mb_slot_count)
        return err("blob-slot", "slot " + std::to_string(p.index()) + " (a block has 64)");
    if (type != mb_suballocated)
        return err("blob-pointer", "a slot pointer names a block of type " +
                                       std::to_string(type));
    if (any_start_ && off + mb_unit > r_.size)
        return err("blob-pointer", "the suballocated block runs past the end of the file");
    const size_t so = mb_slots + size_t(p.index()) * mb_slot_size;
    if (so + mb_slot_size > head_checked)
        return err("read", "the blob slot could not be read");
    const uint8_t *slot = h + so;
    const uint32_t data = uint32_t(slot[0]) * mb_chunk;
    const uint32_t chunks = slot[1];
    const uint16_t mod = le16(&slot[2]);
    const uint32_t last = slot[4];
    if (data == 0 || last == 0 || chunks == 0)
        return err("blob-slot", "slot " + std::to_string(p.index()) + " is free");
    if (last > mb_chunk)
        return err("blob-slot", "slot " + std::to_string(p.index()) + " uses " +
                                    std::to_string(last) + " bytes of its last 16-byte chunk");
    const uint32_t len = (chunks - 1) * mb_chunk + last;
    if (len != p.length)
        return err("blob-length", "the record says " + std::to_string(p.length) +
                                      " bytes, slot " + std::to_string(p.index()) + " holds " +
                                      std::to_string(len));
    if (mod != p.modification)
        return err("blob-modification", "modification number " + std::to_string(p.modification) +
                                            " in the record, " + std::to_string(mod) +
                                            " in slot " + std::to_string(p.index()));
    if (data < mb_first_data_offset || data + uint64_t(chunks) * mb_chunk > mb_unit)
        return err("blob-slot", "slot " + std::to_string(p.index()) +
                                    " places its data outside the block");
    *data_off = off + data;
    return std::nullopt;
}

MaybeError BlobFile::check_pointer(const BlobPointer &p, int64_t db_block, int64_t db_offset,
                                   const std::string &db_name)
{
    uint64_t data;
    return locate(p, &data, db_name, db_block, db_offset);
}

MaybeError BlobFile::read_blob(const BlobPointer &p,
                               const std::function<void(std::span<const uint8_t>)> &fn)
{
    uint64_t data;
    std::vector<uint8_t> buf;
    if (auto e = locate(p, &data, name_, -1, -1, &buf))
        return e;
    /* What the read of the block's head took in of the blob first: for
     * most blobs, all of it. */
    uint64_t done = 0;
    const uint64_t off = p.mb_offset();
    if (data - off < buf.size()) {
        done = std::min<uint64_t>(p.length, buf.size() - (data - off));
        if (done)
            fn(std::span<const uint8_t>(buf.data() + (data - off), size_t(done)));
    }
    buf.resize(size_t(std::min<uint64_t>(p.length - done, blob_piece)));
    while (done < p.length) {
        const size_t n = size_t(std::min<uint64_t>(buf.size(), p.length - done));
        if (!r_.read(data + done, buf.data(), n))
            return Error{name_, "read", -1, int64_t(data + done), "the blob could not be read"};
        fn(std::span<const uint8_t>(buf.data(), n));
        done += n;
    }
    return std::nullopt;
}

} // namespace paradox
