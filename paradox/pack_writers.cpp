/*
 * paradox/pack_writers.cpp - the writers of a pack's new files (see
 * pack_writers.h; what each file holds: "What a pack changes" in
 * docs/format.md).
 */
#include "paradox/pack_writers.h"
#include "paradox/pack_check.h"
#include "paradox/pack_digest.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

namespace paradox {

using namespace fmt;

/* Output is gathered into this much before it goes to the file. */
static constexpr size_t write_buffer_size = size_t(1) << 20;
/* Written bytes between two starts of the writeback. */
static constexpr uint64_t writeback_step = uint64_t(16) << 20;

// The field at block_last_offset holds where the last record starts, counted from the first, not
// how many records there are. Three records of 100 bytes store 200, one stores 0, and an empty
// block stores -100, the value that tells it apart from a block of one record.
void put_block_header(uint8_t *b, uint16_t next, uint16_t prev, uint32_t records,
                      uint32_t record_size)
{
    put_le16(b + block_next, next);
    put_le16(b + block_prev, prev);
    int32_t last = records ? int32_t((records - 1) * record_size) : -int32_t(record_size);
    put_le16(b + block_last_offset, uint16_t(int16_t(last)));
}

// The new file's blocks are numbered from 1 without gaps and none is free, so the used count, the
// file count and the last block are all the same number. With no blocks, first and last are both
// 0.
void put_header_blocks(std::vector<uint8_t> &header, uint16_t blocks)
{
    put_le16(&header[h_blocks_used], blocks);
    put_le16(&header[h_blocks_file], blocks);
    put_le16(&header[h_blocks_3a], blocks);
    put_le16(&header[h_first_block], blocks ? 1 : 0);
    put_le16(&header[h_last_block], blocks);
    put_le16(&header[h_free_head], 0);
}

/* ---- BufferedOut ------------------------------------------------------ */

/* The thread of a BufferedOut behind, and the one buffer it may hold.
 * Everything here but `t` is under `m`; the file is written by the thread
 * only while `busy`, and by the owner only when it is not. */
struct BufferedOut::Behind {
    std::mutex m;
    std::condition_variable cv;
    std::thread t;
    bool started = false;
    bool busy = false, stop = false;
    std::vector<uint8_t> buf;   /* in flight while busy; else the spare */
    uint64_t off = 0;
    uint64_t unstarted = 0;     /* written by the thread since its last start of the writeback */
    os::Status st;              /* the thread's first failure */

    // The owner sets off and buf before it raises busy and leaves them alone until busy falls,
    // which is why they can be read here without the lock.
    void run(os::File *f)
    {
        std::unique_lock<std::mutex> l(m);
        for (;;) {
            cv.wait(l, [&] { return busy || stop; });
            // busy is looked at before stop: a buffer handed over just before the destructor asks
            // for the end is still written, and the thread leaves on the next round.
            if (!busy)
                return;
            // The lock is released for the slow write, so that the owner can take it meanwhile and
            // wait on the condition variable.
            l.unlock();
            os::Status w = f->write_at(off, buf.data(), buf.size());
            bool start = false;
            if (w.ok()) {
                unstarted += buf.size();
                start = unstarted >= writeback_step;
            }
            if (start) {
                f->start_flush();
                unstarted = 0;
            }
            l.lock();
            if (!w.ok() && st.ok())
                st = w;
            // Lowered after the failure is stored, under the same lock, so whoever wakes in
            // settle() sees the result of this write.
            busy = false;
            cv.notify_all();
        }
    }
};

BufferedOut::BufferedOut(os::File *f, bool behind) : f_(f)
{
    buf_.reserve(write_buffer_size);
    if (behind)
        behind_ = std::make_unique<Behind>();
}

BufferedOut::~BufferedOut()
{
    if (behind_ && behind_->started) {
        {
            std::lock_guard<std::mutex> l(behind_->m);
            behind_->stop = true;
        }
        behind_->cv.notify_all();
        behind_->t.join(); /* after its buffer in flight, if any */
    }
}

// True means the buffer is dealt with, taken by the thread or dropped after a failure. False means
// the caller has to write it itself. The thread is started at the first buffer, so an output that
// never flushes costs none.
bool BufferedOut::hand_over()
{
    if (!behind_)
        return false;
    Behind &b = *behind_;
    if (!b.started) {
        try {
            // The thread keeps this object's address, so the object has to stay where it is until
            // the destructor has joined the thread.
            b.t = std::thread([this] { behind_->run(f_); });
        } catch (const std::exception &) {
            behind_.reset(); /* no thread: written here from now on */
            return false;
        }
        b.started = true;
    }
    // Waiting for the previous buffer keeps at most one in flight. It makes the writes reach the
    // file in the order they were handed over, and it brings in a failure of the previous write.
    settle();
    if (!st_.ok())
        return true; /* nothing more is written after a failure */
    {
        std::lock_guard<std::mutex> l(b.m);
        // The swap gives the thread the full buffer without copying and takes back the one it
        // finished with. That one still holds old bytes, which flush() clears.
        std::swap(b.buf, buf_);
        b.off = buf_off_;
        b.busy = true;
    }
    b.cv.notify_all();
    // The first buffer to come back has never been filled and has no capacity yet; from then on
    // two buffers alternate and this does nothing.
    buf_.reserve(write_buffer_size);
    return true;
}

// Afterwards the thread is idle and its first failure, if any, is in st_, so the owner may write
// to the file itself. An earlier failure in st_ is kept.
void BufferedOut::settle()
{
    if (!behind_ || !behind_->started)
        return;
    Behind &b = *behind_;
    std::unique_lock<std::mutex> l(b.m);
    b.cv.wait(l, [&] { return !b.busy; });
    if (!b.st.ok() && st_.ok())
        st_ = b.st;
}

// The buffer holds one unbroken run of bytes starting at buf_off_. With 4096 bytes held from
// offset 0, a write at 4096 is appended, while one at 8192 sends the run out first and begins a
// new one. After a failure further writes are dropped, and the caller learns of it from the
// status.
void BufferedOut::write(uint64_t off, const uint8_t *p, size_t n)
{
    if (!st_.ok())
        return;
    if (!buf_.empty() && off != buf_off_ + buf_.size())
        flush();
    if (buf_.empty())
        buf_off_ = off;
    buf_.insert(buf_.end(), p, p + n);
    if (buf_.size() >= write_buffer_size)
        flush();
}

// Replaces bytes written earlier. They may still be in the buffer, be in flight at the thread or
// be in the file already, and the new bytes have to win in each case.
void BufferedOut::rewrite(uint64_t off, const uint8_t *p, size_t n)
{
    if (!st_.ok())
        return;
    // Wholly inside the buffer: patched in memory with no write to the file. The comparisons are
    // ordered so that neither subtraction can go below zero.
    if (off >= buf_off_ && off - buf_off_ <= buf_.size() && n <= buf_.size() - (off - buf_off_)) {
        std::memcpy(buf_.data() + (off - buf_off_), p, n);
        return;
    }
    if (off < buf_off_ + buf_.size() && off + n > buf_off_)
        flush(); /* partly in the buffer: the buffer first */
    // Without this wait the thread could put the old bytes down after the new ones.
    settle(); /* and what is at the thread, which may hold these bytes */
    if (st_.ok())
        st_ = f_->write_at(off, p, n);
}

// Writes from the caller's memory without copying it into the buffer. What was buffered or in
// flight goes first, so the order of writes is kept.
void BufferedOut::write_direct(uint64_t off, const uint8_t *p, size_t n)
{
    flush();
    settle();
    if (!st_.ok())
        return;
    st_ = f_->write_at(off, p, n);
    written(n);
}

void BufferedOut::flush()
{
    if (st_.ok() && !buf_.empty() && !hand_over()) {
        st_ = f_->write_at(buf_off_, buf_.data(), buf_.size());
        written(buf_.size());
    }
    // Also needed after a hand-over, when buf_ is the returned buffer with its old bytes, and
    // after a failure, when the bytes are given up.
    buf_.clear();
}

// The owner and the thread each keep a count of bytes below writeback_step that no writeback was
// started for. Both are added here and the writeback is started for the remainder. The thread
// stays alive until the destructor.
void BufferedOut::finish()
{
    flush();
    settle();
    uint64_t unstarted = unstarted_;
    if (behind_) {
        std::lock_guard<std::mutex> l(behind_->m);
        unstarted += behind_->unstarted;
        behind_->unstarted = 0;
    }
    if (st_.ok() && unstarted > 0)
        f_->start_flush();
    unstarted_ = 0;
}

/* Let the disk take what is written while the rest is made, so that the
 * flush at the end has little left to wait for. */
void BufferedOut::written(size_t n)
{
    unstarted_ += n;
    if (unstarted_ >= writeback_step) {
        f_->start_flush();
        unstarted_ = 0;
    }
}

/* ---- BlobBatch -------------------------------------------------------- */

void BlobBatch::add(const BlobPointer &p, const Named &by)
{
    // Without bytes the batch only checks the pointers, and fetch() passes empty spans.
    if (!with_bytes_) {
        queued_.push_back({p, 0, by});
        return;
    }
    /* bytes_ only grows, and is filled before it is read: no zeros are
     * written into it for each blob. */
    queued_.push_back({p, used_, by});
    used_ += p.length;
    // Growing straight to budget + direct makes one allocation do for most batches. Since bytes_
    // may move when it grows, queue entries keep an offset into it and not a pointer.
    if (bytes_.size() < used_)
        bytes_.resize(std::max<size_t>(used_, budget + direct));
}

// Works in two passes: the visit checks the blobs and gathers their bytes, then fn is called in
// the order of the queue. If anything failed fn is not called at all, so a caller never acts on
// part of a batch. The queue is empty afterwards either way.
MaybeError BlobBatch::fetch(const Fn &fn)
{
    if (queued_.empty())
        return std::nullopt;
    std::vector<BlobVisit> visits(queued_.size());
    for (size_t i = 0; i < queued_.size(); i++)
        visits[i] = {queued_[i].p.mb_offset(),
                     BlobFile::bytes_to_check(queued_[i].p, with_bytes_), uint32_t(i)};
    MaybeError first;
    size_t first_i = SIZE_MAX;
    // Keeps the error of the blob queued earliest, whatever order the visits come in, so the same
    // damage gives the same report.
    auto fail = [&](size_t i, Error e) {
        if (i < first_i) {
            first_i = i;
            first = std::move(e);
        }
    };
    MaybeError se = f_.visit_blocks(visits, [&](const BlobVisit &v, std::span<const uint8_t> bytes) {
        const Queued &q = queued_[v.tag];
        uint64_t data = 0;
        if (MaybeError e = f_.check_pointer_in(q.p, bytes, &data, q.by.block, q.by.offset,
                                               q.by.db_name ? *q.by.db_name : f_.name()))
            return fail(v.tag, std::move(*e));
        if (!with_bytes_)
            return;
        // bytes begins at the blob's block, so rel is the distance from there to the data. A blob
        // that reaches past the bytes at hand is read from the file separately.
        const uint64_t rel = data - q.p.mb_offset();
        if (rel + q.p.length <= bytes.size())
            std::memcpy(bytes_.data() + q.at, bytes.data() + rel, q.p.length);
        else if (!f_.read_at(data, bytes_.data() + q.at, q.p.length))
            fail(v.tag, Error{f_.name(), "read", -1, int64_t(data), "the blob could not be read"});
    });
    if (!se && !first)
        for (size_t i = 0; i < queued_.size(); i++)
            fn(i, queued_[i].p,
               with_bytes_ ? std::span<const uint8_t>(bytes_.data() + queued_[i].at,
                                                      queued_[i].p.length)
                           : std::span<const uint8_t>());
    queued_.clear();
    used_ = 0;
    return se ? se : first;
}

/* ---- BlobWriter ------------------------------------------------------- */

BlobWriter::BlobWriter(BlobFile &old, os::File *out)
    : old_(old), out_(out, true), batch_(old), unit_(mb_unit, 0)
{
}

// Gives a blob its place in the new file and sets *location at once, though the bytes may be
// written later by drain(). Success here therefore does not mean that the blob has been read or
// checked yet.
PackStatus BlobWriter::move(const BlobPointer &p, uint32_t *location, const BlobBatch::Named &by)
{
    PackStatus ps;
    BlobLayout::Placed pl;
    if (!layout_.place(p.index() == 0xFF, p.length, &pl)) {
        ps.error = pack_error(old_.name(), "mb-layout", "the fresh layout does not fit");
        return ps;
    }
    *location = pl.location;
    // Slot 0xFF stands for a block of its own, whose header stores its length in units as 16 bits.
    // The check is made before anything is queued or written.
    if (pl.slot == 0xFF &&
        (uint64_t(mb_single_data) + p.length + mb_unit - 1) / mb_unit > 0xFFFF) {
        ps.error = pack_error(old_.name(), "mb-layout", "a blob too long for one block");
        return ps;
    }
    // placed_ runs parallel to the batch's queue: entry i of one belongs to entry i of the other,
    // so both are added to and emptied together.
    if (batch_.queues(p)) {
        batch_.add(p, by);
        placed_.push_back(pl);
        return batch_.full() ? drain() : status();
    }
    /* A long blob: after those queued before it, streamed. */
    if (PackStatus d = drain(); !d.ok())
        return d;
    bool first = true;
    if (MaybeError e = old_.read_blob(p, [&](std::span<const uint8_t> piece) {
            put(p, pl, piece, first, false);
            first = false;
        })) {
        ps.error = *e;
        ps.refusal = PackRefusal::damaged;
        return ps;
    }
    // Closes the blob with an empty last piece. If read_blob gave no piece at all, first is still
    // true and the blob is handled as a whole, empty one.
    put(p, pl, {}, first, true);
    return status();
}

// Writes out the queued blobs in the order they were moved. A failed check or read counts as
// damage to the old file and leaves nothing of this batch written.
PackStatus BlobWriter::drain()
{
    PackStatus ps;
    MaybeError e = batch_.fetch([&](size_t i, const BlobPointer &p, std::span<const uint8_t> bytes) {
        put(p, placed_[i], bytes, true, true);
    });
    placed_.clear();
    if (e) {
        ps.error = *e;
        ps.refusal = PackRefusal::damaged;
        return ps;
    }
    return status();
}

// Takes a blob in one or more pieces, in order, first marking the opening piece and last the
// closing one. The fill position, the running hash and the unit number are members shared between
// calls, so one blob has to be finished before the next begins. moved_ goes up once per blob and
// enters its hash.
void BlobWriter::put(const BlobPointer &p, const BlobLayout::Placed &pl,
                     std::span<const uint8_t> piece, bool first, bool last)
{
    /* A blob whole at hand is hashed at once, else streamed. */
    const bool whole = first && last;
    if (pl.slot == 0xFF) {
        if (whole)
            blob_hash_ += BlobShare::whole(moved_++, p, piece);
        else if (first)
            share_.emplace(moved_++, p);
        if (first) {
            unit_no_ = pl.unit;
            /* The rest of the unit is zeroed as it goes out (emit_unit). */
            std::fill_n(unit_.begin(), mb_single_data, 0);
            unit_[mb_type] = mb_single;
            const uint64_t units = (uint64_t(mb_single_data) + p.length + mb_unit - 1) / mb_unit;
            put_le16(&unit_[mb_units], uint16_t(units));
            put_le32(&unit_[mb_single_length], p.length);
            put_le16(&unit_[mb_single_modification], p.modification);
            fill_ = mb_single_data;
        }
        if (!whole)
            share_->add(piece);
        // Fills the unit and sends it out whenever it is full. The header stands in the first unit
        // alone; the later ones hold data from their first byte, since emit_unit() sets fill_ to
        // 0.
        while (!piece.empty()) {
            size_t n = std::min(piece.size(), size_t(mb_unit - fill_));
            std::memcpy(&unit_[fill_], piece.data(), n);
            fill_ += n;
            piece = piece.subspan(n);
            if (fill_ == mb_unit)
                emit_unit();
        }
        if (last) {
            if (!whole)
                blob_hash_ += share_->value();
            // A blob that ends exactly at a unit's end has gone out already and leaves fill_ at 0;
            // writing again would add a unit that the header does not count.
            if (fill_ > 0)
                emit_unit();
        }
        return;
    }
    // Blocks shared by several blobs stay in memory, keyed by unit, until the layout says they are
    // full.
    std::vector<uint8_t> &img = open_[pl.unit];
    if (whole)
        blob_hash_ += BlobShare::whole(moved_++, p, piece);
    else if (first)
        share_.emplace(moved_++, p);
    if (first) {
        if (pl.new_block) {
            img.assign(mb_unit, 0);
            img[mb_type] = mb_suballocated;
            put_le16(&img[mb_units], 1);
            /* Its place in the file, in order with the type 2 blocks
             * around it, so that they go out in long writes; its bytes
             * come when it is full (or at the end), most often while they
             * are still in the buffer. */
            out_.write(uint64_t(pl.unit) * mb_unit, img.data(), mb_unit);
        }
        // An empty blob still takes one chunk. With chunks of 16 bytes, for example, 35 bytes take
        // 3 chunks and the last holds 3; 32 bytes take 2 and the last holds 16, not 0; an empty
        // blob takes 1 and the last holds 0.
        const uint32_t chunks = std::max<uint32_t>(1, (p.length + mb_chunk - 1) / mb_chunk);
        uint8_t *slot = &img[mb_slots + size_t(pl.slot) * mb_slot_size];
        slot[0] = uint8_t(pl.data_offset / mb_chunk);
        slot[1] = uint8_t(chunks);
        put_le16(slot + 2, p.modification);
        slot[4] = uint8_t(p.length - (chunks - 1) * mb_chunk);
        at_ = pl.data_offset;
    }
    if (!whole)
        share_->add(piece);
    if (!piece.empty())
        std::memcpy(&img[at_], piece.data(), piece.size());
    at_ += piece.size();
    if (last && !whole)
        blob_hash_ += share_->value();
    // No later blob is placed in this block, so its bytes are final. They replace the image
    // written when the block was opened, and the memory is given back.
    if (last && pl.block_full) {
        write_unit(pl.unit, img.data(), true);
        open_.erase(pl.unit);
    }
}

// Order matters: the queued blobs may still fill or open shared blocks, so they are drained before
// the open blocks are written, and the header is made last, from the finished layout's entries.
PackStatus BlobWriter::finish(uint64_t expected_units)
{
    if (PackStatus d = drain(); !d.ok())
        return d;
    for (auto &[unit, img] : open_)
        write_unit(unit, img.data(), true);
    open_.clear();
    uint8_t head[mb_free_table];
    PackStatus ps;
    if (!old_.read_at(0, head, sizeof head)) {
        ps.error = pack_error(old_.name(), "read", "the blob file's header could not be read");
        return ps;
    }
    std::vector<uint8_t> h = blob_header_block(head, layout_.entries());
    write_unit(0, h.data(), true);
    // Has to come before status(): a failure of the writing thread reaches the status only once
    // the thread has been waited for.
    out_.finish();
    // The sizes were planned before the blobs were moved. A different number of units means the
    // records did not lead to the blobs the plan counted, so the result is refused even if every
    // write succeeded.
    if (layout_.units() != expected_units) {
        ps.error = pack_error(old_.name(), "mb-layout",
                              "the blobs of the records differ from the plan's");
        return ps;
    }
    return status();
}

PackStatus BlobWriter::status() const
{
    PackStatus ps;
    ps.io = out_.status();
    return ps;
}

void BlobWriter::emit_unit()
{
    // unit_ is reused, so past fill_ it may still hold bytes of the unit before; they must not
    // reach the file or the hash.
    std::fill(unit_.begin() + ptrdiff_t(fill_), unit_.end(), 0);
    write_unit(unit_no_++, unit_.data());
    fill_ = 0;
}

/* A unit's final bytes: once in the content hash.  A type 3 block and the
 * header go where their place was kept (again), the rest in order. */
void BlobWriter::write_unit(uint64_t unit, const uint8_t *p, bool again)
{
    // The hashes are summed and each takes in its unit number, so units may be finished in any
    // order. The first image of a shared block is written in put() without passing here, and so is
    // not counted.
    units_ += unit_hash(unit, p, mb_unit);
    if (again)
        out_.rewrite(unit * mb_unit, p, mb_unit);
    else
        out_.write(unit * mb_unit, p, mb_unit);
}

/* ---- IndexWriter ------------------------------------------------------ */

IndexWriter::IndexWriter(const IndexLayout &l, const Header &ph, uint32_t key_size, os::File *f)
    : l_(l), ph_(ph), key_size_(key_size), out_(f), block_(l.block_size, 0)
{
    // Levels are stored from the root down and their blocks numbered from 1 in that order. Level
    // sizes of 1, 3 and 200 blocks start at 1, 2 and 5. Knowing the numbers beforehand lets the
    // lowest level be written first, while the data blocks are still coming. An empty layout has
    // no levels and gets a header alone.
    if (!l_.entries.empty()) {
        size_t lv = l_.entries.size() - 1;
        level_start_.resize(l_.entries.size());
        uint32_t at = 1;
        for (size_t i = 0; i < l_.entries.size(); i++) {
            level_start_[i] = at;
            at += l_.blocks[i];
        }
        l1_block_ = level_start_[lv];
        l1_in_block_ = l_.entries_in_block(lv, 0);
    }
}

// Adds the entry for data block k to the lowest index level. The calls have to come in key order
// and match the layout's number of entries, as its planned count decides when a block goes out.
// The layout must have at least one level.
void IndexWriter::add_data_block(const uint8_t *first_key, uint16_t k, uint32_t count)
{
    size_t lv = l_.entries.size() - 1;
    if (n_ == 0) {
        // The first key and the record total of each index block are kept, because its entry one
        // level up is made from them in finish().
        firsts_.insert(firsts_.end(), first_key, first_key + key_size_);
        sums_.push_back(0);
    }
    put_entry(block_.data() + block_header_size + size_t(n_) * l_.entry_size, first_key, k,
              count);
    sums_.back() += count;
    if (++n_ == l1_in_block_) {
        emit(l1_block_, n_);
        n_ = 0;
        l1_index_++;
        if (l1_index_ < l_.blocks[lv]) {
            l1_block_++;
            l1_in_block_ = l_.entries_in_block(lv, l1_index_);
        }
    }
}

// Call after the last add_data_block(). Builds the upper levels from the bottom up, each from the
// keys and totals of the one below, and writes the header last.
void IndexWriter::finish()
{
    size_t levels = l_.entries.size();
    if (levels == 0) {
        write_header();
        out_.finish();
        return;
    }
    std::vector<uint8_t> keys = firsts_;
    std::vector<uint64_t> sums = sums_;
    for (size_t lv = levels - 1; lv > 0; lv--) {
        /* Level lv - 1 has one entry per block of level lv. */
        size_t up = lv - 1;
        uint32_t b = l_.blocks[up];
        std::vector<uint8_t> up_keys;
        std::vector<uint64_t> up_sums;
        uint32_t child = 0;
        for (uint32_t i = 0; i < b; i++) {
            uint32_t n = l_.entries_in_block(up, i);
            std::fill(block_.begin(), block_.end(), 0);
            // A block is known to its parent by the key of its first entry, so that key is passed
            // on before child moves along.
            up_keys.insert(up_keys.end(), keys.begin() + size_t(child) * key_size_,
                           keys.begin() + size_t(child + 1) * key_size_);
            uint64_t sum = 0;
            // child runs on through the whole level and is not reset per block: it is both the
            // position in keys and sums and, added to level_start_, the block's number.
            for (uint32_t e = 0; e < n; e++, child++) {
                put_entry(block_.data() + block_header_size + size_t(e) * l_.entry_size,
                          keys.data() + size_t(child) * key_size_,
                          uint16_t(level_start_[lv] + child), uint32_t(sums[child]));
                sum += sums[child];
            }
            up_sums.push_back(sum);
            emit(level_start_[up] + i, n);
        }
        keys = std::move(up_keys);
        sums = std::move(up_sums);
    }
    write_header();
    out_.finish();
}

// An entry is the key followed by three encoded 16-bit words: the block, its count and a zero.
void IndexWriter::put_entry(uint8_t *e, const uint8_t *key, uint16_t block, uint32_t count)
{
    std::memcpy(e, key, key_size_);
    encode_index_word(block, e + key_size_);
    encode_index_word(uint16_t(count), e + key_size_ + 2);
    encode_index_word(0, e + key_size_ + 4);
}

// Blocks are chained by number across the levels, so the last block of one level leads to the
// first of the next. Block 1 has 0 before it and the final block has 0 after it. Block n lies n -
// 1 blocks behind the header.
void IndexWriter::emit(uint32_t number, uint32_t entries)
{
    uint16_t next = number < l_.total_blocks ? uint16_t(number + 1) : 0;
    put_block_header(block_.data(), next, uint16_t(number - 1), entries, l_.entry_size);
    size_t used = block_header_size + size_t(entries) * l_.entry_size;
    std::fill(block_.begin() + used, block_.end(), 0);
    units_ += unit_hash(number, block_.data(), block_.size());
    out_.write(ph_.header_size + uint64_t(number - 1) * l_.block_size, block_.data(),
               block_.size());
    // Leaves a zeroed block for the entries that add_data_block() puts in next.
    std::fill(block_.begin(), block_.end(), 0);
}

// Starts from the bytes of the header passed in and changes the fields that depend on the layout;
// the rest is carried over. The root is block 1 because the top level is numbered first.
void IndexWriter::write_header()
{
    std::vector<uint8_t> h = ph_.raw;
    uint16_t blocks = uint16_t(l_.total_blocks);
    put_le32(&h[h_records], l_.total_entries);
    put_header_blocks(h, blocks);
    put_le16(&h[h_root_block], 1);
    h[h_levels] = uint8_t(l_.entries.size());
    units_ += unit_hash(0, h.data(), h.size());
    out_.write(0, h.data(), h.size());
}

} // namespace paradox
