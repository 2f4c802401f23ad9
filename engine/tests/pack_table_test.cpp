/*
 * Packing tables in place through the engine: DbiDoRestructure's
 * arguments, refusals that leave every byte as it was, busy tables, the
 * shared sample tables, and the fault-injection loops (an I/O error, a full
 * disk, the process killed at every step) after which the table is either
 * the original or the fully packed one.
 */
#include "engine/recovery.h"
#include "engine/swap_journal.h"
#include "engine/table_pack.h"
#include "paradox/table.h"
#include "paradox/testing/writer.h"

#include "helpers.h"

#include <cstring>
#include <functional>
#include <map>

#ifndef _WIN32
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

std::vector<std::vector<uint8_t>> records_of(const std::string &db)
{
    std::vector<std::vector<uint8_t>> out;
    paradox::Table t;
    if (auto e = t.open(db)) {
        ADD_FAILURE() << e->message();
        return out;
    }
    t.for_each_block([&](const paradox::Block &b) {
        for (uint32_t i = 0; i < b.record_count; i++)
            out.emplace_back(b.record(i).begin(), b.record(i).end());
        return true;
    });
    return out;
}

bool verifies(const std::string &db)
{
    paradox::Table t;
    auto e = t.open(db);
    if (!e)
        e = t.verify();
    if (e)
        ADD_FAILURE() << e->message();
    return !e;
}

/* A keyed table with holes, a maintained secondary index and blobs: every
 * kind of member a pack rewrites or keeps.  The small one keeps the
 * fault-injection loops (one pack for every disk operation) short. */
TableSpec holey_table(bool small = false)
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
    return t;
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
    auto before = records_of(f.db());
    engine::PackReport r = engine::pack_table_file(f.db());
    ASSERT_EQ(r.result, DBIERR_NONE) << r.text;
    EXPECT_EQ(r.blocks_before, 11);
    EXPECT_EQ(r.blocks_after, 3); /* 120 records, (2048 - 6) / 40 = 51 a block */
    EXPECT_TRUE(verifies(f.db()));
    EXPECT_EQ(records_of(f.db()), before);
    Snapshot once = snapshot(f.data);
    EXPECT_EQ(once.count("Orders.DB"), 1u);
    EXPECT_EQ(once.size(), 5u) << "no temporaries or journal are left";
    ASSERT_EQ(engine::pack_table_file(f.db()).result, DBIERR_NONE);
    EXPECT_EQ(snapshot(f.data), once);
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
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TableSpec t = holey_table();
        if (c.spec)
            c.spec(t);
        Fixture f(t);
        if (c.damage)
            c.damage(f.w);
        Snapshot before = snapshot(f.data);
        engine::PackReport r = engine::pack_table_file(f.db());
        EXPECT_EQ(r.result, c.expect) << r.text;
        EXPECT_EQ(snapshot(f.data), before);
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
int g_lock_probes = 0, g_lock_free_during = 0;
bool g_locks_reached = false;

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
    EXPECT_GT(g_lock_probes, 0);
    EXPECT_EQ(g_lock_free_during, 0) << "a lock file was free while the table was being packed";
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
    Fixture f(true);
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
            ASSERT_TRUE(engine::recover_folder(f.data));
            Snapshot now = snapshot(f.data);
            bool is_original = now == original, is_packed = now == packed;
            ASSERT_TRUE(is_original || is_packed) << r.text;
            ASSERT_TRUE(verifies(f.db()));
            /* A failed pack that recovery finished must have said so. */
            if (r.result != DBIERR_NONE && is_packed) {
                EXPECT_TRUE(r.left_to_recovery) << r.text;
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

#ifndef _WIN32
/* The process ends at the N-th disk operation, as in a crash or a power
 * cut (the file system keeps what was written): recovery then gives the
 * original or the packed table. */
TEST(PackTable, KilledAtEveryStepRecoversToOriginalOrPacked)
{
    Fixture f(true);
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
        ASSERT_TRUE(engine::recover_folder(f.data));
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
#endif

/* Every table of the shared samples, packed in a copy of its family. */
TEST(PackTable, SharedSampleTables)
{
    const std::string root = os::join(PDXKEEP_SHARED_DIR, "testdata/paradox");
    if (!os::is_dir(root))
        GTEST_SKIP() << "no shared test data at " << root;
    std::vector<std::string> dbs;
    std::function<void(const std::string &)> walk = [&](const std::string &dir) {
        std::vector<os::DirEntry> es;
        os::list_dir(dir, &es);
        for (const auto &e : es) {
            std::string p = os::join(dir, e.name);
            if (e.is_dir)
                walk(p);
            else if (e.name.size() > 3 && paradox::iequals(e.name.substr(e.name.size() - 3), ".DB"))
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
        EXPECT_EQ(records_of(db), records_of(src));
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
