/*
 * paradox/pack_writers.h - the writers of a pack's new files: buffered
 * output, the new .MB blob by blob, the new .PX level by level.
 *
 * Each writer is fed in the order the pack's .DB walk meets the records
 * and writes its file front to back (but for what it must come back to:
 * the .MB's type 3 blocks and header, the .PX's upper levels and header),
 * so that the disk gets long writes.  Each sums the unit hashes of what it
 * writes (pack_digest.h), once for each unit's final bytes.  None of them
 * flushes to the disk: the engine does, before the swap.
 *
 * A writer is used from one thread at a time: the BlobWriter by the walk,
 * the IndexWriter by the writing thread (pack_write.cpp).
 */
#ifndef PDXKEEP_PARADOX_PACK_WRITERS_H
#define PDXKEEP_PARADOX_PACK_WRITERS_H

#include "os/file.h"
#include "paradox/blob_pack.h"
#include "paradox/hash.h"
#include "paradox/pack.h"
#include "paradox/pack_digest.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace paradox {

/* A block's header: its links and the offset of its last record (-(record
 * size) when it has none). */
void put_block_header(uint8_t *b, uint16_t next, uint16_t prev, uint32_t records,
                      uint32_t record_size);

/* The header fields that name blocks (0x0A, 0x0C, 0x3A, 0x0E, 0x10,
 * 0x4D), for a file of `blocks` blocks on one chain 1 -> 2 -> ... and no
 * free list. */
void put_header_blocks(std::vector<uint8_t> &header, uint16_t blocks);

/* Sequential output through a buffer of a megabyte; remembers the first
 * failure, after which it writes nothing.  Every 16 MiB it starts the
 * writeback of what it wrote, so that the flush at the end has little
 * left to wait for.
 * Behind (the .MB's writer): each full buffer goes to the file on a
 * thread of its own while the caller fills the next, so that the caller's
 * thread (the .DB walk, which reads, checks and hashes the blobs) does
 * not also pay the system's copy of a megabyte into the cache and the
 * start of its writeback.  One buffer is at the thread at most; whatever
 * writes to the file itself (rewrite outside the buffer, write_direct,
 * finish) waits for it first, so the bytes reach the file in the order
 * given, as without the thread.  A failure on the thread is taken into
 * status() when the caller next waits for it: at the latest by finish(),
 * after which status() is the whole story.  Where the system will not
 * start a thread, the writes are made here. */
class BufferedOut {
public:
    explicit BufferedOut(os::File *f, bool behind = false);
    ~BufferedOut();
    BufferedOut(const BufferedOut &) = delete;
    BufferedOut &operator=(const BufferedOut &) = delete;

    void write(uint64_t off, const uint8_t *p, size_t n);
    /* The same from the caller's memory as it is, for a run of a
     * megabyte or so that copying into the buffer would only cost: what
     * the buffer holds goes first. */
    void write_direct(uint64_t off, const uint8_t *p, size_t n);
    /* Bytes written before (by write) written again: into the buffer
     * where they are still in it, else to the file. */
    void rewrite(uint64_t off, const uint8_t *p, size_t n);
    void flush();
    /* The end of the file's writing: flush(), and the writeback of all of
     * it started (the engine's flush before the swap then finds the disk
     * at work on it already). */
    void finish();
    const os::Status &status() const { return st_; }

private:
    struct Behind;
    void written(size_t n);
    /* The buffer to the thread; false where there is no thread. */
    bool hand_over();
    /* Back once the thread has nothing of ours, its failure taken. */
    void settle();

    os::File *f_;
    std::vector<uint8_t> buf_;
    uint64_t buf_off_ = 0;
    uint64_t unstarted_ = 0;
    os::Status st_;
    std::unique_ptr<Behind> behind_;
};

/* Where the record that names a blob is: a failed check of its pointer
 * then names the record as the verifier does (the .DB, its block and the
 * field's offset) rather than the .MB alone. */
struct BlobNamedBy {
    const std::string *db_name = nullptr;
    int64_t block = -1, offset = -1;
};

/* Blobs of one .MB read many at a time: queued in the order they are
 * wanted, then read together in file order, in reads of a megabyte or
 * more (BlobFile::visit_blocks), each checked against its block as
 * BlobFile::read_blob checks it, and handed over in the order queued.  A
 * table's blobs lie in any order against its chain, so this is what keeps
 * a pack's reading of them long (not a read or two a blob).  Blobs longer
 * than `direct` bytes are not queued: the caller fetches what is queued
 * first and reads such a one through read_blob (it streams).  Memory: the
 * blobs queued, up to `budget` bytes, and a window. */
class BlobBatch {
public:
    static constexpr uint32_t direct = uint32_t(1) << 20;
    static constexpr size_t budget = size_t(8) << 20;
    using Fn = std::function<void(size_t i, const fmt::BlobPointer &p, std::span<const uint8_t>)>;

    /* Without with_bytes, the blobs are only checked, not read: fn gets
     * no bytes, and the queue holds pointers only (up to `budget` bytes of
     * them). */
    explicit BlobBatch(BlobFile &f, bool with_bytes = true) : f_(f), with_bytes_(with_bytes) {}
    bool queues(const fmt::BlobPointer &p) const { return !with_bytes_ || p.length <= direct; }
    using Named = BlobNamedBy;
    /* The i of what fetch hands over is the order of add. */
    void add(const fmt::BlobPointer &p, const Named &by = {});
    bool full() const
    {
        return with_bytes_ ? used_ >= budget : queued_.size() >= budget / sizeof(Queued);
    }
    bool empty() const { return queued_.empty(); }
    /* Every blob queued read and handed to fn in the order queued, and
     * the queue emptied; the first failure (in the order queued) instead,
     * after which fn has seen none of them. */
    MaybeError fetch(const Fn &fn);

private:
    struct Queued {
        fmt::BlobPointer p;
        uint64_t at;            /* its bytes in bytes_ */
        Named by;
    };
    BlobFile &f_;
    const bool with_bytes_;
    std::vector<Queued> queued_;
    std::vector<uint8_t> bytes_;
    size_t used_ = 0;           /* of bytes_, by the blobs queued */
};

/* Writes the new .MB: each blob as the records name it, laid out by
 * BlobLayout (paradox/blob_pack.h).  Type 2 blocks go out unit by unit as
 * they are made; type 3 blocks are kept until they are full or the end;
 * the header block last.  The blob hash of the digest is taken here, of
 * every blob as it is copied. */
class BlobWriter {
public:
    BlobWriter(BlobFile &old, os::File *out);

    /* Copies the blob p names into the new file; *location is its new one.
     * The bytes are read later, with those of the blobs that follow
     * (BlobBatch), and written then: a failure to read them may come from
     * a later move or from finish.  A blob that fails the checks of its
     * pointer, or a .MB whose structure fails them (where the old file is
     * walked in parts, BlobFile::walk_in_parts), refuses the table as
     * damaged (PackStatus::refusal). */
    PackStatus move(const fmt::BlobPointer &p, uint32_t *location,
                    const BlobBatch::Named &by = {});
    /* The blocks still open and the header block; the layout must have
     * come to expected_units. */
    PackStatus finish(uint64_t expected_units);
    uint64_t units_hash() const { return units_; }
    /* Every blob moved: the sum of their BlobShare, each blob's place the
     * order of its move. */
    uint64_t blob_hash() const { return blob_hash_; }

private:
    PackStatus status() const;
    /* The blobs queued into their blocks, in the order they were moved. */
    PackStatus drain();
    /* A blob's bytes into its place: the one writing of a move. */
    void put(const fmt::BlobPointer &p, const BlobLayout::Placed &pl,
             std::span<const uint8_t> piece, bool first, bool last);
    void emit_unit();
    void write_unit(uint64_t unit, const uint8_t *p, bool again = false);

    BlobFile &old_;
    BlobLayout layout_;
    BufferedOut out_;
    BlobBatch batch_;
    std::vector<BlobLayout::Placed> placed_;           /* of each blob queued */
    size_t at_ = 0;                                     /* in a type 3 block being filled */
    std::map<uint32_t, std::vector<uint8_t>> open_;    /* type 3 blocks by unit */
    std::vector<uint8_t> unit_;                         /* a type 2 block being made */
    uint64_t unit_no_ = 0;
    size_t fill_ = 0;
    uint64_t units_ = 0;
    uint64_t blob_hash_ = 0;
    uint64_t moved_ = 0;                                /* blobs put so far */
    std::optional<BlobShare> share_;                    /* of the blob being put */
};

/* Writes the .PX: level-1 blocks as the data blocks are made, the upper
 * levels at the end.  Root first, then each lower level in key order, all
 * on one chain 1 -> 2 -> ...  */
class IndexWriter {
public:
    IndexWriter(const IndexLayout &l, const Header &ph, uint32_t key_size, os::File *f);

    /* The entry of new data block `k`. */
    void add_data_block(const uint8_t *first_key, uint16_t k, uint32_t count);
    /* The upper levels and the header. */
    void finish();
    const os::Status &status() const { return out_.status(); }
    uint64_t units() const { return units_; }

private:
    void put_entry(uint8_t *e, const uint8_t *key, uint16_t block, uint32_t count);
    void emit(uint32_t number, uint32_t entries);
    void write_header();

    const IndexLayout &l_;
    const Header &ph_;
    uint32_t key_size_;
    BufferedOut out_;
    std::vector<uint8_t> block_;
    std::vector<uint32_t> level_start_;
    uint32_t l1_block_ = 0, l1_index_ = 0, l1_in_block_ = 0, n_ = 0;
    std::vector<uint8_t> firsts_;       /* first key of each level-1 block */
    std::vector<uint64_t> sums_;        /* records under each level-1 block */
    uint64_t units_ = 0;
};

} // namespace paradox

#endif
