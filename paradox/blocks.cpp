/*
 * Data blocks: reading, the chain walk and the free list, and the check of
 * a .PX or .Y against what it indexes (docs/format.md: "Data blocks and the
 * chain", "The free list", "The primary index (.PX)").
 */
#include "paradox/table.h"
#include "paradox/read_buffer.h"

#include <algorithm>
#include <cstring>

namespace paradox {

using namespace fmt;

/* Visited sets: one bit per possible block number (u16), 8 KiB. */
constexpr size_t bitmap_bytes = 65536 / 8;
// Block n is bit n & 7 of byte n >> 3, so block 13 is bit 5 of byte 1. The sets have 65536 bits,
// so no u16 block number falls outside them.
static bool test_bit(const std::vector<uint8_t> &m, uint32_t n) { return (m[n >> 3] >> (n & 7)) & 1; }
static void set_bit(std::vector<uint8_t> &m, uint32_t n) { m[n >> 3] |= uint8_t(1u << (n & 7)); }

// The reader holds a view, not a copy: the bytes must outlive it and every copy of it.
Reader memory_reader(std::span<const uint8_t> bytes)
{
    Reader r;
    r.size = bytes.size();
    r.read = [bytes](uint64_t off, void *buf, size_t n) {
        // Testing off first keeps the subtraction from wrapping, and off + n is never formed, as
        // it could overflow. Of 100 bytes, a read of 20 at offset 90 is refused because only 10
        // remain; nothing is copied in part.
        if (off > bytes.size() || n > bytes.size() - off)
            return false;
        if (n)
            std::memcpy(buf, bytes.data() + off, n);
        return true;
    };
    return r;
}

Error BlockFile::error(const char *check, int64_t block, int64_t offset, std::string text,
                       ErrorKind kind) const
{
    return Error{name_, check, block, offset, std::move(text), kind};
}

MaybeError BlockFile::open(Reader r, const std::string &name, FileKind kind)
{
    r_ = std::move(r);
    name_ = name;
    // Everything learned from a previously opened file is dropped here, or the next walk would use
    // its chain bits, next words or window for the new one.
    chain_known_ = next_known_ = false;
    next_of_.clear();
    chain_bits_.assign(bitmap_bytes, 0);
    window_.clear();
    win_first_ = win_count_ = 0;
    win_next_ = 1;
    /* The header size is a u16, so its first 64 KiB hold any header. */
    std::vector<uint8_t> head(size_t(std::min<uint64_t>(r_.size, 0xFFFF)));
    if (!head.empty() && !r_.read(0, head.data(), head.size()))
        return error("read", -1, 0, "the header could not be read");
    return parse_header(head, r_.size, kind, name_, &h_);
}

// The Block only points at p, so it is good as long as the caller's buffer is left alone. No
// offset is checked here; that is left to the chain walk.
static Block block_from(uint16_t n, const uint8_t *p, uint32_t bs, uint16_t record_size)
{
    Block b;
    b.number = n;
    b.next = le16(p + block_next);
    b.prev = le16(p + block_prev);
    b.last_offset = les16(p + block_last_offset);
    b.record_size = record_size;
    b.bytes = std::span<const uint8_t>(p, bs);
    // The offset is that of the last record's start, so the count is one more than the quotient:
    // records of 100 bytes with last offset 200 make 3. A negative offset means an empty block.
    b.record_count = b.last_offset < 0 ? 0 : uint32_t(b.last_offset) / record_size + 1;
    return b;
}

// Builds a stand-alone image of a block from the stored summaries: its header, then 2 * k key
// bytes. Block n is at index n - 1, so the caller must have ruled out 0. The image lives in
// summary_out_ and the next call overwrites it.
Block BlockFile::summary_block(uint16_t n)
{
    const BlockSummaries &s = *summaries_;
    const size_t k = s.key_len;
    summary_out_.resize(block_header_size + 2 * k);
    std::memcpy(summary_out_.data(), &s.heads[size_t(n - 1) * block_header_size],
                block_header_size);
    if (k)
        std::memcpy(summary_out_.data() + block_header_size, &s.keys[size_t(n - 1) * 2 * k], 2 * k);
    // The count must be worked out with the real record size first; only then is record_size
    // narrowed to the key length, the spacing of what the image holds.
    Block b = block_from(n, summary_out_.data(), 0, h_.record_size);
    b.bytes = summary_out_;
    b.record_size = uint32_t(k);
    return b;
}

/* Read-ahead window of the chain walk. */
constexpr uint32_t window_bytes = 256 * 1024;
/* One read of the pass in file order: as many bytes as cat reads at a
 * time.  A buffer this small stays in the core's own cache between reads,
 * so the system's copy into it is faster than into a megabyte that has
 * gone out to the shared cache, and the checks of its blocks that follow
 * at once find them there; a read this large costs no more system calls
 * than cat's. */
constexpr uint32_t pass_bytes = 128 * 1024;

// Visits blocks 1 to blocks_file as they lie in the file, those on the free list included, and
// neither uses nor changes what is known of the chain. A block's bytes are valid only during its
// call of fn, as the next read may reuse the buffer. When fn returns false the pass stops, and
// that is not an error.
MaybeError BlockFile::for_each_block_in_file_order(const BlockFn &fn)
{
    const uint32_t bs = h_.block_size();
    if (h_.file_end() > r_.size)
        return error("file-extent", -1, int64_t(r_.size), "the file is shorter than its blocks");
    // At least one block a read, even if a block were larger than pass_bytes. Blocks of 4096 bytes
    // come 32 at a time, so 70 of them take reads of 32, 32 and 6.
    const uint32_t per = std::max<uint32_t>(1, pass_bytes / bs);
    ReadBuffer buffer;
    // The counter is 32 bits wide because blocks_file can be 65535, which a u16 counter could
    // never pass.
    for (uint32_t first = 1; first <= h_.blocks_file;) {
        const uint32_t count = std::min<uint32_t>(per, uint32_t(h_.blocks_file) - first + 1);
        const uint64_t off = block_offset(uint16_t(first));
        const std::span<uint8_t> buf = buffer.take(size_t(count) * bs);
        if (!r_.read(off, buf.data(), buf.size()))
            return error("read", first, int64_t(off), "the blocks could not be read whole");
        for (uint32_t i = 0; i < count; i++)
            if (!fn(block_from(uint16_t(first + i), buf.data() + size_t(i) * bs, bs,
                               h_.record_size)))
                return std::nullopt;
        first += count;
    }
    return std::nullopt;
}

// Gives block n from the summaries if there are any, else from the window, refilling it on a miss.
// The Block points into the shared window, so it holds only until a later call has to read.
MaybeError BlockFile::read_ahead(uint16_t n, Block *out)
{
    if (n == 0 || n > h_.blocks_file)
        return error("block-number", n, -1,
                     "block " + std::to_string(n) + " is outside 1.." +
                         std::to_string(h_.blocks_file));
    if (summaries_) {
        *out = summary_block(n);
        return std::nullopt;
    }
    const uint32_t bs = h_.block_size();
    if (n < win_first_ || n >= uint32_t(win_first_) + win_count_ || win_count_ == 0) {
        const uint32_t per = std::max<uint32_t>(1, window_bytes / bs);
        uint32_t want;
        // After a whole walk the next words are known, so the read covers just the run that the
        // chain follows in file order. If 5 leads to 6, 6 to 7 and 7 to 20, a miss at 5 reads
        // three blocks. The bound is tested before next_of_ is indexed.
        if (next_known_) {
            want = 1;
            while (want < per && n + want <= h_.blocks_file && next_of_[n + want - 1] == n + want)
                want++;
        } else {
            // Without that knowledge the window grows only while misses go straight on: a chain 1,
            // 2, 3... reads block 1, then 2 to 3, then 4 to 7, doubling up to window_bytes. A jump
            // elsewhere starts again at one block, so a scattered chain does not read much it will
            // not use.
            const bool follows = win_count_ != 0 && n == uint32_t(win_first_) + win_count_;
            win_next_ = follows ? std::min(per, win_next_ * 2) : 1;
            want = win_next_;
        }
        const uint16_t count = uint16_t(std::min<uint32_t>(want, uint32_t(h_.blocks_file) - n + 1));
        const uint64_t off = block_offset(n);
        window_.resize(size_t(count) * bs);
        // Emptied before the read, so that a failure cannot leave the old block numbers standing
        // over partly overwritten bytes.
        win_count_ = 0;
        if (off + window_.size() > r_.size || !r_.read(off, window_.data(), window_.size()))
            return error("read", n, int64_t(off), "the block could not be read whole");
        win_first_ = n;
        win_count_ = count;
    }
    *out = block_from(n, window_.data() + size_t(n - win_first_) * bs, bs, h_.record_size);
    return std::nullopt;
}

// Reads one block into the caller's own buffer, past both the window and the summaries. The bytes
// therefore survive later reads by others, which the index tree walk and its nested levels depend
// on.
MaybeError BlockFile::read_block(uint16_t n, std::vector<uint8_t> &buf, Block *out)
{
    if (n == 0 || n > h_.blocks_file)
        return error("block-number", n, -1,
                     "block " + std::to_string(n) + " is outside 1.." +
                         std::to_string(h_.blocks_file));
    const uint32_t bs = h_.block_size();
    const uint64_t off = block_offset(n);
    buf.resize(bs);
    if (off + bs > r_.size || !r_.read(off, buf.data(), bs))
        return error("read", n, int64_t(off), "the block could not be read whole");
    *out = block_from(n, buf.data(), bs, h_.record_size);
    return std::nullopt;
}

/* The header's block numbers before any block is read. */
static MaybeError check_block_counts(const BlockFile &f)
{
    const Header &h = f.header();
    const uint64_t end = h.file_end();
    if (end > f.file_size())
        return f.error("file-extent", -1, int64_t(f.file_size()),
                       "the file is " + std::to_string(f.file_size()) +
                           " bytes long, but its header describes " +
                           std::to_string(h.blocks_file) +
                           (h.blocks_file == 1 ? " block of " : " blocks of ") +
                           std::to_string(h.block_size()) + " bytes after a " +
                           std::to_string(h.header_size) + "-byte header (" +
                           std::to_string(end) + " bytes)");
    // Each word is paired with its header offset so that the error points at the field. Blocks are
    // numbered from 1, so a value equal to blocks_file is in range, and 0 stands for none.
    struct { uint16_t v; size_t off; const char *name; } words[] = {
        {h.first_block, h_first_block, "first block (0x0E)"},
        {h.last_block, h_last_block, "last block (0x10)"},
        {h.free_head, h_free_head, "free-list head (0x4D)"},
        {h.blocks_used, h_blocks_used, "blocks in use (0x0A)"},
    };
    for (const auto &w : words)
        if (w.v > h.blocks_file)
            return f.error("block-counts", -1, int64_t(w.off),
                           std::string("the ") + w.name + " is " + std::to_string(w.v) +
                               ", past the " + std::to_string(h.blocks_file) +
                               " blocks in the file");
    if (h.blocks_file == 0) {
        if (h.first_block != 0 || h.last_block != 0)
            return f.error("first-block", -1, h_first_block,
                           "a file without blocks must have first and last block 0");
    } else if (h.first_block == 0 || h.last_block == 0) {
        /* Any block may head the chain: the original engine frees block 1
         * like any other (docs/format.md, "Checks: damage and warnings"). */
        return f.error("first-block", -1, h_first_block,
                       "a file with blocks must name its first and last block (0x0E, 0x10)");
    }
    return std::nullopt;
}

MaybeError ChainWalker::start()
{
    started_ = true;
    // Checked before the first block is read: from here on the first block number is in range and
    // the file is long enough for every block its header counts.
    if (auto e = check_block_counts(f_))
        return e;
    f_.chain_bits_.assign(bitmap_bytes, 0);
    /* The next words of the last whole walk size this walk's reads; they
     * are only a guide, every block read is checked again. */
    if (f_.next_of_.size() != size_t(f_.h_.blocks_file) + 1)
        f_.next_of_.assign(size_t(f_.h_.blocks_file) + 1, 0);
    // Stays false until finish() has accepted the whole walk; a walk given up halfway leaves chain
    // bits that on_chain() and the free-list check must not take as complete.
    f_.chain_known_ = false;
    next_ = f_.h_.first_block;
    return std::nullopt;
}

// Compares what the walk added up with the header, once the chain has ended. It can only run then,
// since the last block, the block count and the record count are known no earlier.
MaybeError ChainWalker::finish()
{
    finished_ = true;
    const Header &h = f_.h_;
    // A file without blocks passes: prev_ is still 0 and so is the header's last block.
    if (prev_ != h.last_block)
        return f_.error("chain-tail", prev_ ? prev_ : -1, h_last_block,
                        "the chain ends at block " + std::to_string(prev_) +
                            ", but the header's last block (0x10) is " +
                            std::to_string(h.last_block));
    if (count_ != h.blocks_used)
        return f_.error("chain-length", -1, h_blocks_used,
                        "the chain has " + std::to_string(count_) +
                            " blocks, but the header says " + std::to_string(h.blocks_used) +
                            " blocks in use (0x0A)");
    if (records_ != h.records)
        return f_.error("record-count", -1, h_records,
                        "the blocks hold " + std::to_string(records_) +
                            " records, but the header says " + std::to_string(h.records));
    // Set only after all three totals agree. next_known_ lets later walks size their reads by the
    // next words collected on this one.
    f_.chain_known_ = true;
    f_.next_known_ = true;
    return std::nullopt;
}

// Hands out one checked block per call. At the end of the chain it sets *done and returns the
// verdict of finish(), so a caller has to look at the error before it looks at *done. The Block is
// a view that the following call may invalidate.
MaybeError ChainWalker::next(Block *out, bool *done)
{
    *done = false;
    if (finished_) {
        *done = true;
        return std::nullopt;
    }
    if (!started_)
        if (auto e = start())
            return e;
    if (next_ == 0) {
        *done = true;
        return finish();
    }
    const Header &h = f_.h_;
    const uint16_t n = next_;
    // Range first: the number comes from the previous block, or from the header, and is used below
    // as an index into next_of_.
    if (n > h.blocks_file)
        return f_.error("chain-next", prev_, prev_ ? int64_t(f_.block_offset(prev_)) : -1,
                        "the next block is " + std::to_string(n) + ", past the " +
                            std::to_string(h.blocks_file) + " blocks in the file");
    // No block is entered twice, so even a damaged chain ends after at most blocks_file steps. The
    // error is placed at the block whose next word leads back.
    if (test_bit(f_.chain_bits_, n))
        return f_.error("chain-loop", prev_, prev_ ? int64_t(f_.block_offset(prev_)) : -1,
                        "the chain comes back to block " + std::to_string(n) + " (a loop)");
    set_bit(f_.chain_bits_, n);
    Block b;
    if (auto e = f_.read_ahead(n, &b))
        return e;
    const int64_t off = int64_t(f_.block_offset(n));
    // The links must agree both ways; the first block has to carry 0 here, as prev_ starts out.
    if (b.prev != prev_)
        return f_.error("chain-prev", n, off + int64_t(block_prev),
                        "the previous-block word is " + std::to_string(b.prev) +
                            ", but the chain came from block " + std::to_string(prev_));
    const int32_t rs = h.record_size;
    if (b.last_offset < 0) {
        if (b.last_offset != -rs)
            return f_.error("block-offset", n, off + int64_t(block_last_offset),
                            "the last-record offset " + std::to_string(b.last_offset) +
                                " is negative but not -(record size " + std::to_string(rs) +
                                ")");
        /* The original engine leaves an empty block on the chain only as the
         * lone block of an emptied table; other writers leave them anywhere.
         * Nothing is lost or ambiguous: counted, and a pack drops them. */
        if (!(prev_ == 0 && b.next == 0))
            empty_blocks_++;
    } else {
        // Ensures that every record counted lies inside the block, so callers can use them without
        // a check of their own. With 100-byte records and a capacity of 20, offsets 0, 100 and so
        // on up to 1900 pass, while 250 and 2000 do not.
        if (b.last_offset % rs != 0 || uint32_t(b.last_offset / rs) >= h.capacity())
            return f_.error("block-offset", n, off + int64_t(block_last_offset),
                            "the last-record offset " + std::to_string(b.last_offset) +
                                " is not a multiple of the record size " + std::to_string(rs) +
                                " below the block's capacity of " +
                                std::to_string(h.capacity()) + " records");
    }
    count_++;
    records_ += b.record_count;
    // Recorded only for a block that passed; next_ itself is not tested until the next call.
    f_.next_of_[n] = b.next;
    prev_ = n;
    next_ = b.next;
    *out = b;
    return std::nullopt;
}

// Walks the chain with a walker of its own. If fn returns false, the walk ends before finish(), so
// the header totals stay unchecked and chain_known_ stays false.
MaybeError BlockFile::for_each_block(const BlockFn &fn)
{
    ChainWalker w(*this);
    for (;;) {
        Block b;
        bool done;
        if (auto e = w.next(&b, &done))
            return e;
        if (done || !fn(b))
            return std::nullopt;
    }
}

// Follows the free list from the header and proves that, with the chain, it accounts for every
// block in the file.
MaybeError BlockFile::check_free_list()
{
    // The test against chain_bits_ below needs a complete walk, so one is made here if none has
    // succeeded yet.
    if (!chain_known_)
        if (auto e = for_each_block([](const Block &) { return true; }))
            return e;
    std::vector<uint8_t> seen(bitmap_bytes, 0), buf;
    uint32_t count = 0;
    unmarked_free_ = 0;
    uint16_t prev = 0;
    for (uint16_t n = h_.free_head; n != 0;) {
        // Where the bad number was read: the previous free block, or the header's free-list head
        // for the first step.
        const int64_t from = prev ? int64_t(block_offset(prev)) : int64_t(h_free_head);
        if (n > h_.blocks_file)
            return error("free-list-next", prev ? prev : -1, from,
                         "the free list names block " + std::to_string(n) + ", past the " +
                             std::to_string(h_.blocks_file) + " blocks in the file");
        if (test_bit(chain_bits_, n))
            return error("free-list-chain", prev ? prev : -1, from,
                         "the free list names block " + std::to_string(n) +
                             ", which is on the chain");
        if (test_bit(seen, n))
            return error("free-list-loop", prev ? prev : -1, from,
                         "the free list comes back to block " + std::to_string(n) +
                             " (a loop)");
        set_bit(seen, n);
        Block b;
        // Summaries stand in for the file here as well; the range test above is what
        // summary_block() needs.
        if (summaries_)
            b = summary_block(n);
        else if (auto e = read_block(n, buf, &b))
            return e;
        /* The original engine marks a free block empty; one that is not
         * holds leftovers only, since the chain's records add up to 0x06. */
        if (b.last_offset != -int32_t(h_.record_size))
            unmarked_free_++;
        count++;
        prev = n;
        n = b.next;
    }
    // The tests above keep both lists free of repeats and of common blocks, so equal totals mean
    // that each block is on exactly one of them. In a file of 10 blocks with 7 on the chain and 2
    // free, one block belongs to neither.
    if (uint32_t(h_.blocks_used) + count != h_.blocks_file)
        return error("block-total", -1, h_blocks_file,
                     std::to_string(h_.blocks_used) + " blocks on the chain and " +
                         std::to_string(count) + " on the free list, but the file has " +
                         std::to_string(h_.blocks_file) + " blocks (0x0C)");
    return std::nullopt;
}

// Walks the chain anew even if it is known already; the free-list check then uses the fresh chain
// bits and does not walk again.
MaybeError BlockFile::check_blocks()
{
    if (auto e = for_each_block([](const Block &) { return true; }))
        return e;
    return check_free_list();
}

/* ---- index trees (.PX over .DB, .Y over .X) ---------------------------- */

namespace {

/* The deepest tree that 65,535 blocks can need with two entries a block. */
constexpr unsigned max_levels = 16;

// Goes down the index tree depth first while target_walk steps along the target's chain. Both run
// in key order, so the entries at the lowest level must name the target's blocks one after
// another, and a single pass over the target is enough.
struct IndexChecker {
    BlockFile &ix;
    ChainWalker &target_walk;
    BlockFile &target;
    const std::function<MaybeError(const Block &)> &per_target_block;
    uint32_t key_len;
    // Indexed by level, since a block's entries are still in use while the levels below it are
    // read.
    std::vector<std::vector<uint8_t>> bufs;     /* one block per level */
    std::vector<uint8_t> visited;
    uint32_t blocks_visited = 0;
    // Counts the entries of all levels, not just the lowest, because the total is compared with
    // the record count in the index header.
    uint64_t entries = 0;
    bool target_done = false;

    MaybeError walk(uint16_t n, unsigned level, std::span<const uint8_t> first_key,
                    uint64_t *count);
    // Every target block passes through here on its way to the tree walk, including empty ones
    // that are then skipped, so per_target_block sees each of them once and in chain order.
    MaybeError next_target(Block *b, bool *done)
    {
        if (auto e = target_walk.next(b, done))
            return e;
        if (*done) {
            target_done = true;
            return std::nullopt;
        }
        return per_target_block(*b);
    }
};

// Checks the subtree under block n, level counting down to 1 at the bottom. first_key is the key
// of the parent's entry, empty for the root. *count receives the records counted by the entries of
// this block, for the parent to compare with its own figure.
MaybeError IndexChecker::walk(uint16_t n, unsigned level, std::span<const uint8_t> first_key,
                              uint64_t *count)
{
    const Header &h = ix.header();
    if (n == 0 || n > h.blocks_file)
        return ix.error("index-block", -1, -1,
                        "an entry names index block " + std::to_string(n) + ", outside 1.." +
                            std::to_string(h.blocks_file),
                        ErrorKind::index_mismatch);
    // A block reached twice would be counted twice, and a loop among the index blocks would repeat
    // work; the test comes before the block is read.
    if ((visited[n >> 3] >> (n & 7)) & 1)
        return ix.error("index-loop", n, -1,
                        "index block " + std::to_string(n) + " is reached twice in the tree",
                        ErrorKind::index_mismatch);
    visited[n >> 3] |= uint8_t(1u << (n & 7));
    // Relies on the index having been walked beforehand. Blocks on the free list may hold old
    // entries that look sound, so they are refused here.
    if (!ix.on_chain(n))
        return ix.error("index-block", n, -1, "an index block of the tree is not on the chain",
                        ErrorKind::index_mismatch);
    blocks_visited++;
    std::vector<uint8_t> &buf = bufs[level];
    Block b;
    if (auto e = ix.read_block(n, buf, &b))
        return e;
    if (b.record_count == 0)
        return ix.error("index-entries", n, int64_t(ix.block_offset(n)),
                        "an empty index block inside a tree with entries",
                        ErrorKind::index_mismatch);
    /* The chain walk checked this block's offset word; the file may have
     * changed since, so the records must still fit before they are used. */
    if (block_header_size + uint64_t(b.record_count) * h.record_size > h.block_size())
        return ix.error("block-offset", n, int64_t(ix.block_offset(n) + block_last_offset),
                        "the index block's entries run past its end");
    const int64_t base = int64_t(ix.block_offset(n));
    *count = 0;
    for (uint32_t i = 0; i < b.record_count; i++) {
        // An entry is the key, a word naming the child block, a word with its record count, and
        // two more bytes that are not looked at here; that makes the 6 bytes by which a record is
        // longer than its key.
        std::span<const uint8_t> e = b.record(i);
        const int64_t eoff = base + int64_t(block_header_size + size_t(i) * h.record_size);
        std::span<const uint8_t> key = e.first(key_len);
        const uint16_t child = decode_index_word(&e[key_len]);
        const uint16_t cnt = decode_index_word(&e[key_len + 2]);
        entries++;
        // Only the first entry has a counterpart in the parent, and the root has no parent, hence
        // the empty key.
        if (i == 0 && !first_key.empty() && !std::equal(key.begin(), key.end(), first_key.begin()))
            return ix.error("index-entry-key", n, eoff,
                            "the first key of this index block differs from its parent's entry",
                            ErrorKind::index_mismatch);
        // Level 1 entries name blocks of the target file; above it they name index blocks.
        if (level == 1) {
            Block t;
            bool done;
            if (auto err = next_target(&t, &done))
                return err;
            /* An empty block in mid-chain may have no entry of its own. */
            while (!done && t.record_count == 0 && child != t.number)
                if (auto err = next_target(&t, &done))
                    return err;
            if (done)
                return ix.error("index-entry-block", n, eoff,
                                "an entry names " + target.name() + " block " +
                                    std::to_string(child) + ", but the chain there has ended",
                                ErrorKind::index_mismatch);
            // Order is checked as well as existence: an entry for a later block of the chain fails
            // here, as the block in between would have none.
            if (child != t.number)
                return ix.error("index-entry-block", n, eoff,
                                "an entry names block " + std::to_string(child) +
                                    ", but the next block on the chain of " + target.name() +
                                    " is " + std::to_string(t.number),
                                ErrorKind::index_mismatch);
            if (cnt != t.record_count)
                return ix.error("index-entry-count", n, eoff,
                                "an entry counts " + std::to_string(cnt) + " records for block " +
                                    std::to_string(t.number) + ", which holds " +
                                    std::to_string(t.record_count),
                                ErrorKind::index_mismatch);
            // An empty target block has no first record to compare the key with.
            if (t.record_count > 0) {
                std::span<const uint8_t> tk = t.record(0).first(key_len);
                if (!std::equal(key.begin(), key.end(), tk.begin()))
                    return ix.error("index-entry-key", n, eoff,
                                    "the entry's key differs from the first key of block " +
                                        std::to_string(t.number),
                                    ErrorKind::index_mismatch);
            }
            *count += cnt;
        } else {
            uint64_t sub = 0;
            /* The key bytes live in buf, which the deeper levels leave alone. */
            if (auto err = walk(child, level - 1, key, &sub))
                return err;
            // If the entries of the child count 20, 20 and 15 records, the entry above it must say
            // 55. Checked at each level, this makes the root's sum the count for the whole tree.
            if (sub != cnt)
                return ix.error("index-entry-count", n, eoff,
                                "an entry counts " + std::to_string(cnt) +
                                    " records below block " + std::to_string(child) +
                                    ", but its entries add up to " + std::to_string(sub),
                                ErrorKind::index_mismatch);
            *count += cnt;
        }
    }
    return std::nullopt;
}

} // namespace

// Checks index and target together, advancing target_walk to the end of its chain. The walker must
// not have been used before, since the first entry is matched with the first block it gives.
// per_target_block lets a caller do its own work on each target block in the same read.
MaybeError check_index_against(BlockFile &index, ChainWalker &target_walk, BlockFile &target,
                               const std::function<MaybeError(const Block &)> &per_target_block)
{
    // The index must be sound by itself first: the tree walk asks on_chain() for its blocks and
    // takes the header's counts as confirmed.
    if (auto e = index.check_blocks())
        return e;
    const Header &ih = index.header(), &th = target.header();
    const uint32_t key_len = ih.record_size - 6;
    /* The index's fields are the target's leading key fields. */
    if (ih.fields.size() > th.fields.size() || key_len != th.key_size())
        return index.error("index-fields", -1, h_fields,
                           "the index key (" + std::to_string(key_len) +
                               " bytes) is not the key of " + target.name() + " (" +
                               std::to_string(th.key_size()) + " bytes)",
                           ErrorKind::index_mismatch);
    // Equal key lengths are not enough, as different field types can add up to the same size. The
    // size test above ensures that th.fields has an element for each i.
    for (size_t i = 0; i < ih.fields.size(); i++)
        if (ih.fields[i].type != th.fields[i].type || ih.fields[i].size != th.fields[i].size)
            return index.error("index-fields", -1, int64_t(common_header_end + 2 * i),
                               "index field " + std::to_string(i + 1) +
                                   " differs in type or size from " + target.name(),
                               ErrorKind::index_mismatch);

    Block t;
    bool done = false;
    uint64_t total = 0;
    // An index without entries skips the tree; the loop further down then accepts only a target
    // without records.
    if (ih.records != 0) {
        // Bounds both the recursion and the number of buffers. Level 0 would never meet the level
        // 1 case that ends the descent.
        if (ih.levels < 1 || ih.levels > max_levels)
            return index.error("index-levels", -1, h_levels,
                               std::to_string(ih.levels) + " index levels for " +
                                   std::to_string(ih.records) + " entries",
                               ErrorKind::index_mismatch);
        if (ih.root_block < 1 || ih.root_block > ih.blocks_file)
            return index.error("index-root", -1, h_root_block,
                               "the root block " + std::to_string(ih.root_block) +
                                   " is outside 1.." + std::to_string(ih.blocks_file),
                               ErrorKind::index_mismatch);
        IndexChecker c{index, target_walk, target, per_target_block, key_len, {}, {}, 0, 0, false};
        // Levels count from 1, so element 0 stays unused. The vector is not resized during the
        // walk, which holds references into it.
        c.bufs.resize(ih.levels + 1);
        c.visited.assign(bitmap_bytes, 0);
        if (auto e = c.walk(ih.root_block, ih.levels, {}, &total))
            return e;
        // The tree reached no block twice and none off the chain, so equal counts mean it reached
        // every block on the chain.
        if (c.blocks_visited != ih.blocks_used)
            return index.error("index-coverage", -1, h_blocks_used,
                               "the tree reaches " + std::to_string(c.blocks_visited) +
                                   " index blocks, but " + std::to_string(ih.blocks_used) +
                                   " are on the chain",
                               ErrorKind::index_mismatch);
        if (c.entries != ih.records)
            return index.error("index-entries", -1, h_records,
                               "the tree holds " + std::to_string(c.entries) +
                                   " entries, but the header says " + std::to_string(ih.records),
                               ErrorKind::index_mismatch);
        done = c.target_done;
    }
    /* The rest of the target's chain (its own end checks run here): blocks
     * with records that no entry named are an error; empty ones have none. */
    while (!done) {
        if (auto e = target_walk.next(&t, &done))
            return e;
        if (done)
            break;
        if (auto e = per_target_block(t))
            return e;
        if (t.record_count != 0)
            return index.error("index-entry-block", -1, -1,
                               "block " + std::to_string(t.number) + " of " + target.name() +
                                   " has no entry in the index",
                               ErrorKind::index_mismatch);
    }
    // By now the target's chain has been walked to its end, so its record count is complete. For
    // an empty index both sides are 0.
    if (total != target_walk.records_walked())
        return index.error("index-entry-count", -1, -1,
                           "the index counts " + std::to_string(total) + " records, but " +
                               target.name() + " holds " +
                               std::to_string(target_walk.records_walked()),
                           ErrorKind::index_mismatch);
    return std::nullopt;
}

// The plain form, for a caller with nothing of its own to do per block: a fresh walker over the
// target and a callback that accepts everything.
MaybeError check_index(BlockFile &index, BlockFile &target)
{
    ChainWalker w(target);
    return check_index_against(index, w, target, [](const Block &) { return MaybeError(); });
}

} // namespace paradox
