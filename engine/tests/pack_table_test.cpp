/*
 * Packing tables in place through the engine: DbiDoRestructure's
 * arguments, refusals that leave every byte as it was, busy tables, the
 * shared sample tables, and the fault-injection loops (an I/O error, a full
 * disk, the process killed at every step) after which the table is either
 * the original or the fully packed one.
 */
#include "engine/replace.h"
#include "engine/table_pack.h"
#include "paradox/table.h"
#include "tests/support/table_writer.h"

#include "helpers.h"
#include "os/fault_injection.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <span>

#ifdef _WIN32
#include <windows.h>
#endif

#ifndef _WIN32
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

using namespace paradox::testing;
using testutil::TempDir;
namespace fmt = paradox::fmt;

namespace {

using testutil::restore;
using testutil::Snapshot;
using testutil::snapshot;
using testutil::recovered;
using testutil::verifies;


/* What a table holds as its readers see it: every record's bytes but for
 * its blobs' locations, each followed by the bytes of its blobs. */
std::vector<std::vector<uint8_t>> contents_of(const std::string &db)
{
    std::vector<std::vector<uint8_t>> out;
    paradox::Table t;
    if (auto e = t.open(db)) {
        ADD_FAILURE() << e->message();
        return out;
    }
    const paradox::Header &h = t.header();
    auto e = t.for_each_block([&](const paradox::Block &b) {
        for (uint32_t i = 0; i < b.record_count; i++) {
            std::vector<uint8_t> v(b.record(i).begin(), b.record(i).end());
            for (const paradox::Field &f : h.fields) {
                if (!fmt::is_blob_type(f.type))
                    continue;
                fmt::BlobPointer p = fmt::read_blob_pointer(&v[f.offset + f.size - 10]);
                /* Where the blob is does not matter, only what it holds. */
                std::fill_n(v.begin() + f.offset + f.size - 10, 4, 0);
                if (p.location == 0)
                    continue;
                if (!t.blob_file()) {
                    ADD_FAILURE() << "no blob file";
                    return false;
                }
                if (auto be = t.blob_file()->read_blob(p, [&](std::span<const uint8_t> s) {
                        v.insert(v.end(), s.begin(), s.end());
                    })) {
                    ADD_FAILURE() << be->message();
                    return false;
                }
            }
            out.push_back(std::move(v));
        }
        return true;
    });
    if (e)
        ADD_FAILURE() << e->message();
    return out;
}

/* A keyed table with holes, a maintained secondary index and blobs: every
 * kind of member a pack rewrites or keeps.  The small one keeps the
 * fault-injection loops (one pack for every disk operation) short.
 * Without blobs the pack has no blob layout to plan and checks the blocks
 * in its writing walk instead of a walk of their own before it. */
TableSpec holey_table(bool small = false, bool blobs = true)
{
    TableSpec t;
    t.name = "Orders";
    t.fields = {{fmt::ft_long, 4, "Id"}, {fmt::ft_alpha, 24, "Customer"}, {fmt::ft_memo, 12, "Note"}};
    t.key_fields = 1;
    for (int i = 0; i < 120; i++)
        t.records.push_back({std::to_string(10 + i * 7), "customer " + std::to_string(i % 9),
                             i % 4 ? std::string(20 + i * 11, char('a' + i % 26)) : ""});
    t.block_counts = {15, 6, 27, 3, 21, 9, 24, 15};
    if (small) {
        t.records.resize(30);
        t.block_counts = {4, 2, 9, 1, 5, 3, 4, 2};
    }
    t.chain = {1, 2, 3, 5, 6, 7, 8, 10};
    t.free_blocks = {4, 9, 11};
    t.secondary = {index_on({2})};
    t.mb_free_block = true;     /* so that the .MB is compacted too */
    if (!blobs) {
        t.fields.pop_back();
        for (auto &r : t.records)
            r.pop_back();
        t.mb_free_block = false;
    }
    return t;
}

/* The two ways a pack reads the table: with a blob layout to plan (the
 * checks walk first), and without (the checks made as the blocks are
 * copied). */
constexpr bool with_and_without_blobs[] = {true, false};
const char *blob_kind(bool blobs) { return blobs ? "with blobs" : "without blobs"; }

/* Every used slot of every suballocated block of a .MB made free (its
 * last chunk's byte count 0): whichever of them the records name fails
 * its pointer's check. */
void free_every_slot(const std::string &mb)
{
    std::vector<uint8_t> b = read_file(mb);
    for (size_t at = fmt::mb_unit; at + fmt::mb_unit <= b.size();) {
        const size_t units = std::max<size_t>(1, fmt::le16(&b[at + fmt::mb_units]));
        if (b[at + fmt::mb_type] == fmt::mb_suballocated)
            for (size_t k = 0; k < fmt::mb_slot_count; k++) {
                const size_t slot = at + fmt::mb_slots + k * fmt::mb_slot_size;
                if (b[slot] != 0)
                    b[slot + 4] = 0;
            }
        at += units * fmt::mb_unit;
    }
    write_file(mb, b);
}

/* A block well past every blob the records name (beyond 300 free ones:
 * further than a read of the blobs takes in), whose length runs past the
 * end of the file: only the structure's walk to the end finds it. */
void block_past_the_end(const std::string &mb)
{
    std::vector<uint8_t> b = read_file(mb);
    size_t at = b.size();
    b.resize(at + 301 * fmt::mb_unit, 0);
    for (int k = 0; k < 300; k++, at += fmt::mb_unit) {
        b[at + fmt::mb_type] = fmt::mb_free;
        fmt::put_le16(&b[at + fmt::mb_units], 1);
    }
    b[at + fmt::mb_type] = fmt::mb_single;
    fmt::put_le16(&b[at + fmt::mb_units], 2);
    write_file(mb, b);
}

struct Fixture : TempDir {
    std::string data = sub("data");
    Written w;
    explicit Fixture(const TableSpec &t = holey_table()) { w = write_table(data, t); }
    explicit Fixture(bool small) : Fixture(holey_table(small)) {}
    std::string db() const { return w.db; }
};

} // namespace

TEST(PackTable, PacksInPlaceAndAgainGivesTheSameBytes)
{
    Fixture f;
    auto before = contents_of(f.db());
    engine::PackReport r = engine::pack_table_file(f.db());
    ASSERT_EQ(r.result, DBIERR_NONE) << r.text;
    EXPECT_EQ(r.blocks_before, 11);
    EXPECT_EQ(r.blocks_after, 3); /* 120 records, (2048 - 6) / 40 = 51 a block */
    EXPECT_TRUE(verifies(f.db()));
    EXPECT_TRUE(contents_of(f.db()) == before);
    EXPECT_TRUE(r.plan.mb_compacted) << r.plan.mb_note;
    EXPECT_LT(r.plan.mb_size_after, r.plan.mb_size_before);
    Snapshot once = snapshot(f.data);
    EXPECT_EQ(once.count("Orders.DB"), 1u);
    EXPECT_EQ(once.size(), 5u) << "no temporaries or journal are left";
    ASSERT_EQ(engine::pack_table_file(f.db()).result, DBIERR_NONE);
    EXPECT_EQ(snapshot(f.data), once);
}

/* A key index too large for its budget is made in passes, each reading
 * the new .DB again, and the read-back then waits for the last: the
 * result is the same as in one pass. */
TEST(PackTable, KeyIndexInPassesPacksTheSame)
{
    TableSpec t = holey_table(false, false);
    t.records.clear();
    t.block_counts.clear();
    t.chain.clear();
    t.free_blocks.clear();
    t.fill = 20;
    t.generated_records = 3000; /* passes of 1,024 at the least */
    t.generate = [](uint64_t i, std::vector<std::string> &v) {
        v[0] = std::to_string(10 + i * 7);
        v[1] = "customer " + std::to_string(i % 97);
    };
    Snapshot packed[2];
    for (size_t budget : {size_t(0), size_t(1)}) {
        SCOPED_TRACE(budget);
        TempDir d;
        Written w = write_table(d.sub("data"), t);
        auto before = contents_of(w.db);
        paradox::PackOptions opt;
        if (budget)
            opt.key_map_budget = budget;
        engine::PackReport r = engine::pack_table_file(w.db, opt);
        ASSERT_EQ(r.result, DBIERR_NONE) << r.text;
        EXPECT_TRUE(verifies(w.db));
        EXPECT_TRUE(contents_of(w.db) == before);
        packed[budget] = snapshot(d.sub("data"));
    }
    EXPECT_EQ(packed[0], packed[1]);
}

/* Through the engine interface: only a pack in place is done; any other
 * setting is refused before anything is touched. */
TEST(PackTable, RestructureTakesOnlyAPack)
{
    testutil::DbSession s;
    Written w = write_table(s.data, holey_table());
    Snapshot before = snapshot(s.data);
    auto pack_desc = [] {
        CRTblDesc d;
        std::memset(&d, 0, sizeof d);
        std::strcpy(d.szTblName, "orders.db");
        std::strcpy(d.szTblType, "PARADOX");
        d.bPack = DBI_TRUE16;
        return d;
    };
    struct Case {
        const char *name;
        std::function<void(CRTblDesc &)> change;
        const char *save_as, *keyviol, *problems;
        BOOL16 analyse;
    };
    const std::vector<Case> cases = {
        {"save_as", nullptr, "OTHER.DB", nullptr, nullptr, 0},
        {"key_violations", nullptr, nullptr, "KEYVIOL.DB", nullptr, 0},
        {"problems", nullptr, nullptr, nullptr, "PROBLEMS.DB", 0},
        {"analyse_only", nullptr, nullptr, nullptr, nullptr, DBI_TRUE16},
        {"no_pack_flag", [](CRTblDesc &d) { d.bPack = 0; }, nullptr, nullptr, nullptr, 0},
        {"field_count", [](CRTblDesc &d) { d.iFldCount = 1; }, nullptr, nullptr, nullptr, 0},
        {"password", [](CRTblDesc &d) { std::strcpy(d.szPassword, "x"); }, nullptr, nullptr,
         nullptr, 0},
        {"protected", [](CRTblDesc &d) { d.bProtected = DBI_TRUE16; }, nullptr, nullptr, nullptr, 0},
        {"index_count", [](CRTblDesc &d) { d.iIdxCount = 1; }, nullptr, nullptr, nullptr, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CRTblDesc d = pack_desc();
        if (c.change)
            c.change(d);
        EXPECT_EQ(DbiDoRestructure(s.db, 1, &d, c.save_as, c.keyviol, c.problems, c.analyse),
                  DBIERR_NOTSUPPORTED);
        EXPECT_EQ(snapshot(s.data), before);
    }
    /* Padding is no field: a descriptor whose fields are set one by one
     * over other bytes is taken when the fields say pack. */
    CRTblDesc d;
    std::memset(&d, 0xA5, sizeof d);
    std::memset(d.szTblName, 0, sizeof d.szTblName);
    std::strcpy(d.szTblName, "orders.db");
    std::memset(d.szTblType, 0, sizeof d.szTblType);
    std::strcpy(d.szTblType, "PARADOX");
    std::memset(d.szErrTblName, 0, sizeof d.szErrTblName);
    std::memset(d.szUserName, 0, sizeof d.szUserName);
    std::memset(d.szPassword, 0, sizeof d.szPassword);
    d.bProtected = 0;
    d.bPack = DBI_TRUE16;
    d.iFldCount = d.iIdxCount = d.iSecRecCount = d.iValChkCount = d.iRintCount = d.iOptParams = 0;
    d.pecrFldOp = d.pfldDesc = d.pecrIdxOp = d.pidxDesc = d.pecrSecOp = d.psecDesc = nullptr;
    d.pecrValChkOp = d.pvchkDesc = d.pecrRintOp = d.printDesc = d.pfldOptParams = d.pOptData =
        nullptr;
    ASSERT_EQ(DbiDoRestructure(s.db, 1, &d, nullptr, nullptr, nullptr, 0), DBIERR_NONE)
        << s.last_error();
    EXPECT_LT(testutil::read_file(w.db).size(), before["Orders.DB"].size());
    EXPECT_TRUE(verifies(w.db));
}

/* Every refusal: the right result, and every file byte for byte as before. */
TEST(PackTable, RefusalsChangeNothing)
{
    struct Case {
        const char *name;
        std::function<void(TableSpec &)> spec;
        std::function<void(const Written &)> damage;
        DBIResult expect;
    };
    const std::vector<Case> cases = {
        {"encrypted", [](TableSpec &t) { t.encrypted = true; }, nullptr, DBIERR_ENCRYPTED},
        {"write_protected", nullptr, [](const Written &w) { patch_bytes(w.db, 0x38, {1}); },
         DBIERR_WRITEPROTECTED},
        {"marked_for_rebuild", nullptr, [](const Written &w) { patch_bytes(w.px, 0x2A, {1}); },
         DBIERR_NEEDSREBUILD},
        {"keyed_without_px", nullptr, [](const Written &w) { os::remove_file(w.px); },
         DBIERR_INDEXUNSUPPORTED},
        {"px_of_another_table", nullptr,
         [](const Written &w) {
             /* the count of the first level-1 entry, one too many */
             uint64_t count = w.px_header_size + 6 + 4 + 2;
             std::vector<uint8_t> px = read_file(w.px);
             uint8_t b[2];
             fmt::encode_index_word(uint16_t(fmt::decode_index_word(&px[count]) + 1), b);
             patch_bytes(w.px, count, {b[0], b[1]});
         },
         DBIERR_INDEXUNSUPPORTED},
        {"x_not_maintained", [](TableSpec &t) { t.secondary = {index_on({2}, false)}; },
         nullptr, DBIERR_INDEXUNSUPPORTED},
        {"x_stale",
         nullptr,
         [](const Written &w) {
             /* one primary key in the .X that the table does not hold */
             std::vector<uint8_t> x = read_file(w.x[0]);
             patch_bytes(w.x[0], fmt::le16(&x[0x02]) + 6 + 24, {0xFF});
         },
         DBIERR_INDEXUNSUPPORTED},
        {"chain_damaged", nullptr, [](const Written &w) { patch_u16(w.db, w.block_offset(2) + 2, 7); },
         DBIERR_CORRUPT},
        {"blob_file_damaged", nullptr, [](const Written &w) { truncate_file(w.mb, 4096 + 100); },
         DBIERR_CORRUPT},
        /* found by the writing's one read of the .MB, which copies the
         * blobs (or, where the .MB is kept, only checks them) */
        {"blob_slot_free", nullptr, [](const Written &w) { free_every_slot(w.mb); }, DBIERR_CORRUPT},
        {"blob_file_runs_past_its_end", nullptr, [](const Written &w) { block_past_the_end(w.mb); },
         DBIERR_CORRUPT},
        {"blob_slot_free_in_a_kept_blob_file", [](TableSpec &t) { t.mb_free_block = false; },
         [](const Written &w) { free_every_slot(w.mb); }, DBIERR_CORRUPT},
        {"blob_file_kept_runs_past_its_end", [](TableSpec &t) { t.mb_free_block = false; },
         [](const Written &w) { block_past_the_end(w.mb); }, DBIERR_CORRUPT},
        /* more records in the blocks than the header counts, so many more
         * that the new blocks cannot hold them (no .X, whose own count
         * would give it away first) */
        {"records_beyond_the_count", [](TableSpec &t) { t.secondary.clear(); },
         [](const Written &w) { patch_bytes(w.db, 0x06, {1, 0, 0, 0}); }, DBIERR_CORRUPT},
        {"key_order", nullptr,
         [](const Written &w) {
             /* the first record of block 3 takes the key of block 1's */
             std::vector<uint8_t> db = read_file(w.db);
             uint64_t from = w.block_offset(1) + 6, to = w.block_offset(3) + 6;
             patch_bytes(w.db, to, {db[from], db[from + 1], db[from + 2], db[from + 3]});
         },
         DBIERR_CORRUPT},
    };
    for (bool blobs : with_and_without_blobs)
        for (const Case &c : cases) {
            SCOPED_TRACE(blob_kind(blobs));
            SCOPED_TRACE(c.name);
            if (!blobs && std::string(c.name).starts_with("blob_"))
                continue;
            TableSpec t = holey_table(false, blobs);
            if (c.spec)
                c.spec(t);
            Fixture f(t);
            if (c.damage)
                c.damage(f.w);
            Snapshot before = snapshot(f.data);
            engine::PackReport r = engine::pack_table_file(f.db());
            EXPECT_EQ(r.result, c.expect) << r.text;
            EXPECT_EQ(snapshot(f.data), before);
            /* A pointer that fails where the writing reads the .MB is told
             * as the verifier tells it: the record's block and offset. */
            if (std::string(c.name).starts_with("blob_slot_free")) {
                paradox::Table t;
                ASSERT_FALSE(t.open(f.db()));
                paradox::MaybeError e = t.verify();
                ASSERT_TRUE(e);
                EXPECT_NE(r.text.find(e->message()), std::string::npos) << r.text;
            }
        }
}

/* A table that somebody holds open is busy and stays as it is. */
TEST(PackTable, BusyTableIsLeftAlone)
{
    for (const char *held_name : {"Orders.DB", "Orders.MB", "Orders.X02", "PARADOX.LCK"}) {
        SCOPED_TRACE(held_name);
        Fixture f;
        testutil::write_file(os::join(f.data, "PARADOX.LCK"), "lock");
        Snapshot before = snapshot(f.data);
        os::File held;
        ASSERT_TRUE(held.open(os::join(f.data, held_name), os::Mode::read, os::Share::exclusive));
        engine::PackReport r = engine::pack_table_file(f.db());
        EXPECT_EQ(r.result, DBIERR_LOCKED) << r.text;
        held.close();
        EXPECT_EQ(snapshot(f.data), before);
    }
}

/* The folder's lock files are held from the check for another program
 * until the pack is done, not opened and let go: another program that
 * opens one meanwhile finds it in use throughout, and afterwards it is
 * free again. */
std::string g_lock_dir;
/* The hook runs on the pack's threads too (the flush, the read-back). */
std::atomic<int> g_lock_probes{0}, g_lock_free_during{0};
std::atomic<bool> g_locks_reached{false};

void probe_locks(uint64_t, const std::string &)
{
    for (const char *name : {"PARADOX.LCK", "PDOXUSRS.LCK", "Orders.LCK"}) {
        os::File f;
        os::Status st = f.open(os::join(g_lock_dir, name), os::Mode::read, os::Share::exclusive);
        g_lock_probes++;
        g_lock_free_during += st.ok();
    }
}

TEST(PackTable, LockFilesAreHeldForTheWholePack)
{
    Fixture f;
    for (const char *name : {"PARADOX.LCK", "PDOXUSRS.LCK", "Orders.LCK"})
        testutil::write_file(os::join(f.data, name), "lock");
    g_lock_dir = f.data;
    g_lock_probes = g_lock_free_during = 0;
    g_locks_reached = false;
    /* The hook runs at each disk operation of the pack: from the first one
     * after the pack's own look at the lock files on, another program
     * trying them must find them taken. */
    os::inject_fault(0, os::Fault::none);
    os::set_fault_hook([](uint64_t n, const std::string &path) {
        if (path.find(".LCK") != std::string::npos)
            g_locks_reached = true;
        else if (g_locks_reached)
            probe_locks(n, path);
    });
    engine::PackReport r = engine::pack_table_file(f.db());
    os::set_fault_hook(nullptr);
    ASSERT_EQ(r.result, DBIERR_NONE) << r.text;
    EXPECT_GT(g_lock_probes.load(), 0);
    EXPECT_EQ(g_lock_free_during.load(), 0) << "a lock file was free while the table was being packed";
    for (const char *name : {"PARADOX.LCK", "PDOXUSRS.LCK", "Orders.LCK"}) {
        os::File after;
        EXPECT_TRUE(after.open(os::join(f.data, name), os::Mode::read, os::Share::exclusive)) << name;
    }
}

/* The N-th disk operation fails (an I/O error, a full disk), for every N
 * until the pack gets through: after recovery the folder holds exactly the
 * original table or exactly the packed one, and it verifies. */
TEST(PackTable, EveryInjectedFailureLeavesOriginalOrPacked)
{
  for (bool blobs : with_and_without_blobs) {
    SCOPED_TRACE(blob_kind(blobs));
    Fixture f(holey_table(true, blobs));
    const Snapshot original = snapshot(f.data);
    ASSERT_EQ(engine::pack_table_file(f.db()).result, DBIERR_NONE);
    const Snapshot packed = snapshot(f.data);
    for (os::Fault kind : {os::Fault::io_error, os::Fault::disk_full}) {
        unsigned outcomes[2] = {0, 0};
        for (uint64_t n = 1;; n++) {
            SCOPED_TRACE(n);
            restore(f.data, original);
            os::inject_fault(n, kind);
            engine::PackReport r = engine::pack_table_file(f.db());
            bool reached = os::fault_counter() >= n;
            os::inject_fault(0, os::Fault::none);
            ASSERT_TRUE(recovered(f.data));
            Snapshot now = snapshot(f.data);
            bool is_original = now == original, is_packed = now == packed;
            if (!(is_original || is_packed))
                for (const auto &[name, bytes] : now)
                    ADD_FAILURE() << name << (packed.count(name) && packed.at(name) == bytes ? " as packed" : " differs");
            ASSERT_TRUE(is_original || is_packed) << r.text;
            ASSERT_TRUE(verifies(f.db()));
            /* A failed pack that recovery finished must have said so. */
            if (r.result != DBIERR_NONE && is_packed) {
                EXPECT_TRUE(r.left_to_recovery || r.in_place) << r.text;
            }
            if (r.result == DBIERR_NONE) {
                ASSERT_TRUE(is_packed);
            } else if (kind == os::Fault::disk_full) {
                EXPECT_EQ(r.result, DBIERR_DISKFULL) << r.text;
            } else {
                EXPECT_EQ(r.result, DBIERR_IO) << r.text;
            }
            outcomes[is_packed]++;
            if (!reached) {
                ASSERT_EQ(r.result, DBIERR_NONE);
                break;
            }
            ASSERT_LT(n, 100000u);
        }
        EXPECT_GT(outcomes[0], 0u);
        EXPECT_GT(outcomes[1], 1u) << "some faults come after the journal";
    }
  }
}

namespace {

} // namespace

/* The .X files are copied side by side, each on a thread of its own: a
 * read of one original that fails, at every read of each in turn, fails
 * the pack as an I/O error that names that file, and changes nothing. */
TEST(PackTable, FailedReadOfOneOfSeveralIndexesIsAnIoErrorAndChangesNothing)
{
  for (bool blobs : with_and_without_blobs) {
    SCOPED_TRACE(blob_kind(blobs));
    TableSpec t = holey_table(true, blobs);
    t.secondary = {index_on({2}), index_on({2, 1}, true, true, "ByCustomer")};
    Fixture f(t);
    const Snapshot original = snapshot(f.data);
    ASSERT_TRUE(original.count("Orders.X02") && original.count("Orders.XG0"));
    ASSERT_EQ(engine::pack_table_file(f.db()).result, DBIERR_NONE);
    const Snapshot packed = snapshot(f.data);
    for (const char *member : {"Orders.X02", "Orders.XG0"}) {
        SCOPED_TRACE(member);
        unsigned failed = 0;
        for (uint64_t n = 1;; n++) {
            SCOPED_TRACE(n);
            restore(f.data, original);
            os::inject_fault_on(member, n, os::Fault::io_error);
            engine::PackReport r = engine::pack_table_file(f.db());
            bool reached = os::fault_counter() >= n;
            os::inject_fault(0, os::Fault::none);
            ASSERT_TRUE(recovered(f.data));
            if (r.result != DBIERR_NONE) {
                ASSERT_EQ(snapshot(f.data), original) << r.text;
                EXPECT_EQ(r.result, DBIERR_IO) << r.text;
                EXPECT_NE(r.text.find(member), std::string::npos) << r.text;
                failed++;
            } else {
                ASSERT_EQ(snapshot(f.data), packed);
            }
            if (!reached)
                break;
            ASSERT_LT(n, 1000u);
        }
        EXPECT_GT(failed, 1u);
    }
  }
}

/* The indexes are checked side by side with the table, so an index that
 * cannot be read is read even where the table's own files fail their
 * checks first: the pack tells what one after the other tells, the damage
 * of the .DB (found at its last block), and the index's failure only where
 * it comes before the checks (its open). */
TEST(PackTable, DamagedTableBesideAnIndexThatCannotBeReadIsToldDamaged)
{
  for (bool blobs : with_and_without_blobs) {
    SCOPED_TRACE(blob_kind(blobs));
    TableSpec t = holey_table(false, blobs);
    t.secondary = {index_on({2}), index_on({2, 1}, true, true, "ByCustomer")};
    Fixture f(t);
    /* The first record of the last block of the chain takes the key of
     * block 1's. */
    const std::vector<uint8_t> db = read_file(f.w.db);
    const uint64_t from = f.w.block_offset(1) + 6, to = f.w.block_offset(10) + 6;
    patch_bytes(f.w.db, to, {db[from], db[from + 1], db[from + 2], db[from + 3]});
    const Snapshot original = snapshot(f.data);
    bool damage_told = false;
    for (uint64_t n = 1;; n++) {
        SCOPED_TRACE(n);
        os::inject_fault_on("Orders.X02", n, os::Fault::io_error, true);
        engine::PackReport r = engine::pack_table_file(f.db());
        bool reached = os::fault_counter() >= n;
        os::inject_fault(0, os::Fault::none);
        ASSERT_EQ(snapshot(f.data), original) << r.text;
        if (!reached)
            break;
        if (r.result == DBIERR_IO) {
            EXPECT_FALSE(damage_told) << r.text;
            EXPECT_NE(r.text.find("Orders.X02"), std::string::npos) << r.text;
        } else {
            EXPECT_EQ(r.result, DBIERR_CORRUPT) << r.text;
            EXPECT_NE(r.text.find("Orders.DB"), std::string::npos) << r.text;
            damage_told = true;
        }
        ASSERT_LT(n, 1000u);
    }
    EXPECT_TRUE(damage_told);
  }
}

/* The new .X files are read back side by side, each with its .Y, on a
 * thread of its own: a read of one of them that fails, at every operation
 * on each in turn, fails the pack as an I/O error that names that file
 * (the new .X under its temporary name, the .Y as it is), and changes
 * nothing; a failure of another step on a new .X (its writes, its flush,
 * its rename) leaves the table original or packed. */
TEST(PackTable, FailedReadBackOfOneOfSeveralIndexesIsAnIoErrorAndChangesNothing)
{
  for (bool blobs : with_and_without_blobs) {
    SCOPED_TRACE(blob_kind(blobs));
    TableSpec t = holey_table(true, blobs);
    t.secondary = {index_on({2}), index_on({2, 1}, true, true, "ByCustomer"),
                   index_on({1, 2}, true, true, "ByIdCustomer")};
    t.secondary[2].number = '1';
    Fixture f(t);
    const Snapshot original = snapshot(f.data);
    ASSERT_TRUE(original.count("Orders.Y02") && original.count("Orders.YG0") &&
                original.count("Orders.YG1"));
    ASSERT_EQ(engine::pack_table_file(f.db()).result, DBIERR_NONE);
    const Snapshot packed = snapshot(f.data);
    for (const char *member : {"Orders.X02.pdxkeep-new", "Orders.XG0.pdxkeep-new",
                               "Orders.XG1.pdxkeep-new", "Orders.Y02", "Orders.YG0",
                               "Orders.YG1"}) {
        SCOPED_TRACE(member);
        const bool is_new = std::string(member).find("pdxkeep-new") != std::string::npos;
        unsigned read_back = 0;
        for (uint64_t n = 1;; n++) {
            SCOPED_TRACE(n);
            restore(f.data, original);
            os::inject_fault_on(member, n, os::Fault::io_error);
            engine::PackReport r = engine::pack_table_file(f.db());
            bool reached = os::fault_counter() >= n;
            os::inject_fault(0, os::Fault::none);
            ASSERT_TRUE(recovered(f.data));
            const Snapshot now = snapshot(f.data);
            if (r.result == DBIERR_NONE) {
                ASSERT_EQ(now, packed);
            } else if (!is_new || r.text.find("read back") != std::string::npos) {
                ASSERT_EQ(now, original) << r.text;
                EXPECT_EQ(r.result, DBIERR_IO) << r.text;
                EXPECT_NE(r.text.find(member), std::string::npos) << r.text;
                read_back += r.text.find("read") != std::string::npos;
            } else {
                ASSERT_TRUE(now == original || now == packed) << r.text;
            }
            if (!reached)
                break;
            ASSERT_LT(n, 1000u);
        }
        EXPECT_GT(read_back, 0u);
    }
  }
}

/* A write that reports success but changed a byte or wrote nothing, for
 * every write to each new member in turn: the read-back catches it in each
 * of them and the folder is left exactly as it was; a fault the pack does
 * not catch must have done no harm (it landed where no reader looks, or in
 * a part of the file written again later). */
TEST(PackTable, ReadBackCatchesSilentlyBadWrites)
{
  for (bool blobs : with_and_without_blobs) {
    SCOPED_TRACE(blob_kind(blobs));
    /* The larger table: the byte a bad write changes (the middle of
     * what it writes) then falls on records in every member, the .X
     * included, where only the read-back can find it. */
    Fixture f(holey_table(false, blobs));
    const Snapshot original = snapshot(f.data);
    const auto original_contents = contents_of(f.db());
    ASSERT_EQ(engine::pack_table_file(f.db()).result, DBIERR_NONE);
    const auto packed_contents = contents_of(f.db());
    for (os::Fault kind : {os::Fault::corrupt_write, os::Fault::lost_write})
        for (const char *member : {"DB", "PX", "X02", "MB"}) {
            if (!blobs && std::string(member) == "MB")
                continue;
            SCOPED_TRACE(member);
            const std::string temp = std::string(".") + member + ".pdxkeep-new";
            unsigned caught = 0;
            for (uint64_t n = 1;; n++) {
                SCOPED_TRACE(n);
                restore(f.data, original);
                os::inject_fault_on(temp, n, kind);
                engine::PackReport r = engine::pack_table_file(f.db());
                bool reached = os::fault_counter() >= n;
                os::inject_fault(0, os::Fault::none);
                ASSERT_TRUE(recovered(f.data));
                if (r.result != DBIERR_NONE) {
                    ASSERT_EQ(snapshot(f.data), original) << r.text;
                    EXPECT_EQ(r.result, DBIERR_IO) << r.text;
                    caught++;
                } else {
                    ASSERT_TRUE(verifies(f.db()));
                    ASSERT_TRUE(contents_of(f.db()) == packed_contents);
                }
                if (!reached)
                    break;
                ASSERT_LT(n, 100000u);
            }
            EXPECT_GT(caught, 0u) << "fault " << int(kind);
        }
    restore(f.data, original);
    EXPECT_TRUE(contents_of(f.db()) == original_contents);
  }
}

#ifndef _WIN32
/* The process ends at the N-th disk operation, as in a crash (the system
 * keeps what was written): recovery then gives the original or the packed
 * table. */
TEST(PackTable, KilledAtEveryStepRecoversToOriginalOrPacked)
{
  for (bool blobs : with_and_without_blobs) {
    SCOPED_TRACE(blob_kind(blobs));
    Fixture f(holey_table(true, blobs));
    const Snapshot original = snapshot(f.data);
    ASSERT_EQ(engine::pack_table_file(f.db()).result, DBIERR_NONE);
    const Snapshot packed = snapshot(f.data);
    unsigned killed = 0;
    for (uint64_t n = 1;; n++) {
        SCOPED_TRACE(n);
        restore(f.data, original);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            os::inject_fault(n, os::Fault::kill);
            engine::PackReport r = engine::pack_table_file(f.db());
            _exit(r.result == DBIERR_NONE ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_TRUE(recovered(f.data));
        Snapshot now = snapshot(f.data);
        ASSERT_TRUE(now == original || now == packed);
        ASSERT_TRUE(verifies(f.db()));
        if (WEXITSTATUS(status) != 86) {
            ASSERT_EQ(WEXITSTATUS(status), 0);
            ASSERT_TRUE(now == packed);
            break;
        }
        killed++;
        ASSERT_LT(n, 100000u);
    }
    EXPECT_GT(killed, 10u);
  }
}

/* ---- power cuts (os/fault_injection.h) --------------------------------- */

constexpr os::PowerCut power_cuts[] = {os::PowerCut::lost, os::PowerCut::kept,
                                       os::PowerCut::torn, os::PowerCut::torn_rest};

/* The folder as recovery has left it is the original table or the packed
 * one, and it verifies; false (and the test's failures) otherwise. */
bool original_or_packed(const Fixture &f, const Snapshot &original, const Snapshot &packed)
{
    Snapshot now = snapshot(f.data);
    if (now != original && now != packed) {
        for (const auto &[name, bytes] : now)
            ADD_FAILURE() << name
                          << (packed.count(name) && packed.at(name) == bytes     ? " as packed"
                              : original.count(name) && original.at(name) == bytes ? " as it was"
                                                                                   : " differs");
        return false;
    }
    return verifies(f.db());
}

/* The power goes at the N-th disk operation of a pack, for every N and
 * each state the disk may keep: recovery then gives the original or the
 * packed table, and a pack that said it was done is the packed one. */
TEST(PackTable, PowerCutAtEveryStepRecoversToOriginalOrPacked)
{
  for (bool blobs : with_and_without_blobs)
    for (os::PowerCut how : power_cuts) {
        SCOPED_TRACE(std::string(blob_kind(blobs)) + ", state " + std::to_string(int(how)));
        Fixture f(holey_table(true, blobs));
        const Snapshot original = snapshot(f.data);
        ASSERT_EQ(engine::pack_table_file(f.db()).result, DBIERR_NONE);
        const Snapshot packed = snapshot(f.data);
        unsigned cuts = 0, packed_after_cut = 0;
        for (uint64_t n = 1;; n++) {
            SCOPED_TRACE(n);
            restore(f.data, original);
            os::inject_fault(0, os::Fault::none);
            os::inject_power_cut(n, {f.data});
            engine::PackReport r = engine::pack_table_file(f.db());
            const bool cut = os::power_back(how);
            ASSERT_TRUE(recovered(f.data));
            ASSERT_TRUE(original_or_packed(f, original, packed)) << r.text;
            if (r.result == DBIERR_NONE) {
                ASSERT_TRUE(snapshot(f.data) == packed);
            }
            if (!cut) {
                ASSERT_EQ(r.result, DBIERR_NONE) << r.text;
                break;
            }
            EXPECT_NE(r.result, DBIERR_NONE) << "packed without the disk";
            cuts++;
            packed_after_cut += snapshot(f.data) == packed;
            ASSERT_LT(n, 100000u);
        }
        EXPECT_GT(cuts, 10u);
        EXPECT_GT(packed_after_cut, 0u);
    }
}

/* An I/O error at the N-th disk operation of a pack, for every N, and the
 * power cut once the pack has returned: a pack that said it was done is on
 * the disk.  A flush that failed is never taken as made good by one that
 * succeeds after it (Linux may have dropped what the failed one covered):
 * the pack then fails, and its journal finishes it or the original stays. */
TEST(PackTable, FailedFlushIsNeverReportedPacked)
{
    Fixture f(holey_table(true, true));
    const Snapshot original = snapshot(f.data);
    ASSERT_EQ(engine::pack_table_file(f.db()).result, DBIERR_NONE);
    const Snapshot packed = snapshot(f.data);
    for (os::PowerCut how : {os::PowerCut::lost, os::PowerCut::kept}) {
        SCOPED_TRACE(int(how));
        for (uint64_t n = 1;; n++) {
            SCOPED_TRACE(n);
            restore(f.data, original);
            os::inject_fault(n, os::Fault::io_error);
            os::inject_power_cut(0, {f.data});
            engine::PackReport r = engine::pack_table_file(f.db());
            const bool reached = os::fault_counter() >= n;
            os::power_cut_now();
            ASSERT_TRUE(os::power_back(how));
            /* Said packed: nothing is left for a recovery to do (a journal
             * that came back would act again on a table moved on). */
            if (r.result == DBIERR_NONE) {
                for (const auto &[name, bytes] : snapshot(f.data))
                    ASSERT_TRUE(name.find(".pdxkeep-") == std::string::npos ||
                                name.find(engine::lock_suffix) != std::string::npos)
                        << name << " after a pack that said it was done";
            }
            ASSERT_TRUE(recovered(f.data));
            ASSERT_TRUE(original_or_packed(f, original, packed)) << r.text;
            if (r.result == DBIERR_NONE) {
                ASSERT_TRUE(snapshot(f.data) == packed) << "said packed";
            }
            if (!reached) {
                ASSERT_EQ(r.result, DBIERR_NONE) << r.text;
                break;
            }
            ASSERT_LT(n, 100000u);
        }
    }
}

/* The first operation of a clean pack on a member itself after its
 * journal got its name: the first of the swap. */
uint64_t g_journal_named = 0, g_first_swap = 0;
std::string g_members_of; /* the table's path without .DB */

void note_swap(uint64_t n, const std::string &path)
{
    if (g_journal_named == 0 && path == g_members_of + engine::journal_suffix)
        g_journal_named = n;
    else if (g_journal_named != 0 && g_first_swap == 0 &&
             path.compare(0, g_members_of.size() + 1, g_members_of + ".") == 0 &&
             path.find(".pdxkeep") == std::string::npos)
        g_first_swap = n;
}

/* A folder where a pack's journal is named and no member swapped yet:
 * what the power left of a pack cut at its first swap. */
Snapshot journal_left(const Fixture &f, const Snapshot &original)
{
    restore(f.data, original);
    g_members_of = f.db().substr(0, f.db().size() - 3);
    g_journal_named = g_first_swap = 0;
    os::set_fault_hook(note_swap);
    os::inject_fault(0, os::Fault::none);
    EXPECT_EQ(engine::pack_table_file(f.db()).result, DBIERR_NONE);
    os::set_fault_hook(nullptr);
    EXPECT_GT(g_first_swap, 0u);
    restore(f.data, original);
    os::inject_fault(0, os::Fault::none);
    os::inject_power_cut(g_first_swap, {f.data});
    EXPECT_NE(engine::pack_table_file(f.db()).result, DBIERR_NONE);
    EXPECT_TRUE(os::power_back(os::PowerCut::lost));
    return snapshot(f.data);
}

/* Recovery of a pack cut short, failing at each of its own disk
 * operations in turn (an I/O error, a full disk) and cut short by the
 * power at each of them: the journal stays until every one of its steps
 * is done and on the disk, so that the next recovery gives the packed
 * table; never an old .DB beside a new member without a journal. */
TEST(PackTable, RecoveryThatFailsAtEveryStepKeepsItsJournal)
{
    Fixture f(holey_table(true, true));
    const Snapshot original = snapshot(f.data);
    ASSERT_EQ(engine::pack_table_file(f.db()).result, DBIERR_NONE);
    const Snapshot packed = snapshot(f.data);
    const Snapshot pending = journal_left(f, original);
    const std::string journal = "Orders" + std::string(engine::journal_suffix);
    ASSERT_EQ(pending.count(journal), 1u);
    for (os::Fault kind : {os::Fault::io_error, os::Fault::disk_full}) {
        unsigned failed = 0;
        for (uint64_t n = 1;; n++) {
            SCOPED_TRACE(n);
            restore(f.data, pending);
            os::inject_fault(n, kind);
            engine::FolderRecovery r = engine::recover_folder_families(f.data);
            const bool reached = os::fault_counter() >= n;
            os::inject_fault(0, os::Fault::none);
            const bool ok = r.listing.ok() && r.problems.empty();
            if (!ok) {
                failed++;
                /* gone only once its steps are done: then the flush
                 * after its removal failed */
                const Snapshot now = snapshot(f.data);
                EXPECT_TRUE(now.count(journal) || now == packed)
                    << "a failed recovery lost its journal before its steps were done";
            }
            ASSERT_TRUE(recovered(f.data));
            ASSERT_TRUE(snapshot(f.data) == packed);
            if (!reached) {
                ASSERT_TRUE(ok);
                break;
            }
            ASSERT_LT(n, 100000u);
        }
        EXPECT_GT(failed, 3u);
    }
    for (os::PowerCut how : power_cuts) {
        SCOPED_TRACE(int(how));
        for (uint64_t n = 1;; n++) {
            SCOPED_TRACE(n);
            restore(f.data, pending);
            os::inject_fault(0, os::Fault::none);
            os::inject_power_cut(n, {f.data});
            engine::recover_folder_families(f.data);
            const bool cut = os::power_back(how);
            ASSERT_TRUE(recovered(f.data));
            ASSERT_TRUE(original_or_packed(f, original, packed));
            ASSERT_TRUE(snapshot(f.data) == packed) << "the journal's steps are the packed table";
            if (!cut)
                break;
            ASSERT_LT(n, 100000u);
        }
    }
}
#endif

#ifndef _WIN32
/* ---- two packs of one table at once ------------------------------------ */

int g_held_fd = -1, g_go_fd = -1;
std::string g_hold_db, g_hold_journal;

/* At the rename of the new .DB over the old one (the last rename; the
 * journal is there): say so, and wait to be let go. */
void hold_before_last_rename(uint64_t, const std::string &path)
{
    if (path != g_hold_db || !os::exists(g_hold_journal))
        return;
    char c = 'h';
    if (write(g_held_fd, &c, 1) != 1 || read(g_go_fd, &c, 1) != 1)
        _exit(90);
}

int exit_code_of(const engine::PackReport &r)
{
    return r.result == DBIERR_NONE ? 0 : r.result == DBIERR_LOCKED ? 3 : 1;
}

/* The worst timing: the first pack is held just before its last rename;
 * a second pack of the table starts meanwhile and is killed at its n-th
 * disk operation, or runs to its end.  Then the first goes on, or is
 * killed where it stands.  The second is busy (never "failed", never
 * "packed" over the first's work), the table ends as the original or
 * the packed one, and what each pack said is what happened. */
TEST(PackTable, TwoPacksAtOnceTheWorstTiming)
{
    Fixture f(true);
    const Snapshot original = snapshot(f.data);
    ASSERT_EQ(engine::pack_table_file(f.db()).result, DBIERR_NONE);
    const Snapshot packed = snapshot(f.data);
    g_hold_db = f.db();
    g_hold_journal = os::join(f.data, engine::journal_name_for("Orders"));
    unsigned second_killed = 0, second_busy = 0;
    for (uint64_t n = 1; n <= 30; n++) {
        SCOPED_TRACE(n);
        const bool kill_first = n % 3 == 0;
        restore(f.data, original);
        int held[2], go[2];
        ASSERT_EQ(pipe(held), 0);
        ASSERT_EQ(pipe(go), 0);
        pid_t first = fork();
        ASSERT_GE(first, 0);
        if (first == 0) {
            g_held_fd = held[1];
            g_go_fd = go[0];
            os::set_fault_hook(hold_before_last_rename);
            _exit(exit_code_of(engine::pack_table_file(f.db())));
        }
        struct pollfd pfd = {held[0], POLLIN, 0};
        ASSERT_EQ(poll(&pfd, 1, 20000), 1) << "the first pack never reached its last rename";
        char c;
        ASSERT_EQ(read(held[0], &c, 1), 1);

        pid_t second = fork();
        ASSERT_GE(second, 0);
        if (second == 0) {
            os::inject_fault(n, os::Fault::kill);
            _exit(exit_code_of(engine::pack_table_file(f.db())));
        }
        int status = 0;
        ASSERT_EQ(waitpid(second, &status, 0), second);
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 86) {
            second_killed++;
        } else {
            ASSERT_EQ(WEXITSTATUS(status), 3) << "the second pack must be busy";
            second_busy++;
        }
        /* The second changed nothing: the first's work is all there. */
        EXPECT_TRUE(os::exists(g_hold_journal));
        EXPECT_TRUE(os::exists(f.db() + engine::temp_suffix));

        if (kill_first)
            kill(first, SIGKILL);
        else
            ASSERT_EQ(write(go[1], "g", 1), 1);
        ASSERT_EQ(waitpid(first, &status, 0), first);
        if (kill_first) {
            ASSERT_TRUE(WIFSIGNALED(status));
        } else {
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), 0) << "the first pack said it failed";
        }
        for (int fd : {held[0], held[1], go[0], go[1]})
            close(fd);
        /* The journal was durable before the hold: packed, either way. */
        ASSERT_TRUE(recovered(f.data));
        Snapshot now = snapshot(f.data);
        ASSERT_TRUE(now == packed) << (now == original ? "original" : "a mixture");
        ASSERT_TRUE(verifies(f.db()));
    }
    EXPECT_GT(second_killed, 0u);
    EXPECT_GT(second_busy, 0u);
}

/* ---- odd files ---------------------------------------------------------- */

/* A .DB that is a symbolic link: a pack would replace the link with a
 * plain file and leave the table it points to unpacked.  It is refused,
 * and the link stays a link; the table packs where it lives. */
TEST(PackTable, SymbolicLinkIsRefusedAndStaysALink)
{
    Fixture f;
    std::string real = os::join(f.path, "real");
    ASSERT_TRUE(os::make_dir(real));
    for (const auto &[name, bytes] : snapshot(f.data)) {
        testutil::write_file(os::join(real, name), bytes);
        if (name == "Orders.DB")
            os::remove_file(os::join(f.data, name));
    }
    ASSERT_EQ(symlink(os::join(real, "Orders.DB").c_str(), f.db().c_str()), 0);
    Snapshot before = snapshot(f.data), real_before = snapshot(real);
    engine::PackReport r = engine::pack_table_file(f.db());
    EXPECT_EQ(r.result, DBIERR_NOTSUPPORTED) << r.text;
    EXPECT_NE(r.text.find("symbolic link"), std::string::npos) << r.text;
    EXPECT_EQ(os::kind_of(f.db()), os::Kind::link);
    EXPECT_EQ(snapshot(f.data), before);
    EXPECT_EQ(snapshot(real), real_before);
    ASSERT_EQ(engine::pack_table_file(os::join(real, "Orders.DB")).result, DBIERR_NONE);
    EXPECT_LT(testutil::read_file(os::join(real, "Orders.DB")).size(),
              real_before["Orders.DB"].size());
}

/* A FIFO named like a table or a member is refused at once; nothing
 * waits on it, not a pack of another table of the folder either (with a
 * stale temporary beside the FIFO). */
TEST(PackTable, FifoNamedLikeATableOrMemberIsRefusedAtOnce)
{
    Fixture f;
    ASSERT_EQ(mkfifo(os::join(f.data, "F.DB").c_str(), 0600), 0);
    testutil::write_file(os::join(f.data, "F.DB.pdxkeep-new"), "stale");
    ASSERT_EQ(mkfifo(os::join(f.data, "G.PX").c_str(), 0600), 0);
    testutil::write_file(os::join(f.data, "G.DB"), testutil::db_header() + std::string(2048, 'g'));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(20); /* a hang ends the child, and the test fails */
        bool ok = engine::pack_table_file(os::join(f.data, "F.DB")).result == DBIERR_NOTSUPPORTED &&
                  engine::pack_table_file(os::join(f.data, "G.DB")).result == DBIERR_NOTSUPPORTED &&
                  engine::pack_table_file(f.db()).result == DBIERR_NONE;
        paradox::Table t;
        ok = ok && t.open(os::join(f.data, "F.DB")).has_value();
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "it waited on the FIFO";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(os::kind_of(os::join(f.data, "F.DB")), os::Kind::other);
}

/* The new members keep the permissions, and (where the process may give
 * files away, as root) the owner and group of the ones they replace. */
TEST(PackTable, NewMembersKeepTheModeOfTheOld)
{
    Fixture f;
    const std::map<std::string, mode_t> modes = {
        {"Orders.DB", 0600}, {"Orders.PX", 0640}, {"Orders.X02", 0604}};
    for (const auto &[name, mode] : modes)
        ASSERT_EQ(chmod(os::join(f.data, name).c_str(), mode), 0);
    const bool may_chown = geteuid() == 0;
    if (may_chown) {
        ASSERT_EQ(chown(os::join(f.data, "Orders.PX").c_str(), 4321, 4322), 0);
    }
    ASSERT_EQ(engine::pack_table_file(f.db()).result, DBIERR_NONE);
    for (const auto &[name, mode] : modes) {
        struct stat sb;
        ASSERT_EQ(stat(os::join(f.data, name).c_str(), &sb), 0);
        EXPECT_EQ(sb.st_mode & 07777, mode) << name;
        if (may_chown && name == "Orders.PX") {
            EXPECT_EQ(sb.st_uid, 4321u);
            EXPECT_EQ(sb.st_gid, 4322u);
        }
    }
}
#endif

#ifdef _WIN32
/* On Windows the new members keep the attributes a copy keeps. */
TEST(PackTable, NewMembersKeepTheAttributesOfTheOld)
{
    Fixture f;
    const DWORD want = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN;
    ASSERT_TRUE(SetFileAttributesA(f.db().c_str(), want));
    if ((GetFileAttributesA(f.db().c_str()) & want) != want)
        GTEST_SKIP() << "this file system keeps no hidden attribute";
    ASSERT_EQ(engine::pack_table_file(f.db()).result, DBIERR_NONE);
    EXPECT_EQ(GetFileAttributesA(f.db().c_str()) & want, want);
}
#endif

#ifndef _WIN32

/* A family whose members differ from the .DB in the case of Cyrillic
 * letters (клиенты.PX beside Клиенты.DB) is one table, and its journal
 * takes every member. */
TEST(PackTable, MembersInAnotherCaseOfCyrillicLetters)
{
    TableSpec t = holey_table(true);
    t.name = "\xD0\x9A\xD0\xBB\xD0\xB8\xD0\xB5\xD0\xBD\xD1\x82\xD1\x8B"; /* Клиенты */
    Fixture f(t);
    const std::string lower = "\xD0\xBA\xD0\xBB\xD0\xB8\xD0\xB5\xD0\xBD\xD1\x82\xD1\x8B";
    for (const char *ext : {".PX", ".X02"})
        ASSERT_TRUE(os::rename_replace(os::join(f.data, t.name + ext), os::join(f.data, lower + ext)));
    auto before = contents_of(f.db());
    engine::PackReport r = engine::pack_table_file(f.db());
    ASSERT_EQ(r.result, DBIERR_NONE) << r.text;
    EXPECT_LT(r.blocks_after, r.blocks_before);
    EXPECT_TRUE(verifies(f.db()));
    EXPECT_EQ(contents_of(f.db()), before);
    Snapshot now = snapshot(f.data);
    EXPECT_EQ(now.count(lower + ".PX"), 1u);
    EXPECT_EQ(now.size(), 5u) << "no temporaries or journal are left";
}

/* Where names differ by case, a.db and A.DB are two tables: packing one
 * packs that one. */
TEST(PackTable, TablesWhoseNamesDifferOnlyInCase)
{
    Fixture f;
    TableSpec twin = holey_table(true);
    twin.name = "ORDERS";
    Written w = write_table(f.data, twin);
    if (os::same_file(f.db(), w.db))
        GTEST_SKIP() << "this file system does not tell the cases apart";
    Snapshot before = snapshot(f.data);
    auto family = [](const Snapshot &s, const std::string &base) {
        Snapshot out;
        for (const auto &[n, b] : s)
            if (n.compare(0, base.size() + 1, base + ".") == 0)
                out[n] = b;
        return out;
    };
    engine::PackReport r = engine::pack_table_file(w.db);
    ASSERT_EQ(r.result, DBIERR_NONE) << r.text;
    Snapshot after = snapshot(f.data);
    EXPECT_EQ(family(after, "Orders"), family(before, "Orders"));
    EXPECT_NE(family(after, "ORDERS"), family(before, "ORDERS"));
    EXPECT_EQ(after.size(), before.size());
    EXPECT_TRUE(verifies(w.db));
    EXPECT_TRUE(verifies(f.db()));
}
#endif

/* Every table of the shared samples, packed in a copy of its family. */
TEST(PackTable, SharedSampleTables)
{
    const std::string root = os::join(PDXKEEP_SHARED_DIR, "testdata/paradox");
    if (!os::is_dir(root))
        PDXKEEP_SKIP_WITHOUT_SHARED_DATA(root);
    std::vector<std::string> dbs;
    std::function<void(const std::string &)> walk = [&](const std::string &dir) {
        std::vector<os::DirEntry> es;
        os::list_dir(dir, &es);
        for (const auto &e : es) {
            std::string p = os::join(dir, e.name);
            if (e.is_dir)
                walk(p);
            else if (e.name.size() > 3 && os::iequals_ascii(e.name.substr(e.name.size() - 3), ".DB"))
                dbs.push_back(p);
        }
    };
    walk(root);
    unsigned packed = 0, refused = 0;
    for (const std::string &src : dbs) {
        SCOPED_TRACE(src);
        TempDir d;
        std::string dir = os::dir_part(src), file = os::file_part(src);
        std::vector<os::DirEntry> es;
        os::list_dir(dir, &es);
        std::vector<std::string> names;
        for (const auto &e : es)
            names.push_back(e.name);
        for (const auto &m : paradox::family_members(names, file.substr(0, file.size() - 3)))
            testutil::write_file(d.file(m.file_name), testutil::read_file(dir + m.file_name));
        std::string db = d.file(file);

        bool sound, encrypted;
        {
            paradox::Table t; /* closed before the pack, which takes every file exclusively */
            sound = !t.open(db) && !t.verify();
            encrypted = sound && t.encrypted();
        }
        Snapshot before = snapshot(d.path);
        engine::PackReport r = engine::pack_table_file(db);
        if (r.result != DBIERR_NONE) {
            refused++;
            EXPECT_EQ(snapshot(d.path), before) << r.text;
            if (encrypted) {
                EXPECT_EQ(r.result, DBIERR_ENCRYPTED);
            } else if (!sound) {
                EXPECT_TRUE(r.result == DBIERR_CORRUPT || r.result == DBIERR_INDEXUNSUPPORTED)
                    << r.text;
            } else {
                EXPECT_EQ(r.result, DBIERR_INDEXUNSUPPORTED) << r.text;
            }
            continue;
        }
        packed++;
        ASSERT_TRUE(sound) << "a table that fails the verifier was packed";
        EXPECT_TRUE(verifies(db));
        EXPECT_EQ(contents_of(db), contents_of(src));
        for (const auto &[name, bytes] : snapshot(d.path)) {
            EXPECT_LE(bytes.size(), before[name].size()) << name;
        }
        Snapshot once = snapshot(d.path);
        ASSERT_EQ(engine::pack_table_file(db).result, DBIERR_NONE);
        EXPECT_EQ(snapshot(d.path), once);
    }
    EXPECT_GT(packed, 0u);
    std::printf("shared samples: %u packed, %u refused\n", packed, refused);
}

/* biolife.mb has an edit history; BIOLIFE.MB holds the same 28 records'
 * blobs written fresh.  Compacting the first gives the layout of the
 * second: every byte but the modification counter (0x03), the blobs'
 * modification numbers and bytes 3..10 of each suballocated block, which
 * hold nothing known. */
TEST(PackTable, CompactedBlobFileHasTheFreshLayout)
{
    const std::string root = os::join(PDXKEEP_SHARED_DIR, "testdata/paradox");
    const std::string used = os::join(root, "Embarcadero_RADStudio10.4Demos/Data");
    const std::string fresh = os::join(root, "celebithil_Paradox.pm/BIOLIFE.MB");
    if (!os::is_dir(used) || !os::is_dir(os::dir_part(fresh)))
        PDXKEEP_SKIP_WITHOUT_SHARED_DATA(root);
    TempDir d;
    for (const char *m : {"biolife.db", "biolife.px", "biolife.mb"})
        testutil::write_file(d.file(m), testutil::read_file(os::join(used, m)));
    const std::string before = testutil::read_file(d.file("biolife.mb"));
    engine::PackReport r = engine::pack_table_file(d.file("biolife.db"));
    ASSERT_EQ(r.result, DBIERR_NONE) << r.text;
    ASSERT_TRUE(r.plan.mb_compacted) << r.plan.mb_note;
    const std::string got = testutil::read_file(d.file("biolife.mb"));
    const std::string want = testutil::read_file(fresh);
    EXPECT_LT(got.size(), before.size());
    ASSERT_EQ(got.size(), want.size());
    std::vector<bool> ignore(got.size(), false);
    ignore[3] = ignore[4] = true;
    const auto *w = reinterpret_cast<const uint8_t *>(want.data());
    for (size_t off = 4096; off + 3 <= want.size();) {
        const unsigned units = fmt::le16(w + off + 1);
        ASSERT_GT(units, 0u);
        if (w[off] == fmt::mb_single) {
            ignore[off + 7] = ignore[off + 8] = true;
        } else if (w[off] == fmt::mb_suballocated) {
            for (size_t i = 3; i <= 10; i++)
                ignore[off + i] = true;
            for (size_t s = 0; s < 64; s++)
                ignore[off + 12 + 5 * s + 2] = ignore[off + 12 + 5 * s + 3] = true;
        }
        off += size_t(units) * 4096;
    }
    size_t differ = 0, ignored = 0;
    for (size_t i = 0; i < got.size(); i++) {
        if (ignore[i])
            ignored += got[i] != want[i];
        else if (got[i] != want[i] && differ++ < 5)
            ADD_FAILURE() << "byte 0x" << std::hex << i;
    }
    EXPECT_EQ(differ, 0u);
    std::printf("biolife.mb: %zu bytes differ, all where they may (%zu of %zu)\n", ignored,
                ignored, got.size());
}
