/*
 * paradox/table.h - reading and checking Paradox tables.
 *
 * The one interface the engine (copy, pack) and pdxtool use to read a
 * table family.  Everything streams: a table of any size is read one block
 * at a time, and memory stays bounded by a few blocks (plus two 8 KiB
 * bitmaps of visited block numbers).  The verifier alone may keep more: a
 * summary of each .DB block (its header and first and last key, at most
 * Table::default_verify_memory), so that it reads the .DB once in file
 * order whatever the order of its chain.
 *
 *   paradox::Table t;
 *   if (auto err = t.open("/data/CUSTOMER.DB")) { ... err->message() ... }
 *   t.header().records ...
 *   t.for_each_block([](const paradox::Block &b) {
 *       for (uint32_t i = 0; i < b.record_count; i++) use(b.record(i));
 *       return true;            // false stops the walk
 *   });
 *   if (auto err = t.verify()) ...   // every check, first error
 *
 * Every failure is an Error naming the file, the check, the block and the
 * byte offset where known.  Nothing read from a file is used before it is
 * checked; damaged input gives an Error, never a crash.
 */
#ifndef PDXKEEP_PARADOX_TABLE_H
#define PDXKEEP_PARADOX_TABLE_H

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "paradox/family.h"
#include "paradox/format.h"

namespace paradox {

/* ---- errors ------------------------------------------------------------ */

/* What a failed check says about the table, for the code that acts on it:
 * a pack refuses a table whose index does not match it as an index it
 * cannot keep, and one whose records share a blob as such, but any other
 * failure as damaged.  It is stated where the check fails and never read
 * from the check's name, which is for people (messages, logs, tests). */
enum class ErrorKind {
    damage,             /* the file is not as the format says it must be */
    index_mismatch,     /* a .PX, .Y or maintained .X does not match the file it indexes */
    blob_shared,        /* two records name the same blob */
    key_unknown,        /* a .X record names a primary key that the table does not hold */
};

struct Error {
    std::string file;       /* path (or name) of the file at fault */
    std::string check;      /* short stable name of the failed check, e.g. "chain-loop" */
    int64_t block = -1;     /* block number, -1 when not about a block */
    int64_t offset = -1;    /* byte offset in the file, -1 when unknown */
    std::string text;       /* plain English: what is wrong */
    ErrorKind kind = ErrorKind::damage;

    /* "FILE: block 3 (offset 0x1800): text [check]" */
    std::string message() const;
};
using MaybeError = std::optional<Error>;

/* ---- byte sources ------------------------------------------------------ */

/* Where a file's bytes come from: a real file (through os::File) or
 * memory (tests, fuzzing).  read() gives exactly n bytes at off, or false. */
struct Reader {
    uint64_t size = 0;
    std::function<bool(uint64_t off, void *buf, size_t n)> read;
};
Reader memory_reader(std::span<const uint8_t> bytes);   /* the bytes must outlive it */
/* Opens `path` for reading, shared with every other program. */
MaybeError open_file_reader(const std::string &path, Reader *out);

/* ---- headers ----------------------------------------------------------- */

enum class FileKind { db, px, x, y, xg, yg };
const char *file_kind_name(FileKind k);    /* ".DB", ".PX", ".Xnn", ... */

struct Field {
    uint8_t type = 0;           /* fmt::FieldType */
    uint8_t size_byte = 0;      /* second descriptor byte (BCD: decimals) */
    uint16_t size = 0;          /* bytes in the record */
    uint32_t offset = 0;        /* offset in the record */
    uint16_t number = 0;        /* field ID (4.x+; else the position, 1-based) */
    std::string name;           /* raw bytes in the table's code page ("" in .PX/.Y) */
};

struct Header {
    std::vector<uint8_t> raw;   /* every header byte, 0 .. header_size-1 */
    FileKind kind = FileKind::db;

    uint16_t record_size = 0;   /* 0x00 */
    uint16_t header_size = 0;   /* 0x02 */
    uint8_t file_type = 0;      /* 0x04 */
    uint8_t block_kib = 0;      /* 0x05 */
    uint32_t records = 0;       /* 0x06 (.PX/.Y: entries) */
    uint16_t blocks_used = 0;   /* 0x0A */
    uint16_t blocks_file = 0;   /* 0x0C */
    uint16_t first_block = 0;   /* 0x0E */
    uint16_t last_block = 0;    /* 0x10 */
    uint8_t index_column = 0;   /* 0x15 */
    uint16_t root_block = 0;    /* 0x1E */
    uint8_t levels = 0;         /* 0x20 */
    uint16_t field_count = 0;   /* 0x21 */
    uint16_t key_fields = 0;    /* 0x23 */
    uint32_t encryption1 = 0;   /* 0x25 */
    uint8_t sort_order = 0;     /* 0x29 */
    uint8_t version = 0;        /* 0x39 */
    uint32_t auto_increment = 0; /* 0x49 */
    uint16_t free_head = 0;     /* 0x4D */
    uint16_t used_length = 0;   /* 0x51 */
    uint32_t encryption2 = 0;   /* 0x5C, 4.x+ .DB/.X */
    uint16_t code_page = 0;     /* 0x6A, 4.x+ .DB/.X; 0 otherwise */

    std::vector<Field> fields;
    std::string table_name;     /* as written, often a temporary name: never a file name */
    std::string sort_name;      /* 4.x+ .DB/.X */
    std::string index_name;     /* 4.x+ .XG */
    std::vector<std::string> warnings;

    bool encrypted = false;     /* docs/format.md, "Encryption" */
    bool has_extension() const; /* the 4.x+ area 0x58..0x77 */
    uint32_t block_size() const { return uint32_t(block_kib) * 1024; }
    /* records per block: floor((block size - 6) / record size) */
    uint32_t capacity() const;
    uint32_t key_size() const;  /* bytes of the leading key fields */
    uint64_t file_end() const { return header_size + uint64_t(blocks_file) * block_size(); }
};

/* Parses and checks a header (every header check): `bytes` holds the
 * file's first min(file size, 65535) bytes or more. */
MaybeError parse_header(std::span<const uint8_t> bytes, uint64_t file_size, FileKind kind,
                        const std::string &file, Header *out);

/* ---- blocks ------------------------------------------------------------ */

struct Block {
    uint16_t number = 0;
    uint16_t next = 0, prev = 0;
    int16_t last_offset = 0;
    uint32_t record_count = 0;
    uint32_t record_size = 0;
    std::span<const uint8_t> bytes;     /* the whole block, header included */
    std::span<const uint8_t> record(uint32_t i) const
    {
        return bytes.subspan(fmt::block_header_size + size_t(i) * record_size, record_size);
    }
};
using BlockFn = std::function<bool(const Block &)>;   /* false stops the walk */

/* What one pass over a file in block order keeps of each block, so that
 * its chain can then be walked, with every chain check, without reading a
 * block again: the 6-byte block header and the first and last key.  The
 * Block a walk over summaries hands out holds only that: its bytes are the
 * block header, the first key and the last key, and its record_size is
 * the key's length, so that record(0) is the first key. */
struct BlockSummaries {
    uint32_t key_len = 0;
    std::vector<uint8_t> heads;     /* 6 bytes a block, block 1 first */
    std::vector<uint8_t> keys;      /* 2 x key_len bytes a block: first key, last key */
    /* Bytes kept for a file of `blocks` blocks with keys of key_len bytes. */
    static uint64_t bytes_for(uint32_t blocks, uint32_t key_len)
    {
        return uint64_t(blocks) * (fmt::block_header_size + 2 * uint64_t(key_len));
    }
};

/* One file made of a header and data blocks: .DB, .PX, .Xnn, .Ynn, .XGn, .YGn. */
class BlockFile {
public:
    MaybeError open(Reader r, const std::string &name, FileKind kind);
    const Header &header() const { return h_; }
    const std::string &name() const { return name_; }
    uint64_t file_size() const { return r_.size; }
    const Reader &reader() const { return r_; }

    /* Reads block n (1..blocks in the file) and its 6-byte header into buf. */
    MaybeError read_block(uint16_t n, std::vector<uint8_t> &buf, Block *out);
    /* The same through a read-ahead window (256 KiB at most): out->bytes
     * points into the window and stays valid until the next read_ahead of
     * this file.  Each read covers only blocks the chain will ask for next,
     * so that a chain in any order reads every block once: once the chain
     * is known (a walk has ended), the run of consecutive blocks it takes
     * from n; before that, a window that doubles while the chain goes on
     * to the next block and shrinks to one block where it jumps. */
    MaybeError read_ahead(uint16_t n, Block *out);
    /* Walks the chain from 0x0E with every chain check (loops, links,
     * offsets, counts), handing each block to fn in chain order. */
    MaybeError for_each_block(const BlockFn &fn);
    /* Every block of the file, 1..0x0C, in file order, read 128 KiB at a
     * time; fn sees each as it stands (no check, not even of its offset
     * word) and may stop the pass by returning false. */
    MaybeError for_each_block_in_file_order(const BlockFn &fn);
    /* While s is set (not null), the chain walks and the free-list check
     * take the blocks' headers (and keys) from s instead of the file. */
    void use_summaries(const BlockSummaries *s) { summaries_ = s; }
    /* Walks the free list from 0x4D and checks it against the chain. */
    MaybeError check_free_list();
    /* After check_free_list: free blocks not marked empty (a warning). */
    uint32_t unmarked_free_blocks() const { return unmarked_free_; }
    /* Every block check of the file: extent, chain, free list. */
    MaybeError check_blocks();

    Error error(const char *check, int64_t block, int64_t offset, std::string text,
                ErrorKind kind = ErrorKind::damage) const;
    /* After a complete chain walk: whether block n is on the chain. */
    bool on_chain(uint16_t n) const { return chain_known_ && (chain_bits_[n >> 3] >> (n & 7)) & 1; }
    bool chain_known() const { return chain_known_; }
    uint64_t block_offset(uint16_t n) const
    {
        return h_.header_size + uint64_t(n - 1) * h_.block_size();
    }

private:
    friend class ChainWalker;
    Reader r_;
    std::string name_;
    Header h_;
    std::vector<uint8_t> chain_bits_;   /* 65,536 bits: blocks on the chain */
    std::vector<uint8_t> window_;       /* read-ahead: blocks win_first_.. */
    uint16_t win_first_ = 0, win_count_ = 0;
    uint32_t win_next_ = 1;             /* blocks the next read takes before the chain is known */
    std::vector<uint16_t> next_of_;     /* the chain's next word of each block walked */
    bool next_known_ = false;           /* next_of_ holds a whole walk */
    uint32_t unmarked_free_ = 0;
    bool chain_known_ = false;
    const BlockSummaries *summaries_ = nullptr;
    std::vector<uint8_t> summary_out_;  /* the Block built from summaries_ */
    Block summary_block(uint16_t n);
};

/* Pull-style walk of a chain, with the same checks as for_each_block:
 *   ChainWalker w(file); Block b; bool done;
 *   while (!(err = w.next(&b, &done)) && !done) use(b);
 * After `done`, the end-of-chain checks (tail, blocks walked, records) have
 * been made.  The Block stays valid until the next call. */
class ChainWalker {
public:
    explicit ChainWalker(BlockFile &f) : f_(f) {}
    MaybeError next(Block *out, bool *done);
    uint32_t blocks_walked() const { return count_; }
    uint64_t records_walked() const { return records_; }
    /* Empty blocks met on the chain beside other blocks (a warning, not damage). */
    uint32_t empty_blocks() const { return empty_blocks_; }

private:
    MaybeError start();
    MaybeError finish();
    BlockFile &f_;
    bool started_ = false, finished_ = false;
    uint16_t next_ = 0, prev_ = 0;
    uint32_t count_ = 0;
    uint64_t records_ = 0;
    uint32_t empty_blocks_ = 0;
};

/* ---- blob file --------------------------------------------------------- */

/* One blob block a caller wants to see the start of: `need` bytes from
 * `off` (fewer where the file ends first), and the caller's own tag. */
struct BlobVisit {
    uint64_t off = 0;
    uint32_t need = 0;
    uint32_t tag = 0;
};

class BlobFile {
public:
    MaybeError open(Reader r, const std::string &name);
    /* The structure: header first, lengths step exactly to the end, known
     * types.  Read 128 KiB at a time, not a read per block. */
    MaybeError check_structure();
    /* For a repair of a file whose structure check failed: from now on a
     * pointer may name any 4 KiB unit as its block, and resolves when the
     * block found there agrees with it in every check locate() makes (type,
     * slot, length, modification number, data inside the block and the
     * file).  So the blobs in the sound blocks of a damaged file are read. */
    void trust_any_block_start();
    /* Many blob blocks looked at in one pass in file order, in reads of a
     * megabyte or more (visits within a megabyte of each other share one),
     * instead of a read or more for each: fn sees each visit with the
     * bytes at its offset, in the order of the offsets (visits is sorted
     * so).  Where the structure is not known yet, the same pass checks it
     * first, reading the whole file (128 KiB a read, more where a visit
     * needs it); its error is returned, and fn may
     * have seen visits before it.  Every visit's block start can be
     * checked in fn (the structure is known for every offset up to the
     * visit's).  Bytes hold at most 1 MiB of what a visit needs past the
     * block's first megabyte. */
    MaybeError visit_blocks(std::vector<BlobVisit> &visits,
                            const std::function<void(const BlobVisit &, std::span<const uint8_t>)> &fn);
    /* The structure walk in parts, for a caller that reads the file in
     * the same pass as it checks it (a pack's copy of the live blobs,
     * paradox/pack_writers.h): from now on each visit_blocks (and
     * read_blob) walks the structure only as far as its visits need,
     * going on from where the one before stopped, and a visit behind the
     * walk is seen through a window of its own; finish_walk_in_parts()
     * walks the rest and makes the end checks.  Each byte up to the
     * furthest visit is read once by the walk.  A walk that fails stops. */
    void walk_in_parts();
    MaybeError finish_walk_in_parts();
    /* While fn is set, every read of the structure walk (check_structure,
     * or visit_blocks where the structure is not known yet) goes to fn as
     * well, in file order from offset 0, each piece starting where the one
     * before ended and ending on a 4 KiB unit or the file's end; a walk
     * that fails stops the pieces.  So a caller that needs every byte of
     * the file (the read-back of a fresh .MB checks and hashes them) reads
     * it once, with the verifier. */
    void observe_walk(std::function<void(uint64_t off, std::span<const uint8_t>)> fn)
    {
        walk_observer_ = std::move(fn);
    }
    /* The bytes a check of p needs from its block's start: the type 2
     * header, or a type 3 block's header and slot table; with_blob, its
     * bytes too (a type 3 block's whole unit). */
    static uint32_t bytes_to_check(const fmt::BlobPointer &p, bool with_blob);
    /* check_pointer over bytes read before (from p's block start, as
     * visit_blocks hands them): the same checks and the same errors.
     * *data_off is where the blob's bytes start in the file. */
    MaybeError check_pointer_in(const fmt::BlobPointer &p, std::span<const uint8_t> head,
                                uint64_t *data_off, int64_t db_block, int64_t db_offset,
                                const std::string &db_name);
    /* After check_structure: suballocated blocks longer than one unit (a
     * warning: their slots reach only the first). */
    uint32_t long_sub_blocks() const { return long_sub_blocks_; }
    /* Checks a record's pointer against the .MB (type, slot, length,
     * modification number). */
    MaybeError check_pointer(const fmt::BlobPointer &p, int64_t db_block, int64_t db_offset,
                             const std::string &db_name);
    /* The blob's bytes, in pieces of at most 64 KiB. */
    MaybeError read_blob(const fmt::BlobPointer &p,
                         const std::function<void(std::span<const uint8_t>)> &fn);
    const std::string &name() const { return name_; }
    uint64_t file_size() const { return r_.size; }
    /* Whether check_structure (or a visit_blocks that walked) has passed. */
    bool structure_known() const { return structure_known_; }
    /* n raw bytes at off. */
    bool read_at(uint64_t off, void *buf, size_t n) { return r_.read(off, buf, n); }
    const Reader &reader() const { return r_; }

private:
    /* Checks p against its block; *data_off is where its bytes start.
     * keep (if set) gets the bytes read of the block, from its start. */
    MaybeError locate(const fmt::BlobPointer &p, uint64_t *data_off, const std::string &db_name,
                      int64_t db_block, int64_t db_offset, std::vector<uint8_t> *keep = nullptr);
    /* The checks of locate that need no byte of the block, and those on
     * the bytes read of it. */
    MaybeError check_start(const fmt::BlobPointer &p, const std::string &db_name,
                           int64_t db_block, int64_t db_offset);
    MaybeError check_head(const fmt::BlobPointer &p, const uint8_t *h, size_t head,
                          uint64_t *data_off, const std::string &db_name, int64_t db_block,
                          int64_t db_offset);
    /* The structure walk's step over the block header at off (3 bytes at
     * h); *next is where the next block starts. */
    MaybeError structure_step(uint64_t off, const uint8_t *h, uint64_t *next);
    Reader r_;
    std::string name_;
    std::vector<uint8_t> starts_;   /* 1 bit per 4 KiB unit: a block starts here */
    bool structure_known_ = false;
    bool walking_ = false;          /* visit_blocks's structure walk is under way */
    /* The walk in parts: under way; begun; asked to end; where it reads
     * next and the next block header it steps to. */
    bool in_parts_ = false, parts_started_ = false, finishing_parts_ = false;
    uint64_t parts_read_ = 0, parts_next_ = 0;
    bool any_start_ = false;
    uint32_t long_sub_blocks_ = 0;
    std::function<void(uint64_t, std::span<const uint8_t>)> walk_observer_;
};

/* ---- the table family -------------------------------------------------- */

struct SecondaryIndex {
    FamilyMember x_member;              /* .Xnn or .XGn */
    std::optional<FamilyMember> y_member;
    BlockFile x, y;
    bool has_y = false;
    bool maintained() const;            /* types 5 and 8 */
};

struct FileSource {             /* a family member given as bytes (tests, fuzzing) */
    std::string name;
    Reader reader;
};

struct VerifyResult {
    bool encrypted = false;     /* header checked, blocks not (they are scrambled) */
    std::vector<std::string> warnings;
};

class Table {
public:
    /* Opens TABLE.DB and every family member beside it (case-insensitive),
     * checking every header. */
    MaybeError open(const std::string &db_path);
    /* The same with the folder's file names given (those of the family
     * suffice: os::list_family_names, without folders), so that a caller
     * checking many tables of one folder does not list it for each. */
    MaybeError open(const std::string &db_path, const std::vector<std::string> &names);
    /* The same over given files; files[0] must be the .DB. */
    MaybeError open_sources(std::vector<FileSource> files);

    const Header &header() const { return db_.header(); }
    BlockFile &db() { return db_; }
    BlockFile *primary_index() { return has_px_ ? &px_ : nullptr; }
    BlobFile *blob_file() { return has_mb_ ? &mb_ : nullptr; }
    std::vector<SecondaryIndex> &secondary_indexes() { return secondary_; }
    const std::vector<FamilyMember> &family() const { return members_; }
    const std::string &dir() const { return dir_; }     /* with trailing separator, or "" */
    bool encrypted() const { return header().encrypted; }

    /* The .DB blocks in chain order, one at a time, with every chain check. */
    MaybeError for_each_block(const BlockFn &fn) { return db_.for_each_block(fn); }

    /* Every check of every family file; the first error.  An encrypted
     * table is checked only as far as its headers. */
    MaybeError verify(VerifyResult *result = nullptr);
    /* The same, handing every .DB block to observe in chain order once its
     * own checks are made (one walk serves the checks and the caller). */
    MaybeError verify(VerifyResult *result, const std::function<MaybeError(const Block &)> &observe);
    /* verify() but for the .MB: its structure and the records' pointers
     * into it are left unchecked (the checks of a pointer on its own, in
     * the record, are made), for a caller that reads the .MB itself in
     * the pass that uses the blobs and makes those checks there: a pack
     * copying the live blobs (BlobBatch, paradox/pack_writers.h). */
    MaybeError verify_leaving_blob_file(VerifyResult *result,
                                        const std::function<MaybeError(const Block &)> &observe);
    /* verify() in two steps, for a caller that is still writing the
     * secondary indexes (.X, .Y) while the rest is read: verify_data()
     * makes every check but theirs, reading no secondary index past its
     * header; verify_secondary() then makes those, with the key sums the
     * first step took of the records, and adds its warnings to result. */
    MaybeError verify_data(VerifyResult *result,
                           const std::function<MaybeError(const Block &)> &observe);
    /* The same, handing every blob the records name to blobs once its
     * pointer's checks pass, in pieces (first and last marked), in the
     * order of the .MB: seq is the blob's place in the order of the walk
     * (chain order, then field order, counting the blobs in the .MB only).
     * observe must be set (the walk is the one in chain order). */
    struct BlobPiece {
        uint32_t seq;
        const fmt::BlobPointer *p;
        std::span<const uint8_t> bytes;
        bool first, last;
    };
    MaybeError verify_data(VerifyResult *result,
                           const std::function<MaybeError(const Block &)> &observe,
                           const std::function<void(const BlobPiece &)> &blobs);
    MaybeError verify_secondary(VerifyResult *result);
    /* The same, handing every block of each index's .X chain to observe
     * (with the index's place in secondary_indexes()) once its own checks
     * are made: one walk serves the checks and the caller. */
    MaybeError verify_secondary(VerifyResult *result,
                                const std::function<MaybeError(size_t, const Block &)> &observe);
    /* The checks of verify_secondary for secondary_indexes()[i] alone,
     * handing each block of its .X chain to observe (when set).  The
     * indexes share nothing but the table's header and the key sums of
     * verify_data, which they only read: the calls for different indexes
     * may run side by side, each on a thread of its own, where each index
     * file reads through a Reader of its own (its own file, its own
     * failure status) and each call has a result of its own. */
    MaybeError verify_secondary_index(size_t i, VerifyResult *result,
                                      const std::function<MaybeError(const Block &)> &observe,
                                      uint64_t *key_sum = nullptr);
    /* With key_sum, verify_secondary_index needs only the headers, and may
     * run before verify_data or while it runs on another thread (which
     * reads no secondary index past its header): it makes every check but
     * the one of the index's key bytes against the table's records, and
     * gives the index's side of that in *key_sum (0 for an index that is
     * not maintained), for check_secondary_keys once verify_data has
     * succeeded.  The two together fail as verify_secondary_index alone. */
    MaybeError check_secondary_keys(size_t i, uint64_t key_sum);

    /* How many secondary indexes verify_secondary (and a pack's read-back,
     * check_packed_indexes) may check at once, each on a thread of its own
     * (1, the default: one after the other); verify() then checks them
     * while verify_data reads the rest.  For
     * a caller that opened the table with a Reader of its own for each
     * .X and .Y (its own file, its own failure status); observe is then
     * called on those threads, each index's blocks on one.  The warnings
     * and the failure are those that one after the other gives. */
    void set_index_threads(unsigned n) { index_threads_ = n ? n : 1; }
    unsigned index_threads() const { return index_threads_; }
    /* How many of the secondary indexes the last verify() got to, as one
     * after the other reads them: 0 when it failed on the table's own
     * files, i + 1 when it failed on index i, all_indexes when it did not
     * fail (or has not run).  Read side by side, the indexes after that
     * may have been read too: a caller that keeps a failure status for
     * each index file takes only those of the indexes it got to. */
    static constexpr size_t all_indexes = ~size_t(0);
    size_t verify_reached() const { return verify_reached_; }

    /* Memory the verifier may keep to check the .DB from one pass in
     * file order (the blocks' headers and first and last keys); a table
     * that needs more is read in chain order.  0: always in chain order. */
    static constexpr size_t default_verify_memory = 16 * 1024 * 1024;
    void set_verify_memory(size_t bytes) { verify_memory_ = bytes; }

    /* Space a pack would give back: blocks in the file minus the blocks
     * the records need at full capacity, in bytes.  Walks the header only. */
    uint64_t reclaimable_bytes() const;

private:
    MaybeError open_members(std::vector<FileSource> files);

    std::string dir_;
    std::vector<FamilyMember> members_;
    BlockFile db_, px_;
    bool has_px_ = false;
    BlobFile mb_;
    bool has_mb_ = false;
    std::vector<SecondaryIndex> secondary_;
    std::vector<std::string> warnings_;
    /* verify_data's sums of the table's primary keys, one per secondary
     * index (for the maintained ones), for verify_secondary. */
    std::vector<uint64_t> key_sums_;
    bool data_verified_ = false;
    bool leave_blob_file_ = false;      /* verify_leaving_blob_file under way */
    size_t verify_memory_ = default_verify_memory;
    unsigned index_threads_ = 1;
    size_t verify_reached_ = all_indexes;
};

/* Checks an index (.PX, .Y) against the file it indexes (.DB, .X):
 * every level, every count, first keys, every index block visited once. */
MaybeError check_index(BlockFile &index, BlockFile &target);
/* The same, driving the target's chain walk: per_target_block sees every
 * target block in chain order, so one pass serves both checks. */
MaybeError check_index_against(BlockFile &index, ChainWalker &target_walk, BlockFile &target,
                               const std::function<MaybeError(const Block &)> &per_target_block);

} // namespace paradox

#endif
