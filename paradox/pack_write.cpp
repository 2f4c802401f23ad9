/*
 * paradox/pack_write.cpp - write_packed: the new files of a pack, in its
 * steps (see pack.h; what each file holds: "What a pack changes" in
 * docs/format.md).
 *
 *  1. The .DB walk (DbWalk): reads the table in chain order (and checks it
 *     as it goes, when the plan left the checks to it), copies the records
 *     into new blocks, moves their blobs into the new .MB (reading and
 *     checking the old one once, where the plan left its checks to it),
 *     and notes each record's key in the key index.  Each full new block goes to the
 *     writing thread (NewBlocks, through a BlockRelay, pack_threads.h),
 *     which hashes it, writes it to the new .DB and makes its .PX entry.
 *  2. The .MB: the blocks still open and the header.
 *  3. The .PX: the upper levels and the header.
 *  4. The .X hints: each .X copied from the original a megabyte at a
 *     time, Blk Num of every record of its chain set through the key index
 *     as it goes (the .X files side by side, on threads of their own); a
 *     key index of several passes over ranges of hashes sets the rest in
 *     the new .X, pass by pass.
 *
 * The walk and the writing thread share only what the relay hands over:
 * the blocks, and the NewBlocks that the relay owns and gives back when
 * the thread is gone.  Everything else of the walk is the walk's.
 */
#include "paradox/blob_pack.h"
#include "paradox/hash.h"
#include "paradox/key_index.h"
#include "paradox/pack.h"
#include "paradox/pack_check.h"
#include "paradox/pack_digest.h"
#include "paradox/pack_threads.h"
#include "paradox/pack_writers.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace paradox {

using namespace fmt;

namespace {

/* ---- the key index's passes ------------------------------------------ */

/* The key index of the .X hints: all records at once when they fit the
 * budget, else passes over ranges of hashes (a record is in pass h %
 * passes), the first of them filled during the .DB walk, each later one
 * from the new .DB. */
struct KeyPasses {
    KeyPasses(Table &t, const PackPlan &plan, const PackOptions &opt)
        : needed(plan.keyed && !t.secondary_indexes().empty()), key_size(t.header().key_size())
    {
        const uint64_t per_pass =
            std::max<uint64_t>(1024, opt.key_map_budget / KeyIndex::bytes_per_entry);
        passes = needed ? std::max<uint64_t>(1, (plan.records + per_pass - 1) / per_pass) : 1;
        if (needed)
            index.reserve(plan.records / passes);
    }
    bool in(uint64_t h, uint64_t pass) const { return passes == 1 || h % passes == pass; }

    const bool needed;      /* a keyed table with secondary indexes */
    const uint32_t key_size;
    uint64_t passes = 1;
    KeyIndex index;
};

/* ---- 1. the .DB walk ------------------------------------------------- */

/* The writing thread's share of the .DB walk, and all it touches: the
 * new .DB's output, the .PX's level-1 entries, the sum of the new .DB's
 * unit hashes and the key index's first pass, fed one full new block at a
 * time.  It lives inside the walk's BlockRelay, which gives it back once
 * the thread is gone.  The key index is taken from the new blocks, as the
 * later passes take it from the new .DB (refill_keys): each record under
 * the block it is in; every key of it is checked against the .X records
 * as they are looked up, and the new blocks are read back against the
 * original's records (PackDigest::record_hash). */
class NewBlocks {
public:
    /* Writes the new header first, on the walk's thread, before the
     * relay's thread starts; takes the key index's storage from keys
     * (handed back by take_keys). */
    NewBlocks(const Header &db, const PackPlan &plan, BlockFile *px, os::File *db_out,
              os::File *px_out, KeyPasses &keys)
        : header_size_(db.header_size), block_size_(db.block_size()), db_(db_out),
          hash_units_(plan.mb_compacted), keys_needed_(keys.needed), key_size_(keys.key_size),
          passes_(keys.passes), record_size_(db.record_size), keys_(std::move(keys.index))
    {
        header_ = db.raw;
        put_header_blocks(header_, plan.blocks_after);
        db_.write(0, header_.data(), header_.size());
        units_ = unit_hash(0, header_.data(), header_.size());
        if (plan.keyed)
            px_.emplace(plan.px, px->header(), db.key_size(), px_out);
    }

    /* A new block, full: its hash, its bytes to the file, its entry in
     * the .PX.  False once writing the .DB has failed. */
    bool operator()(const Block &nb)
    {
        /* Where the records are copied as they are, the read-back checks
         * the blocks without their hashes (PackDigest::db_units). */
        if (hash_units_)
            units_ += unit_hash(nb.number, nb.bytes.data(), block_size_);
        /* The blocks of a batch follow one another in its memory as in
         * the file: written together, from there, at its end. */
        const uint64_t off = header_size_ + uint64_t(nb.number - 1) * block_size_;
        if (run_bytes_ == 0 || run_ + run_bytes_ != nb.bytes.data() ||
            run_off_ + run_bytes_ != off) {
            write_run();
            run_ = nb.bytes.data();
            run_off_ = off;
        }
        run_bytes_ += block_size_;
        if (px_)
            px_->add_data_block(nb.bytes.data() + block_header_size, nb.number, nb.record_count);
        if (keys_needed_)
            for (uint32_t i = 0; i < nb.record_count; i++) {
                const uint8_t *r = nb.bytes.data() + block_header_size + size_t(i) * record_size_;
                const uint64_t h = key_index_hash(r, key_size_);
                if (passes_ == 1 || h % passes_ == 0)
                    keys_.add(h, nb.number);
            }
        return db_.status().ok();
    }
    /* The end of a batch: its blocks written before it goes back. */
    bool batch_end()
    {
        write_run();
        return db_.status().ok();
    }

    BufferedOut &db() { return db_; }
    /* The key index of the first pass, back to the walk. */
    KeyIndex take_keys() { return std::move(keys_); }
    IndexWriter *px() { return px_ ? &*px_ : nullptr; }
    uint64_t units() const { return units_; }
    const std::vector<uint8_t> &header() const { return header_; }

private:
    void write_run()
    {
        if (run_bytes_)
            db_.write_direct(run_off_, run_, run_bytes_);
        run_bytes_ = 0;
    }

    const uint32_t header_size_, block_size_;
    std::vector<uint8_t> header_;
    BufferedOut db_;
    /* Blocks of the batch at hand not yet written: run_bytes_ at run_,
     * for the file at run_off_. */
    const uint8_t *run_ = nullptr;
    size_t run_bytes_ = 0;
    uint64_t run_off_ = 0;
    std::optional<IndexWriter> px_;
    uint64_t units_ = 0;
    const bool hash_units_;
    const bool keys_needed_;
    const uint32_t key_size_;
    const uint64_t passes_;
    const uint32_t record_size_;
    KeyIndex keys_;
};

/* Reads the table in chain order and refills its records into new blocks
 * (module header, step 1).  Its own state is its thread's alone; the
 * writing thread has only the relay. */
class DbWalk {
public:
    DbWalk(Table &t, const PackPlan &plan, const PackTargets &out, KeyPasses &keys,
           BlobWriter *blobs, BlobBatch *blob_checks)
        : t_(t), plan_(plan), rs_(t.header().record_size), bs_(t.header().block_size()),
          c_(plan.capacity), m_(plan.blocks_after), keys_(keys), blobs_(blobs),
          blob_checks_(blob_checks),
          bfields_(blob_fields(t.header())),
          relay_(bs_, t.header(), plan, t.primary_index(), out.db, out.px, keys)
    {
    }

    /* Every record into its new block and every full block handed over;
     * then the writing thread is done and the new .DB written out (not
     * flushed).  A table that fails the checks made in this walk comes
     * back refused. */
    PackStatus run();
    /* After run(): the records met are the ones the header counts, and
     * they filled exactly the planned blocks. */
    PackStatus check_count() const;

    uint32_t records() const { return records_; }
    uint64_t record_hash() const { return record_hash_.value(); }
    /* After run(): the writing thread's share, back from it. */
    NewBlocks &made() { return *made_; }

private:
    void note(const Block &b);
    bool copy(const Block &b);
    void check_blobs();
    /* Where the checks of the .MB are this walk's, the record a pointer
     * is in, for its failure to name as the verifier's would. */
    BlobBatch::Named named(const Block &b, uint32_t i, const Field *f) const
    {
        if (!plan_.blob_checks_in_write)
            return {};
        return {&t_.db().name(), b.number,
                int64_t(t_.db().block_offset(b.number) + block_header_size + uint64_t(i) * rs_ +
                        f->offset)};
    }
    void emit();

    Table &t_;
    const PackPlan &plan_;
    const uint32_t rs_, bs_, c_;
    const uint16_t m_;
    KeyPasses &keys_;
    BlobWriter *blobs_;                 /* where the .MB is compacted */
    BlobBatch *blob_checks_;            /* where it is kept, but its checks are the walk's */
    const std::vector<const Field *> bfields_;
    StreamHash record_hash_;
    std::vector<uint8_t> masked_;       /* a block's records with their blob locations zeroed */
    uint8_t *making_ = nullptr;         /* the block being filled, in the relay's slot */
    uint32_t in_block_ = 0;
    /* 32 bits: after the last of 65,535 blocks it must read 65,536. */
    uint32_t block_no_ = 1;
    uint32_t records_ = 0;
    bool overflow_ = false;             /* more records than 0x06 says */
    bool write_stopped_ = false;
    PackStatus blob_failure_;
    BlockRelay<NewBlocks> relay_;
    NewBlocks *made_ = nullptr;
};

PackStatus DbWalk::run()
{
    PackStatus ps;
    relay_.start();
    /* The block being filled: made in place in the relay's batch, not
     * copied there (or in its one block where there is no thread). */
    making_ = relay_.slot();
    if (plan_.checks_in_write) {
        /* The verifier's walk, each block copied once its checks are made:
         * the table is read once for both.  A table with more records than
         * its header says goes on to the verifier's own count check. */
        bool stopped = false;
        VerifyResult vr;
        MaybeError ve = t_.verify(&vr, [&](const Block &b) -> MaybeError {
            note(b);
            if (copy(b) || overflow_)
                return std::nullopt;
            stopped = true;
            return pack_error(t_.db().name(), "pack-write", "the writing stopped");
        });
        if (ve && !stopped) {
            ps.refusal = refusal_for(t_, *ve).refusal;
            ps.error = *ve;
            return ps;
        }
    } else if (MaybeError e = t_.for_each_block([&](const Block &b) {
                   note(b);
                   return copy(b);
               })) {
        ps.error = *e;
        return ps;
    }
    if (blob_failure_.ok() && blob_checks_)
        check_blobs();
    if (!blob_failure_.ok())
        return blob_failure_;
    if (in_block_ > 0)
        emit();
    made_ = &relay_.finish();
    keys_.index = made_->take_keys();
    made_->db().flush();
    ps.io = made_->db().status();
    return ps;
}

PackStatus DbWalk::check_count() const
{
    PackStatus ps;
    if (overflow_ || records_ != plan_.records || block_no_ != uint32_t(m_) + 1)
        ps.error = pack_error(t_.db().name(), "record-count",
                              "the chain holds " + std::to_string(records_) +
                                  " records, the header says " + std::to_string(plan_.records));
    return ps;
}

/* What the walk keeps of each block itself: the record hash, of the
 * original's bytes, where the records are copied as they are (the block's
 * records in one piece).  The key index is the writing thread's. */
void DbWalk::note(const Block &b)
{
    if (!blobs_)
        record_hash_.add(b.bytes.data() + block_header_size, size_t(b.record_count) * rs_);
}

/* The records into the new blocks, with their blobs where the .MB is
 * compacted; false to stop the walk. */
bool DbWalk::copy(const Block &b)
{
    /* The pointers into a kept .MB whose checks are this walk's: queued,
     * and checked in file order a batch at a time. */
    if (blob_checks_)
        for (uint32_t i = 0; i < b.record_count; i++)
            for (const Field *f : bfields_) {
                const BlobPointer p = read_blob_pointer(&b.record(i)[blob_pointer_at(f)]);
                if (p.location == 0)
                    continue;
                blob_checks_->add(p, named(b, i, f));
                if (blob_checks_->full() && (check_blobs(), !blob_failure_.ok()))
                    return false;
            }
    if (!blobs_) {
        /* The records as they are: each run that goes into one new block
         * in one piece. */
        const uint8_t *from = b.bytes.data() + block_header_size;
        for (uint32_t i = 0, n; i < b.record_count; i += n) {
            if (in_block_ == c_)
                emit();
            if (block_no_ > m_) {
                overflow_ = true;
                return false;
            }
            n = std::min(b.record_count - i, c_ - in_block_);
            std::memcpy(making_ + block_header_size + size_t(in_block_) * rs_,
                        from + size_t(i) * rs_, size_t(n) * rs_);
            in_block_ += n;
            records_ += n;
        }
        return !write_stopped_;
    }
    for (uint32_t i = 0; i < b.record_count; i++) {
        if (in_block_ == c_)
            emit();
        if (block_no_ > m_) {
            overflow_ = true;
            return false;
        }
        std::span<const uint8_t> r = b.record(i);
        uint8_t *to = making_ + block_header_size + size_t(in_block_) * rs_;
        std::memcpy(to, r.data(), rs_);
        if (blobs_) {
            for (const Field *f : bfields_) {
                const size_t at = blob_pointer_at(f);
                const BlobPointer p = read_blob_pointer(&r[at]);
                if (p.location == 0)
                    continue;
                uint32_t loc = 0;
                if (PackStatus moved = blobs_->move(p, &loc, named(b, i, f)); !moved.ok()) {
                    blob_failure_ = moved;
                    return false;
                }
                put_le32(to + at, loc);
            }
        }
        in_block_++;
        records_++;
    }
    if (blobs_) {
        /* The records as the read-back must find them, but for the
         * locations, which the blob hash checks. */
        mask_block_blob_locations(b, bfields_, masked_);
        record_hash_.add(masked_.data(), masked_.size());
    }
    return !write_stopped_;
}

/* The pointers queued against the kept .MB, checked in file order. */
void DbWalk::check_blobs()
{
    if (MaybeError e = blob_checks_->fetch([](size_t, const BlobPointer &, std::span<const uint8_t>) {})) {
        blob_failure_.error = *e;
        blob_failure_.refusal = PackRefusal::damaged;
    }
}

/* The block being filled, once full (or last), to the writing thread. */
void DbWalk::emit()
{
    /* The records are in place; the rest of the block is zeros. */
    const size_t used = block_header_size + size_t(in_block_) * rs_;
    std::memset(making_ + used, 0, bs_ - used);
    put_block_header(making_, block_no_ < m_ ? uint16_t(block_no_ + 1) : 0,
                     uint16_t(block_no_ - 1), in_block_, rs_);
    Block nb;
    nb.number = uint16_t(block_no_);
    nb.record_count = in_block_;
    nb.record_size = rs_;
    nb.bytes = std::span<const uint8_t>(making_, bs_);
    if (!relay_.put_made(nb))
        write_stopped_ = true;
    making_ = relay_.slot();
    in_block_ = 0;
    block_no_++;
}

/* ---- 4. the .X hints ------------------------------------------------- */

struct XJob {
    SecondaryIndex *s;
    os::File *out;
    uint32_t pk_offset;
    uint32_t record_size;
    uint64_t hints = 0;     /* the sum of the hints set, x_hint_share */
};

/* The .X blocks of one window, read from the new .X, with their records'
 * key hashes; resolved bucket by bucket, then written back (the passes
 * after the first of a key index in several). */
struct XWindow {
    std::vector<uint16_t> numbers;      /* .X block numbers */
    std::vector<uint32_t> counts;       /* records in each */
    std::vector<uint8_t> bytes;         /* the blocks, one after another */
    std::vector<uint64_t> hashes;       /* every record's key hash, in order */
    void clear()
    {
        numbers.clear();
        counts.clear();
        bytes.clear();
        hashes.clear();
    }
};

/* Bytes of .X blocks gathered before their lookups are done: with the
 * lookup arrays (22 bytes a record) at most about 10 MiB even for the
 * smallest .X records, beside the key index's budget. */
constexpr size_t x_window_bytes = size_t(2) << 20;
/* A window of this many records or more has its lookups shared out among
 * threads (fewer take about as long as starting the threads). */
constexpr size_t x_parallel_lookups = 1024;
/* The first pass reads the original .X a piece of whole units at a time.
 * The copies side by side share out one budget of pieces, so that however
 * many run they hold what four copies of a megabyte each did (with their
 * lookup arrays, 22 bytes a record: about 13 MiB in all for the smallest
 * .X records, beside the key index's budget); a piece is at least
 * x_piece_min, and at most a megabyte, beyond which a read gains nothing. */
constexpr size_t x_pieces_bytes = size_t(4) << 20;
constexpr size_t x_piece_min = size_t(256) << 10;
constexpr size_t x_piece_max = size_t(1) << 20;

/* The new block of every key hash of this pass (0 for the others): in
 * the order of their top 16 bits (a counting sort), so that the lookups
 * sweep the sorted index from its start to its end instead of jumping
 * about in it; a large window's shared out among threads. */
std::vector<uint16_t> look_up(const KeyPasses &keys, const std::vector<uint64_t> &hashes,
                              uint64_t pass, unsigned threads = work_threads())
{
    size_t n = hashes.size();
    std::vector<uint32_t> start(65536 + 1, 0);
    for (uint64_t h : hashes)
        start[(h >> 48) + 1]++;
    for (size_t k = 0; k < 65536; k++)
        start[k + 1] += start[k];
    std::vector<uint64_t> sorted_hash(n);
    std::vector<uint32_t> sorted_at(n);
    for (uint32_t i = 0; i < n; i++) {
        uint32_t to = start[hashes[i] >> 48]++;
        sorted_hash[to] = hashes[i];
        sorted_at[to] = i;
    }
    std::vector<uint16_t> found(n, 0);
    const unsigned parts = n >= x_parallel_lookups ? threads : 1;
    run_parts(parts, [&](unsigned part) {
        for (size_t k = part * n / parts; k < (part + 1) * n / parts; k++)
            if (keys.in(sorted_hash[k], pass))
                found[sorted_at[k]] = keys.index.find(sorted_hash[k]);
    });
    return found;
}

Error key_unknown(const XJob &job, uint16_t block, uint32_t i)
{
    return job.s->x.error("x-key-unknown", block, -1,
                          "record " + std::to_string(i + 1) +
                              " names a primary key that the table does not hold",
                          ErrorKind::key_unknown);
}

/* Sets the hints of a window's records whose key hash falls in this pass,
 * and writes its blocks back to the new .X. */
PackStatus flush_window(XJob &job, const KeyPasses &keys, XWindow &w, uint64_t pass)
{
    PackStatus ps;
    const Header &xh = job.s->x.header();
    const uint32_t bs = xh.block_size(), rs = job.record_size;
    const std::vector<uint16_t> found = look_up(keys, w.hashes, pass);
    size_t rec = 0;
    for (size_t k = 0; k < w.numbers.size(); k++) {
        uint8_t *block = w.bytes.data() + k * bs;
        for (uint32_t i = 0; i < w.counts[k]; i++, rec++) {
            if (!keys.in(w.hashes[rec], pass))
                continue;
            if (found[rec] == 0) {
                ps.error = key_unknown(job, w.numbers[k], i);
                return ps;
            }
            encode_index_word(found[rec], block + block_header_size + size_t(i) * rs + rs - 2);
            job.hints += x_hint_share(w.numbers[k], i, found[rec]);
        }
        uint64_t off = xh.header_size + uint64_t(w.numbers[k] - 1) * bs;
        if (os::Status st = job.out->write_at(off, block, bs); !st) {
            ps.io = st;
            return ps;
        }
    }
    w.clear();
    return ps;
}

/* The first pass of a .X, straight from the original: a piece of whole
 * units read at a time, the Blk Num of each record of its chain in this
 * pass set through the key index (the others keep theirs for a later
 * pass), every unit hashed once for the digest, with the hints of the
 * chain's records zeroed (*masked), and the piece written.  The original
 * passed every check, and its chain is known (BlockFile::on_chain,
 * walked by write_x_hints where it is not yet).  It touches only its own
 * .X, its source and its new file, and reads the key index: the jobs of
 * several .X run side by side, each with its lookups on `threads`. */
PackStatus copy_and_patch_x(XJob &job, const Reader &src, const KeyPasses &keys, uint64_t *masked,
                            unsigned threads, size_t piece_bytes)
{
    PackStatus ps;
    BlockFile &sx = job.s->x;
    const Header &xh = sx.header();
    const UnitGrid g{xh.header_size, xh.block_size(), src.size};
    const uint32_t bs = xh.block_size(), rs = job.record_size;
    struct OnChain {
        uint16_t number;
        size_t at;              /* in the piece */
        uint32_t count;
    };
    std::vector<OnChain> chain;
    std::vector<uint64_t> hashes;
    std::vector<uint8_t> buf, scratch;
    BufferedOut out(job.out);
    *masked = 0;
    for (uint64_t u = 0; g.start(u) < g.size;) {
        const uint64_t from = g.start(u);
        uint64_t to = g.end(u), last = u;
        while (to < g.size && g.end(last + 1) - from <= piece_bytes)
            to = g.end(++last);
        buf.resize(size_t(to - from));
        if (!src.read(from, buf.data(), buf.size())) {
            ps.error = pack_error(sx.name(), "read", "cannot read the index to copy it");
            return ps;
        }
        chain.clear();
        hashes.clear();
        for (uint64_t k = u; k <= last; k++) {
            const size_t at = size_t(g.start(k) - from), n = size_t(g.end(k) - g.start(k));
            if (k == 0 || k > xh.blocks_file || n != bs || !sx.on_chain(uint16_t(k))) {
                *masked += unit_hash(k, &buf[at], n);
                continue;
            }
            const int16_t lo = les16(&buf[at + block_last_offset]);
            const uint32_t count = lo < 0 ? 0 : uint32_t(lo) / rs + 1;
            if (block_header_size + size_t(count) * rs > bs) {
                ps.error = pack_error(sx.name(), "read", "the index changed while it was copied");
                return ps;
            }
            chain.push_back({uint16_t(k), at, count});
            *masked += x_unit_without_hints(uint16_t(k), std::span<const uint8_t>(&buf[at], bs),
                                            count, rs, scratch);
            if (keys.needed)
                for (uint32_t i = 0; i < count; i++)
                    hashes.push_back(key_index_hash(
                        &buf[at + block_header_size + size_t(i) * rs + job.pk_offset], keys.key_size));
        }
        if (keys.needed) {
            const std::vector<uint16_t> found = look_up(keys, hashes, 0, threads);
            size_t rec = 0;
            for (const OnChain &c : chain)
                for (uint32_t i = 0; i < c.count; i++, rec++) {
                    if (!keys.in(hashes[rec], 0))
                        continue;
                    if (found[rec] == 0) {
                        ps.error = key_unknown(job, c.number, i);
                        return ps;
                    }
                    encode_index_word(found[rec],
                                      &buf[c.at + block_header_size + size_t(i) * rs + rs - 2]);
                    job.hints += x_hint_share(c.number, i, found[rec]);
                }
        }
        /* The piece from where it was read, not through the buffer: with
         * the .X files copied side by side, a buffer each would only add
         * its megabytes to the peak. */
        out.write_direct(from, buf.data(), buf.size());
        if (!out.status().ok())
            break;
        u = last + 1;
    }
    out.finish();
    ps.io = out.status();
    return ps;
}

/* A later pass of the .X rewrite: sets Blk Num of every record whose key
 * hash falls in this pass's range, in the new .X. */
PackStatus patch_x(XJob &job, const KeyPasses &keys, uint64_t pass)
{
    PackStatus ps;
    /* The chain of the new .X, a copy of the old one with the hints of
     * earlier passes set: the original is read only to be copied (the
     * copy's every byte is checked at the read-back). */
    os::Status read_status;
    BlockFile x;
    if (MaybeError oe = x.open(reader_over(job.out, &read_status), job.s->x.name(),
                               job.s->x.header().kind)) {
        ps.io = read_status.ok() ? os::Status{os::Err::io, 0, job.out->path()} : read_status;
        ps.error = *oe;
        return ps;
    }
    const uint32_t bs = x.header().block_size();
    XWindow w;
    w.bytes.reserve(x_window_bytes + bs);
    w.hashes.reserve((x_window_bytes + bs) / job.record_size + 1);
    MaybeError e = x.for_each_block([&](const Block &b) {
        /* Blocks written back by flush_window have been walked already, so
         * the walk's window never holds a stale copy of one still to come. */
        w.bytes.insert(w.bytes.end(), b.bytes.begin(), b.bytes.end());
        w.numbers.push_back(b.number);
        w.counts.push_back(b.record_count);
        for (uint32_t i = 0; i < b.record_count; i++)
            w.hashes.push_back(key_index_hash(b.record(i).data() + job.pk_offset, keys.key_size));
        if (w.bytes.size() >= x_window_bytes)
            ps = flush_window(job, keys, w, pass);
        return ps.ok();
    });
    if (ps.ok() && !e && !w.numbers.empty())
        ps = flush_window(job, keys, w, pass);
    if (e && ps.ok())
        ps.error = *e;
    /* The original passed every check, its key bytes included: a copy that
     * does not walk, or names a key the table lacks, was not written as
     * read.  That is a failed write, not a fault of the table. */
    if (ps.error && ps.io.ok())
        ps.io = read_status.ok() ? os::Status{os::Err::io, 0, job.out->path()} : read_status;
    return ps;
}

/* The key index of a later pass's range of hashes, from the new .DB. */
PackStatus refill_keys(KeyPasses &keys, uint64_t pass, Table &t, os::File *new_db)
{
    PackStatus ps;
    keys.index.clear();
    os::Status rf;
    BlockFile nd;
    if (MaybeError oe = nd.open(reader_over(new_db, &rf), t.db().name(), FileKind::db)) {
        ps.io = rf;
        ps.error = *oe;
        return ps;
    }
    MaybeError we = nd.for_each_block([&](const Block &b) {
        for (uint32_t i = 0; i < b.record_count; i++) {
            const uint64_t h = key_index_hash(b.record(i).data(), keys.key_size);
            if (keys.in(h, pass))
                keys.index.add(h, b.number);
        }
        return true;
    });
    if (we) {
        ps.io = rf;
        ps.error = *we;
    }
    return ps;
}

/* Step 4 whole: each .X copied from the original with the hints of the
 * first pass set as it goes, then those of any later pass; on_data_written
 * as soon as nothing but the .X files is written or read any more.  Each
 * new .X has its size and its header before that, for the read-back opens
 * the new files then. */
PackStatus write_x_hints(Table &t, const PackTargets &out, KeyPasses &keys, PackDigest *digest)
{
    auto &secondary = t.secondary_indexes();
    std::vector<XJob> jobs;
    for (size_t i = 0; i < secondary.size(); i++) {
        SecondaryIndex &s = secondary[i];
        uint32_t xrs = s.x.header().record_size;
        jobs.push_back({&s, out.x[i], xrs - 2 - keys.key_size, xrs});
        if (i >= out.x_sources.size()) {
            PackStatus ps;
            ps.error = pack_error(s.x.name(), "pack-x", "no source given for the index");
            return ps;
        }
        PackStatus ps;
        const std::vector<uint8_t> &head = s.x.header().raw;
        if (os::Status st = out.x[i]->truncate(out.x_sources[i].size); !st)
            ps.io = st;
        else if (os::Status st2 = out.x[i]->write_at(0, head.data(),
                                                     std::min<size_t>(head.size(), out.x_sources[i].size));
                 !st2)
            ps.io = st2;
        if (!ps.ok())
            return ps;
    }
    digest->x_hashes.assign(jobs.size(), 0);
    /* From here on only the new .X files are written, and in one pass
     * nothing else is read: the rest may be read back meanwhile. */
    const bool told_early = keys.passes == 1;
    if (told_early && out.on_data_written)
        out.on_data_written();
    if (keys.needed)
        keys.index.seal(work_threads());
    /* Each .X's chain, where the checks did not walk it already. */
    for (XJob &job : jobs)
        if (!job.s->x.chain_known())
            if (MaybeError e = job.s->x.for_each_block([](const Block &) { return true; })) {
                PackStatus ps;
                ps.error = *e;
                return ps;
            }
    /* The first pass of the .X files side by side, one job after another
     * on each of `parts` threads (the first on this one, whose reads and
     * writes the progress counts); the failure of the first .X that
     * fails, as one after the other would give: every .X before it ran
     * through, on its own thread or before it on the same.  One thread a
     * .X (file_threads): the copies take about as long each, so with
     * fewer threads than files the last ones would double the time. */
    {
        const unsigned parts = file_threads(jobs.size());
        const size_t piece = std::clamp(x_pieces_bytes / parts, x_piece_min, x_piece_max);
        std::vector<PackStatus> first(jobs.size());
        run_parts(parts, [&](unsigned part) {
            for (size_t i = part; i < jobs.size(); i += parts) {
                first[i] = copy_and_patch_x(jobs[i], out.x_sources[i], keys, &digest->x_hashes[i],
                                            parts > 1 ? 1 : work_threads(), piece);
                if (!first[i].ok())
                    break;
            }
        });
        for (PackStatus &ps : first)
            if (!ps.ok())
                return ps;
    }
    for (uint64_t pass = 1; pass < keys.passes && keys.needed; pass++) {
        if (PackStatus ps = refill_keys(keys, pass, t, out.db); !ps.ok())
            return ps;
        keys.index.seal(work_threads());
        for (XJob &job : jobs)
            if (PackStatus xs = patch_x(job, keys, pass); !xs.ok())
                return xs;
    }
    for (const XJob &j : jobs)
        digest->x_hints.push_back(j.hints);
    if (!told_early && out.on_data_written)
        out.on_data_written();
    return {};
}

} // namespace

PackStatus write_packed(Table &t, const PackPlan &plan, const PackTargets &out,
                        PackDigest *digest, const PackOptions &opt)
{
    *digest = {};
    if (plan.mb_compacted && (!out.mb || !t.blob_file())) {
        PackStatus ps;
        ps.error = pack_error(t.db().name(), "pack-mb", "no blob file given to write");
        return ps;
    }
    KeyPasses keys(t, plan, opt);
    /* Where the checks of the .MB are this walk's, the .MB is walked in
     * parts as the blobs are read (or only checked, where it is kept): it
     * is read once, for both. */
    BlobFile *old_mb = plan.blob_checks_in_write ? t.blob_file() : nullptr;
    if (old_mb)
        old_mb->walk_in_parts();
    std::optional<BlobWriter> blobs;
    std::optional<BlobBatch> blob_checks;
    if (plan.mb_compacted)
        blobs.emplace(*t.blob_file(), out.mb);
    else if (old_mb)
        blob_checks.emplace(*old_mb, false);

    /* 1. the .DB */
    DbWalk walk(t, plan, out, keys, blobs ? &*blobs : nullptr,
                blob_checks ? &*blob_checks : nullptr);
    PackStatus walked = walk.run();
    /* The rest of the kept .MB's structure (a compacted one's comes once
     * its last blobs are read, step 2). */
    if (old_mb && !blobs && walked.ok())
        if (MaybeError e = old_mb->finish_walk_in_parts()) {
            walked.error = *e;
            walked.refusal = PackRefusal::damaged;
        }
    if (!walked.ok())
        return walked;
    if (out.on_db_written)
        out.on_db_written();
    if (PackStatus ps = walk.check_count(); !ps.ok())
        return ps;
    digest->records = walk.records();
    digest->record_hash = walk.record_hash();
    NewBlocks &made = walk.made();
    if (plan.mb_compacted)
        digest->db_units = made.units();
    digest->db_header = made.header();

    /* 2. the .MB */
    if (blobs) {
        if (PackStatus ps = blobs->finish(plan.mb_size_after / mb_unit); !ps.ok())
            return ps;
        if (old_mb)
            if (MaybeError e = old_mb->finish_walk_in_parts()) {
                PackStatus ps;
                ps.error = *e;
                ps.refusal = PackRefusal::damaged;
                return ps;
            }
        digest->mb_units = blobs->units_hash();
        digest->blob_hash = blobs->blob_hash();
    }

    /* 3. the .PX */
    if (IndexWriter *px = made.px()) {
        px->finish();
        if (!px->status().ok()) {
            PackStatus ps;
            ps.io = px->status();
            return ps;
        }
        digest->px_units = px->units();
    }

    /* 4. the .X hints */
    return write_x_hints(t, out, keys, digest);
}

} // namespace paradox
