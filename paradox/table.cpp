/*
 * A table family: opening its members and checking them against each
 * other (docs/format.md: "The table family", "Checks: damage and
 * warnings").
 */
#include "paradox/table.h"
#include "paradox/hash.h"
#include "paradox/pack_threads.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace paradox {

using namespace fmt;

bool SecondaryIndex::maintained() const
{
    const uint8_t t = x.header().file_type;
    return t == type_x_maintained || t == type_xg_maintained;
}

static std::string ext_of(const std::string &name)
{
    const size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

MaybeError Table::open_sources(std::vector<FileSource> files)
{
    dir_.clear();
    return open_members(std::move(files));
}

MaybeError Table::open_members(std::vector<FileSource> files)
{
    members_.clear();
    secondary_.clear();
    warnings_.clear();
    has_px_ = has_mb_ = false;
    if (files.empty())
        return Error{"", "open", -1, -1, "no .DB file given"};
    std::vector<FileSource> ys;
    for (size_t i = 0; i < files.size(); i++) {
        FileSource &f = files[i];
        const std::string ext = ext_of(f.name);
        std::optional<MemberKind> kind = i == 0 ? MemberKind::db : member_kind(ext);
        if (!kind)
            continue;
        members_.push_back({f.name, ext, *kind});
        switch (*kind) {
        case MemberKind::db:
            if (i != 0)
                break;
            if (auto e = db_.open(std::move(f.reader), f.name, FileKind::db))
                return e;
            break;
        case MemberKind::px:
            if (auto e = px_.open(std::move(f.reader), f.name, FileKind::px))
                return e;
            has_px_ = true;
            break;
        case MemberKind::mb:
            if (auto e = mb_.open(std::move(f.reader), f.name))
                return e;
            has_mb_ = true;
            break;
        case MemberKind::x:
        case MemberKind::xg: {
            SecondaryIndex s;
            s.x_member = members_.back();
            if (auto e = s.x.open(std::move(f.reader), f.name,
                                  *kind == MemberKind::x ? FileKind::x : FileKind::xg))
                return e;
            secondary_.push_back(std::move(s));
            break;
        }
        case MemberKind::y:
        case MemberKind::yg:
            ys.push_back(std::move(f));
            break;
        default:
            break;
        }
    }
    /* .Ynn belongs to .Xnn, .YGn to .XGn: the same letters after X/Y. */
    for (FileSource &y : ys) {
        const std::string ye = os::upper_ascii(ext_of(y.name));
        SecondaryIndex *owner = nullptr;
        for (SecondaryIndex &s : secondary_)
            if (os::upper_ascii(s.x_member.ext).substr(1) == ye.substr(1))
                owner = &s;
        const bool group = ye.size() == 3 && ye[1] == 'G';
        if (!owner) {
            warnings_.push_back(y.name + ": an index over a secondary index that is missing");
            continue;
        }
        if (auto e = owner->y.open(std::move(y.reader), y.name, group ? FileKind::yg : FileKind::y))
            return e;
        owner->has_y = true;
        for (const FamilyMember &m : members_)
            if (m.file_name == y.name)
                owner->y_member = m;
    }
    return std::nullopt;
}

uint64_t Table::reclaimable_bytes() const
{
    const Header &h = header();
    const uint32_t c = h.capacity();
    if (c == 0)
        return 0;
    uint64_t needed = (uint64_t(h.records) + c - 1) / c;
    if (needed >= h.blocks_file)
        return 0;
    return (h.blocks_file - needed) * uint64_t(h.block_size());
}

/* ---- verify ------------------------------------------------------------ */

namespace {

/* A record's blob pointer kept for the sweep of the .MB: where the
 * record is (for the error), and its place in the walk's order. */
struct PendingBlob {
    BlobPointer p;
    uint16_t block;
    uint32_t db_offset;
    uint32_t seq;
};
/* Bytes of pointers kept before they are checked: 4 MiB, about 175,000
 * blobs.  A table with more is swept once for each such part, the
 * structure in the first. */
constexpr size_t pending_budget = size_t(4) << 20;

/* The rest of a chain walk, each block handed to fn; the walk's own end
 * checks are made when it reaches the tail. */
MaybeError walk_rest(ChainWalker &walk, const std::function<MaybeError(const Block &)> &fn)
{
    for (;;) {
        Block b;
        bool done;
        if (auto e = walk.next(&b, &done))
            return e;
        if (done)
            return std::nullopt;
        if (auto e = fn(b))
            return e;
    }
}

/* Keys are short (a few bytes, most differing near their end): eight
 * bytes at a time as big-endian words, then a plain loop, beats a call to
 * memcmp here. */
inline uint64_t be64(const uint8_t *p)
{
    uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::little)
        v = __builtin_bswap64(v);
    return v;
}
inline uint32_t be32(const uint8_t *p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::little)
        v = __builtin_bswap32(v);
    return v;
}
inline int compare_keys(const uint8_t *a, const uint8_t *b, uint32_t n)
{
    uint32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const uint64_t x = be64(a + i), y = be64(b + i);
        if (x != y)
            return x < y ? -1 : 1;
    }
    if (i + 4 <= n) {
        const uint32_t x = be32(a + i), y = be32(b + i);
        if (x != y)
            return x < y ? -1 : 1;
        i += 4;
    }
    for (; i < n; i++)
        if (a[i] != b[i])
            return a[i] < b[i] ? -1 : 1;
    return 0;
}

/* Key order along a chain: numeric keys compare bytewise (4.2); alpha keys
 * follow the sort order, so only equal neighbours are caught there. */
struct KeyOrder {
    uint32_t len = 0;
    bool bytewise = false;
    std::vector<uint8_t> prev;
    bool have_prev = false;

    void setup(const Header &h, bool allow_bytewise)
    {
        len = h.key_size();
        bytewise = allow_bytewise;
        for (size_t i = 0; i < h.fields.size() && i < h.key_fields; i++)
            if (h.fields[i].type == ft_alpha || (h.has_extension() && h.kind != FileKind::db &&
                                                 (h.fields[i].number & 0x8000)))
                bytewise = false;
        prev.assign(len, 0);
    }
    /* 0 when key k may follow key before; -1 when they are equal, 1 when
     * k is below it in a bytewise order. */
    int misorder(const uint8_t *before, const uint8_t *k) const
    {
        const int c = compare_keys(before, k, len);
        return c == 0 || (bytewise && c > 0) ? (c == 0 ? -1 : 1) : 0;
    }
    MaybeError check(const BlockFile &f, const Block &b)
    {
        if (len == 0 || b.record_count == 0)
            return std::nullopt;
        /* Each key against the one before it: in the block, or for the
         * block's first record the last key of the block before. */
        const uint8_t *before = have_prev ? prev.data() : nullptr;
        for (uint32_t i = 0; i < b.record_count; i++) {
            const uint8_t *k = b.bytes.data() + block_header_size + size_t(i) * b.record_size;
            if (before) {
                const int c = misorder(before, k);
                if (c != 0)
                    return f.error("key-order", b.number,
                                   int64_t(f.block_offset(b.number) + block_header_size +
                                           uint64_t(i) * b.record_size),
                                   c < 0 ? "two records with the same key"
                                          : "the keys do not ascend along the chain");
            }
            before = k;
        }
        std::memcpy(prev.data(), before, len);
        have_prev = true;
        return std::nullopt;
    }
};

/* A maintained secondary index and the table: the .X holds, for every
 * record, a byte-for-byte copy of its primary key.  Both sides are summed
 * as hashes of those bytes (in any order), so the check streams in one pass
 * over each file and needs neither sorting nor a collation. */
struct Projection {
    SecondaryIndex *s = nullptr;
    uint32_t pk_len = 0;            /* the table's key: the first bytes of its records */
    uint32_t x_from = 0;            /* where the .X record keeps its copy */
    uint64_t db_sum = 0, x_sum = 0;
    bool compare = true;            /* false: x_sum is left to the caller to compare */
};

MaybeError make_projection(const Header &db, SecondaryIndex &s, Projection *out)
{
    const Header &x = s.x.header();
    auto err = [&](int64_t off, std::string text) {
        return s.x.error("secondary-fields", -1, off, std::move(text),
                         ErrorKind::index_mismatch);
    };
    const uint32_t p = db.key_fields;
    if (x.key_fields <= p || x.field_count != x.key_fields + 1)
        return err(h_key_fields, "the index's " + std::to_string(x.field_count) + " fields and " +
                                     std::to_string(x.key_fields) +
                                     " key fields do not fit a table with " +
                                     std::to_string(p) + " key fields");
    const uint32_t m = x.key_fields - p;
    const Field &hint = x.fields.back();
    if (hint.type != ft_short)
        return err(-1, "the last field of a maintained index must be the short Blk Num");
    for (uint32_t j = 0; j < p; j++)
        if (x.fields[m + j].type != db.fields[j].type || x.fields[m + j].size != db.fields[j].size)
            return err(-1, "index field " + std::to_string(m + j + 1) +
                               " should be the table's key field " + std::to_string(j + 1));
    /* Only the primary-key bytes are compared.  The secondary fields are not
     * always copies: case-insensitive indexes keep alpha keys in capitals,
     * and the field-number array does not always name the current column
     * (events.xg0 of the Delphi samples). */
    out->s = &s;
    out->pk_len = db.key_size();
    out->x_from = x.fields[m].offset;
    return std::nullopt;
}

Error key_bytes_differ(const SecondaryIndex &s)
{
    return s.x.error("secondary-keys", -1, -1, "the index's key bytes do not match the table's records",
                     ErrorKind::index_mismatch);
}

MaybeError check_secondary(const Header &db, SecondaryIndex &s, Projection *proj,
                           VerifyResult &res, const std::function<MaybeError(const Block &)> &observe)
{
    const Header &xh = s.x.header();
    KeyOrder order;
    order.setup(xh, true);
    const uint16_t db_blocks = db.blocks_file;
    bool hint_warned = false;
    auto per_x = [&](const Block &b) -> MaybeError {
        if (auto e = order.check(s.x, b))
            return e;
        if (observe)
            if (auto e = observe(b))
                return e;
        if (!proj)
            return std::nullopt;
        for (uint32_t i = 0; i < b.record_count; i++) {
            std::span<const uint8_t> rec = b.record(i);
            proj->x_sum += key_sum_hash(rec.data() + proj->x_from, proj->pk_len);
            /* Blk Num is a hint only; one past the file is worth a word.  (A
             * blank hint decodes to 0x8000, past any file.) */
            const uint16_t hint = decode_index_word(&rec[rec.size() - 2]);
            if (!hint_warned && (hint < 1 || hint > db_blocks)) {
                hint_warned = true;
                res.warnings.push_back(s.x.name() + ": block " + std::to_string(b.number) +
                                       ": a Blk Num hint outside the table's blocks");
            }
        }
        return std::nullopt;
    };
    ChainWalker walk(s.x);
    if (s.has_y) {
        if (s.y.header().encrypted)
            return s.y.error("encrypted", -1, h_encryption1, "the index is encrypted");
        if (auto e = check_index_against(s.y, walk, s.x, per_x))
            return e;
    } else {
        if (auto e = walk_rest(walk, per_x))
            return e;
    }
    if (walk.empty_blocks())
        res.warnings.push_back(s.x.name() + ": " + std::to_string(walk.empty_blocks()) +
                               " empty blocks on the chain among blocks with records");
    if (auto e = s.x.check_free_list())
        return e;
    if (!proj)
        return std::nullopt;
    if (xh.records != db.records)
        return s.x.error("secondary-records", -1, h_records,
                         "the maintained index holds " + std::to_string(xh.records) +
                             " records, but the table holds " + std::to_string(db.records),
                         ErrorKind::index_mismatch);
    if (proj->compare && proj->x_sum != proj->db_sum)
        return key_bytes_differ(s);
    return std::nullopt;
}

} // namespace

MaybeError Table::verify(VerifyResult *result) { return verify(result, nullptr); }

MaybeError Table::verify(VerifyResult *result,
                         const std::function<MaybeError(const Block &)> &observe)
{
    VerifyResult local;
    VerifyResult &res = result ? *result : local;
    const size_t n = secondary_.size();
    verify_reached_ = 0;
    if (index_threads_ <= 1 || n == 0 || header().encrypted) {
        if (auto e = verify_data(&res, observe))
            return e;
        verify_reached_ = all_indexes;
        return verify_secondary(&res);
    }
    /* The indexes checked side by side on threads of their own while the
     * table is on this one (verify_data reads no index past its header),
     * their key bytes against the table's once both are done; the
     * warnings and the failure as one after the other gives them. */
    const unsigned parts = unsigned(std::min<size_t>(index_threads_, n));
    MaybeError data_error;
    std::vector<VerifyResult> results(n);
    std::vector<MaybeError> errors(n);
    std::vector<uint64_t> key_sums(n, 0);
    run_parts(parts + 1, [&](unsigned part) {
        if (part == 0) {
            data_error = verify_data(&res, observe);
            return;
        }
        for (size_t i = part - 1; i < n; i += parts)
            if ((errors[i] = verify_secondary_index(i, &results[i], nullptr, &key_sums[i])))
                break;
    });
    if (data_error)
        return data_error;
    for (size_t i = 0; i < n; i++) {
        verify_reached_ = i + 1;
        res.warnings.insert(res.warnings.end(), results[i].warnings.begin(),
                            results[i].warnings.end());
        if (errors[i])
            return errors[i];
        if (MaybeError e = check_secondary_keys(i, key_sums[i]))
            return e;
    }
    verify_reached_ = all_indexes;
    return std::nullopt;
}

MaybeError Table::verify_leaving_blob_file(VerifyResult *result,
                                           const std::function<MaybeError(const Block &)> &observe)
{
    struct Leave {
        bool &f;
        ~Leave() { f = false; }
    } leave{leave_blob_file_};
    leave_blob_file_ = true;
    return verify(result, observe);
}

MaybeError Table::verify_data(VerifyResult *result,
                              const std::function<MaybeError(const Block &)> &observe)
{
    return verify_data(result, observe, nullptr);
}

MaybeError Table::verify_data(VerifyResult *result,
                              const std::function<MaybeError(const Block &)> &observe,
                              const std::function<void(const BlobPiece &)> &blobs)
{
    VerifyResult local;
    VerifyResult &res = result ? *result : local;
    res = VerifyResult{};
    data_verified_ = false;
    key_sums_.assign(secondary_.size(), 0);
    auto warn_from = [&](const BlockFile &f) {
        for (const std::string &w : f.header().warnings)
            res.warnings.push_back(f.name() + ": " + w);
    };
    res.warnings = warnings_;
    warn_from(db_);
    if (has_px_)
        warn_from(px_);
    for (SecondaryIndex &s : secondary_) {
        warn_from(s.x);
        if (s.has_y)
            warn_from(s.y);
    }
    const Header &h = header();
    if (h.encrypted) {
        res.encrypted = true;
        return std::nullopt;
    }
    const bool keyed = h.file_type == type_db_keyed;
    if (keyed && !has_px_)
        res.warnings.push_back(db_.name() + ": a keyed table without its primary index (.PX)");
    if (!keyed && has_px_)
        res.warnings.push_back(px_.name() + ": a primary index beside an unkeyed table (ignored)");
    if (has_px_ && px_.header().encrypted)
        return px_.error("encrypted", -1, h_encryption1, "the primary index is encrypted");

    bool blob_fields = false;
    uint64_t blob_field_count = 0;
    for (const Field &f : h.fields)
        blob_field_count += is_blob_type(f.type);
    blob_fields = blob_field_count != 0;

    /* The .MB is read once, in file order: its structure, and every blob
     * pointer of the records against it, in one pass (BlobFile::
     * visit_blocks) once the .DB has been read, the pointers kept till
     * then (PendingBlob, at most pending_budget bytes of them at a time).
     * Every check is made as it was in the order of the chain, and the
     * first failure reported is the same: the structure's before any
     * other, and a pointer's before any failure met after its record. */
    std::vector<PendingBlob> pending;
    /* Room for as many as the header's records may name (within the
     * budget), made once: growing by doubling would copy them and touch
     * fresh memory at each step. */
    if (has_mb_ && blob_fields)
        pending.reserve(size_t(std::min<uint64_t>(uint64_t(h.records) * blob_field_count,
                                                  pending_budget / sizeof(PendingBlob))));
    uint32_t next_seq = 0;
    const size_t mb_warning_at = res.warnings.size();
    bool mb_warned = false;
    /* Checks the pointers kept (fail sees each one that fails) and, the
     * first time, the structure, whose failure it returns. */
    auto sweep = [&](const std::function<void(const PendingBlob &, Error)> &fail) -> MaybeError {
        if (!has_mb_ || leave_blob_file_) {
            pending.clear();
            return std::nullopt;
        }
        const bool with_blob = blobs && observe;
        std::vector<BlobVisit> visits(pending.size());
        for (size_t i = 0; i < pending.size(); i++)
            visits[i] = {pending[i].p.mb_offset(),
                         BlobFile::bytes_to_check(pending[i].p, with_blob), uint32_t(i)};
        MaybeError se = mb_.visit_blocks(visits, [&](const BlobVisit &v, std::span<const uint8_t> bytes) {
            const PendingBlob &c = pending[v.tag];
            uint64_t data;
            if (MaybeError e = mb_.check_pointer_in(c.p, bytes, &data, c.block, c.db_offset, db_.name()))
                return fail(c, std::move(*e));
            if (!with_blob)
                return;
            const uint64_t rel = data - c.p.mb_offset();
            if (rel + c.p.length <= bytes.size())
                return blobs({c.seq, &c.p, bytes.subspan(size_t(rel), c.p.length), true, true});
            /* Longer than a visit takes: streamed. */
            uint64_t done = 0;
            if (MaybeError e = mb_.read_blob(c.p, [&](std::span<const uint8_t> piece) {
                    blobs({c.seq, &c.p, piece, done == 0, done + piece.size() == c.p.length});
                    done += piece.size();
                }))
                fail(c, std::move(*e));
        });
        pending.clear();
        if (se)
            return se;
        if (!mb_warned) {
            mb_warned = true;
            if (mb_.long_sub_blocks())
                res.warnings.insert(res.warnings.begin() + ptrdiff_t(mb_warning_at),
                                    mb_.name() + ": " + std::to_string(mb_.long_sub_blocks()) +
                                        " suballocated blocks longer than 4096 bytes");
        }
        return std::nullopt;
    };
    /* The sweep of the walk in chain order: the first failure, in the
     * order the records were met. */
    auto sweep_first = [&]() -> MaybeError {
        MaybeError first;
        uint32_t first_seq = 0;
        if (MaybeError se = sweep([&](const PendingBlob &c, Error e) {
                if (!first || c.seq < first_seq) {
                    first = std::move(e);
                    first_seq = c.seq;
                }
            }))
            return se;
        return first;
    };
    if (!has_mb_ && blob_fields)
        res.warnings.push_back(db_.name() + ": blob fields but no blob file (.MB)");
    /* Everything after the structure's check in the order above (a
     * failure of it comes after the sweep's, see below). */
    /* What the check of a record does once its pointers fill the budget:
     * sweep them, as the walk that is under way needs. */
    std::function<MaybeError()> flush_pending = sweep_first;
    auto rest = [&]() -> MaybeError {

    std::vector<Projection> projections;
    for (SecondaryIndex &s : secondary_) {
        if (s.x.header().encrypted)
            return s.x.error("encrypted", -1, h_encryption1, "the secondary index is encrypted");
        if (!s.maintained())
            continue;
        Projection p;
        if (auto e = make_projection(h, s, &p))
            return e;
        projections.push_back(p);
    }

    const uint32_t rs = h.record_size;
    const uint32_t pk_len = h.key_size();   /* what every Projection hashes */
    /* The checks of a block's records on their own: their blob pointers,
     * and the sum of their key hashes for the maintained indexes. */
    auto check_records = [&](const Block &b, uint64_t *key_sum) -> MaybeError {
        for (uint32_t i = 0; i < b.record_count; i++) {
            std::span<const uint8_t> rec = b.record(i);
            const int64_t roff =
                int64_t(db_.block_offset(b.number) + block_header_size + uint64_t(i) * rs);
            if (blob_fields) {
                for (const Field &f : h.fields) {
                    if (!is_blob_type(f.type))
                        continue;
                    const uint32_t leader = f.size - blob_pointer_size;
                    const BlobPointer bp = read_blob_pointer(&rec[f.offset + leader]);
                    if (bp.location == 0) {
                        if (bp.length > leader)
                            return db_.error("blob-pointer", b.number, roff + f.offset,
                                             "field " + f.name + ": a blob of " +
                                                 std::to_string(bp.length) +
                                                 " bytes kept in a leader of " +
                                                 std::to_string(leader));
                        continue;
                    }
                    if (!has_mb_)
                        return db_.error("blob-file-missing", b.number, roff + f.offset,
                                         "field " + f.name +
                                             " points into a blob file (.MB) that is missing");
                    pending.push_back({bp, b.number, uint32_t(roff + f.offset), next_seq++});
                    if (pending.size() >= pending_budget / sizeof(PendingBlob))
                        if (auto e = flush_pending())
                            return e;
                }
            }
            if (!projections.empty())
                *key_sum += key_sum_hash(rec.data(), pk_len);
        }
        return std::nullopt;
    };
    auto add_key_sum = [&](uint64_t sum) {
        for (Projection &p : projections)
            p.db_sum += sum;
    };
    auto db_warnings = [&](const ChainWalker &walk) {
        if (walk.empty_blocks())
            res.warnings.push_back(db_.name() + ": " + std::to_string(walk.empty_blocks()) +
                                   " empty " + (walk.empty_blocks() == 1 ? "block" : "blocks") +
                                   " on the chain among blocks with records (a pack drops them)");
    };
    auto free_warnings = [&] {
        if (db_.unmarked_free_blocks())
            res.warnings.push_back(db_.name() + ": " +
                                   std::to_string(db_.unmarked_free_blocks()) +
                                   " free blocks not marked empty (their bytes are leftovers)");
    };

    /* The .DB's chain, keys, records and .PX, from one pass over it in
     * file order (a chain in random order costs no more than one in file
     * order); false when the pass cannot decide, and the walk in chain
     * order below must (damage, or too many keys for the memory). */
    auto db_in_file_order = [&]() -> bool {
        const uint32_t bf = h.blocks_file;
        const uint32_t klen = keyed ? pk_len : 0;
        const uint64_t need = BlockSummaries::bytes_for(bf, klen) + uint64_t(bf + 1) *
                              (1 + (projections.empty() ? 0 : sizeof(uint64_t)));
        if (bf == 0 || need > verify_memory_)
            return false;
        BlockSummaries sum;
        sum.key_len = klen;
        sum.heads.resize(size_t(bf) * block_header_size);
        sum.keys.resize(size_t(bf) * 2 * klen);
        std::vector<uint8_t> sound(size_t(bf) + 1, 0);   /* by block number */
        std::vector<uint64_t> key_sums(projections.empty() ? 0 : size_t(bf) + 1, 0);
        KeyOrder within;
        within.setup(h, true);
        /* Each block on its own, as the walk in chain order checks it: a
         * block that fails here is damage if the chain holds it. */
        auto one = [&](const Block &b) {
            std::memcpy(&sum.heads[size_t(b.number - 1) * block_header_size], b.bytes.data(),
                        block_header_size);
            if (b.last_offset < 0 ? b.last_offset != -int32_t(rs)
                                  : b.last_offset % int32_t(rs) != 0 ||
                                        uint32_t(b.last_offset) / rs >= h.capacity())
                return true;
            if (klen && b.record_count) {
                within.have_prev = false;
                if (within.check(db_, b))
                    return true;
                uint8_t *k = &sum.keys[size_t(b.number - 1) * 2 * klen];
                std::memcpy(k, b.record(0).data(), klen);
                std::memcpy(k + klen, b.record(b.record_count - 1).data(), klen);
            }
            uint64_t ks = 0;
            if (check_records(b, &ks))
                return true;
            if (!key_sums.empty())
                key_sums[b.number] = ks;
            sound[b.number] = 1;
            return true;
        };
        /* The blob pointers of every block, the free ones' too: one that
         * fails makes its block unsound, damage only where the chain
         * holds it.  A failure of the structure leaves it to the walk in
         * chain order. */
        bool abandoned = false;
        auto unsound = [&](const PendingBlob &c, Error) { sound[c.block] = 0; };
        flush_pending = [&]() -> MaybeError {
            MaybeError se = sweep(unsound);
            abandoned = abandoned || se;
            return se;
        };
        struct Restore {
            std::function<MaybeError()> &f, g;
            ~Restore() { f = g; }
        } restore{flush_pending, sweep_first};
        if (db_.for_each_block_in_file_order([&](const Block &b) { return one(b) && !abandoned; }))
            return false;
        if (abandoned || sweep(unsound))
            return false;

        KeyOrder across;
        across.setup(h, true);
        const uint8_t *last_key = nullptr;
        uint64_t total = 0;
        auto per_summary = [&](const Block &b) -> MaybeError {
            if (!sound[b.number])
                return db_.error("block", b.number, -1, "damaged on its own");
            if (klen && b.record_count) {
                const uint8_t *k = &sum.keys[size_t(b.number - 1) * 2 * klen];
                if (last_key && across.misorder(last_key, k))
                    return db_.error("key-order", b.number, -1, "keys out of order");
                last_key = k + klen;
            }
            if (!key_sums.empty())
                total += key_sums[b.number];
            return std::nullopt;
        };
        struct Using {
            BlockFile &f;
            ~Using() { f.use_summaries(nullptr); }
        } using_summaries{db_};
        db_.use_summaries(&sum);
        ChainWalker walk(db_);
        MaybeError e = has_px_ && keyed ? check_index_against(px_, walk, db_, per_summary)
                                        : walk_rest(walk, per_summary);
        if (!e)
            e = db_.check_free_list();
        if (e)
            return false;
        add_key_sum(total);
        db_warnings(walk);
        free_warnings();
        return true;
    };

    if (observe || !db_in_file_order()) {
        /* Every block read in chain order, each handed to observe (before
         * its blob pointers are checked: those wait for the sweep). */
        pending.clear();
        KeyOrder order;
        order.setup(h, true);
        auto per_block = [&](const Block &b) -> MaybeError {
            if (keyed)
                if (auto e = order.check(db_, b))
                    return e;
            uint64_t ks = 0;
            if (auto e = check_records(b, &ks))
                return e;
            add_key_sum(ks);
            return observe ? observe(b) : std::nullopt;
        };
        ChainWalker walk(db_);
        if (has_px_ && keyed) {
            if (auto e = check_index_against(px_, walk, db_, per_block))
                return e;
        } else {
            if (auto e = walk_rest(walk, per_block))
                return e;
        }
        if (auto e = sweep_first())
            return e;
        db_warnings(walk);
        if (auto e = db_.check_free_list())
            return e;
        free_warnings();
    }

    for (size_t i = 0; i < secondary_.size(); i++)
        for (const Projection &p : projections)
            if (p.s == &secondary_[i])
                key_sums_[i] = p.db_sum;
    return std::nullopt;
    };
    if (MaybeError e = rest()) {
        if (MaybeError first = sweep_first())
            return first;
        return e;
    }
    if (MaybeError e = sweep_first())
        return e;
    data_verified_ = true;
    return std::nullopt;
}

MaybeError Table::verify_secondary(VerifyResult *result) { return verify_secondary(result, nullptr); }

MaybeError Table::verify_secondary(
    VerifyResult *result, const std::function<MaybeError(size_t, const Block &)> &observe)
{
    if (header().encrypted)
        return std::nullopt;
    if (!data_verified_ || key_sums_.size() != secondary_.size())
        return db_.error("verify-order", -1, -1,
                         "the secondary indexes were to be checked after the table");
    const size_t n = secondary_.size();
    const unsigned parts = unsigned(std::min<size_t>(index_threads_, n));
    if (parts <= 1) {
        for (size_t i = 0; i < n; i++) {
            std::function<MaybeError(const Block &)> each;
            if (observe)
                each = [&observe, i](const Block &b) { return observe(i, b); };
            if (MaybeError e = verify_secondary_index(i, result, each))
                return e;
        }
        return std::nullopt;
    }
    /* Side by side, one index after another on each of `parts` threads,
     * each with its own result; then the warnings and the failure as one
     * index after the other gives them: those of every index up to the
     * first that fails, in the table's order. */
    std::vector<VerifyResult> results(n);
    std::vector<MaybeError> errors(n);
    run_parts(parts, [&](unsigned part) {
        for (size_t i = part; i < n; i += parts) {
            std::function<MaybeError(const Block &)> each;
            if (observe)
                each = [&observe, i](const Block &b) { return observe(i, b); };
            if ((errors[i] = verify_secondary_index(i, &results[i], each)))
                break;
        }
    });
    for (size_t i = 0; i < n; i++) {
        if (result)
            result->warnings.insert(result->warnings.end(), results[i].warnings.begin(),
                                    results[i].warnings.end());
        if (errors[i])
            return errors[i];
    }
    return std::nullopt;
}

MaybeError Table::verify_secondary_index(size_t i, VerifyResult *result,
                                         const std::function<MaybeError(const Block &)> &observe,
                                         uint64_t *key_sum)
{
    VerifyResult local;
    VerifyResult &res = result ? *result : local;
    if (key_sum)
        *key_sum = 0;
    if (header().encrypted)
        return std::nullopt;
    if (i >= secondary_.size() ||
        (!key_sum && (!data_verified_ || key_sums_.size() != secondary_.size())))
        return db_.error("verify-order", -1, -1,
                         "the secondary indexes were to be checked after the table");
    SecondaryIndex &s = secondary_[i];
    Projection p;
    const bool maintained = s.maintained();
    if (maintained) {
        /* Made by verify_data already (or by the caller's own verify_data
         * soon, where key_sum is given): it fails the same either way. */
        if (auto e = make_projection(header(), s, &p))
            return e;
        if (key_sum)
            p.compare = false;
        else
            p.db_sum = key_sums_[i];
    }
    MaybeError e = check_secondary(header(), s, maintained ? &p : nullptr, res, observe);
    if (key_sum)
        *key_sum = p.x_sum;
    return e;
}

MaybeError Table::check_secondary_keys(size_t i, uint64_t key_sum)
{
    if (header().encrypted)
        return std::nullopt;
    if (!data_verified_ || key_sums_.size() != secondary_.size() || i >= secondary_.size())
        return db_.error("verify-order", -1, -1,
                         "the secondary indexes were to be checked after the table");
    if (secondary_[i].maintained() && key_sum != key_sums_[i])
        return key_bytes_differ(secondary_[i]);
    return std::nullopt;
}

} // namespace paradox
