/*
 * Restoring a table from a backup folder (DbiRestoreTable): the family put
 * in place whole and the old one kept byte for byte; refusals (a damaged
 * backup, a busy table, links) and the dry run that change no byte of
 * either folder; and the fault loops (an I/O error, a full disk, a bad
 * write, the process killed at every step) after which the folder holds
 * the old table, or the restored one with the old one whole in its kept
 * folder.  Then the journal set aside (DbiSetAsideJournal).
 */
#include "engine/replace.h"
#include "engine/restore.h"
#include "paradox/digest.h"
#include "paradox/table.h"
#include "tests/support/table_writer.h"

#include "helpers.h"
#include "os/fault_injection.h"

#include <atomic>
#include <functional>
#include <map>

#ifdef _WIN32
#include <process.h>
#else
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

using namespace paradox::testing;
using testutil::recovered;
using testutil::TempDir;
using testutil::verifies;
namespace fmt = paradox::fmt;

namespace {

/* Every file and folder below dir, its path relative to dir to its bytes
 * (a folder to "<dir>"): what "changes nothing" compares.  A failure
 * prints the names and sizes. */
struct Tree : std::map<std::string, std::string> {
    using map::map;
};

void PrintTo(const Tree &t, std::ostream *os)
{
    for (const auto &[name, bytes] : t)
        *os << name << " (" << bytes.size() << ") ";
}

void add_tree(const std::string &dir, const std::string &prefix, Tree *out)
{
    std::vector<os::DirEntry> es;
    os::list_dir(dir, &es);
    for (const os::DirEntry &e : es) {
        std::string rel = prefix + e.name;
        if (e.is_dir) {
            (*out)[rel] = "<dir>";
            add_tree(os::join(dir, e.name), rel + "/", out);
        } else {
            (*out)[rel] = testutil::read_file(os::join(dir, e.name));
        }
    }
}

Tree tree_of(const std::string &dir)
{
    Tree t;
    add_tree(dir, "", &t);
    return t;
}

/* The folder's own files, without the kept folders. */
Tree table_files(const std::string &dir)
{
    Tree t = tree_of(dir);
    for (auto it = t.begin(); it != t.end();)
        it = it->first.rfind(engine::kept_root_name, 0) == 0 ? t.erase(it) : std::next(it);
    return t;
}

void put_tree(const std::string &dir, const Tree &t)
{
    testutil::remove_tree(dir);
    os::make_dir(dir);
    for (const auto &[rel, bytes] : t) {
        std::string path = dir;
        for (size_t at = 0, slash; at < rel.size(); at = slash + 1) {
            slash = rel.find('/', at);
            if (slash == std::string::npos)
                slash = rel.size();
            path = os::join(path, rel.substr(at, slash - at));
        }
        if (bytes == "<dir>")
            os::make_dir(path);
        else
            testutil::write_file(path, bytes);
    }
}

/* The kept folders below dir's pdxkeep-kept. */
std::vector<std::string> kept_folders(const std::string &dir)
{
    std::vector<std::string> out;
    for (const std::string &n : testutil::names_in(os::join(dir, engine::kept_root_name)))
        out.push_back(os::join(os::join(dir, engine::kept_root_name), n));
    return out;
}


TableSpec orders(const std::string &name, int records, bool blobs, bool index)
{
    TableSpec t;
    t.name = name;
    t.fields = {{fmt::ft_long, 4, "Id"}, {fmt::ft_alpha, 20, "Customer"}};
    if (blobs)
        t.fields.push_back({fmt::ft_memo, 12, "Note"});
    t.key_fields = 1;
    for (int i = 0; i < records; i++) {
        t.records.push_back({std::to_string(1 + i * 3), "customer " + std::to_string(i)});
        if (blobs)
            t.records.back().push_back(std::string(30 + i * 40, char('a' + i % 26)));
    }
    if (index)
        t.secondary = {index_on({2})};
    return t;
}

/* data/: the table "Orders" as it is now (.DB .PX .X02 .Y02, other records)
 * beside an unrelated table and a file; backup/: "ORDERS" as it was backed
 * up (.DB .PX .MB): so a restore replaces two members under the table's
 * spelling, puts one in place and removes two. */
struct Fixture : testutil::DbSession {
    std::string backup = sub("backup");
    Written now, then;
    Fixture(int records = 12)
    {
        now = write_table(data, orders("Orders", 7, false, true));
        then = write_table(backup, orders("ORDERS", records, true, false));
        write_table(data, orders("Other", 3, false, false));
        testutil::write_file(os::join(data, "notes.txt"), "notes");
        testutil::write_file(os::join(backup, "notes.txt"), "backup notes");
    }
    Tree restored() const
    {
        Tree t = table_files(data);
        for (const char *ext : {"DB", "PX", "X02", "Y02"})
            t.erase(std::string("Orders.") + ext);
        t["Orders.DB"] = testutil::read_file(then.db);
        t["Orders.PX"] = testutil::read_file(then.px);
        t["Orders.MB"] = testutil::read_file(then.mb);
        return t;
    }
    Tree old_family() const
    {
        Tree t;
        for (const char *ext : {"DB", "PX", "X02", "Y02"})
            t[std::string("Orders.") + ext] =
                testutil::read_file(os::join(data, std::string("Orders.") + ext));
        return t;
    }
};

struct Item {
    DBIRestoreItem item;
    std::string name;
    uint64_t size;
    bool operator==(const Item &) const = default;
};

void collect(const RESTOREItemDesc *d, void *items)
{
    static_cast<std::vector<Item> *>(items)->push_back(
        {d->eItem, d->pszName ? d->pszName : "", d->iSizeLow | uint64_t(d->iSizeHigh) << 32});
}

DBIResult restore(Fixture &f, std::vector<Item> *items, bool dry_run = false,
                  const char *table = "orders.db")
{
    items->clear();
    return DbiRestoreTable(f.db, table, f.backup.c_str(), 0, nullptr,
                           dry_run ? DBI_TRUE16 : DBI_FALSE16, collect, items);
}

uint64_t size_of(const std::string &path) { return testutil::read_file(path).size(); }

TEST(RestoreTable, PutsTheBackupsFamilyInPlaceAndKeepsTheTablesFilesAsTheyWere)
{
    Fixture f;
    const Tree old = f.old_family(), want = f.restored(), backup = tree_of(f.backup);
    std::vector<Item> items;
    ASSERT_EQ(restore(f, &items), DBIERR_NONE) << f.last_error();
    EXPECT_EQ(table_files(f.data), want);
    EXPECT_TRUE(verifies(os::join(f.data, "Orders.DB")));
    EXPECT_EQ(tree_of(f.backup), backup);

    /* One kept folder, named as docs/format.md says, with every file of
     * the table as it was. */
    std::vector<std::string> kept = kept_folders(f.data);
    ASSERT_EQ(kept.size(), 1u);
    const std::string name = os::file_part(kept[0]);
    ASSERT_EQ(name.size(), 17u + std::string(" before-restore Orders").size()) << name;
    EXPECT_EQ(name.substr(17), " before-restore Orders");
    EXPECT_EQ(name[4], '-');
    EXPECT_EQ(name[10], '_');
    EXPECT_EQ(tree_of(kept[0]), old);

    const std::vector<Item> said = {
        {dbiRESTOREKEPT, kept[0], 0},
        {dbiRESTOREREPLACE, "Orders.DB", size_of(f.then.db)},
        {dbiRESTORENEW, "Orders.MB", size_of(f.then.mb)},
        {dbiRESTOREREPLACE, "Orders.PX", size_of(f.then.px)},
        {dbiRESTOREREMOVE, "Orders.X02", old.at("Orders.X02").size()},
        {dbiRESTOREREMOVE, "Orders.Y02", old.at("Orders.Y02").size()},
    };
    EXPECT_EQ(items, said);

    /* The table opens through the engine as the backup's. */
    hDBICur cur = 0;
    ASSERT_EQ(DbiOpenTable(f.db, "Orders", nullptr, nullptr, nullptr, 0, dbiREADONLY,
                           dbiOPENSHARED, xltFIELD, 0, nullptr, &cur),
              DBIERR_NONE)
        << f.last_error();
    CURProps props{};
    ASSERT_EQ(DbiGetCursorProps(cur, &props), DBIERR_NONE);
    EXPECT_EQ(props.iRecords, 12u);
    DbiCloseCursor(&cur);

    /* Again: a second kept folder, of the table as the first restore left it. */
    const Tree first = table_files(f.data);
    ASSERT_EQ(restore(f, &items), DBIERR_NONE) << f.last_error();
    EXPECT_EQ(table_files(f.data), want);
    kept = kept_folders(f.data);
    ASSERT_EQ(kept.size(), 2u);
    Tree second = tree_of(kept[0]) == old ? tree_of(kept[1]) : tree_of(kept[0]);
    EXPECT_EQ(second, (Tree{{"Orders.DB", first.at("Orders.DB")},
                            {"Orders.MB", first.at("Orders.MB")},
                            {"Orders.PX", first.at("Orders.PX")}}));
}

/* A table that the folder does not have (deleted since) is put in place
 * under the backup's spelling; there is nothing to keep, and no kept
 * folder is made. */
TEST(RestoreTable, ATableThatIsNotThereIsPutInPlaceWithNothingKept)
{
    Fixture f;
    for (const std::string &n : testutil::names_in(f.data))
        if (n.rfind("Orders.", 0) == 0)
            os::remove_file(os::join(f.data, n));
    std::vector<Item> items;
    ASSERT_EQ(restore(f, &items), DBIERR_NONE) << f.last_error();
    EXPECT_FALSE(os::exists(os::join(f.data, engine::kept_root_name)));
    EXPECT_EQ(testutil::read_file(os::join(f.data, "ORDERS.DB")), testutil::read_file(f.then.db));
    EXPECT_EQ(testutil::read_file(os::join(f.data, "ORDERS.MB")), testutil::read_file(f.then.mb));
    ASSERT_EQ(items.size(), 3u);
    for (const Item &i : items)
        EXPECT_EQ(i.item, dbiRESTORENEW) << i.name;
    EXPECT_TRUE(verifies(os::join(f.data, "ORDERS.DB")));
}

/* What another program meets when it opens the table's files and lock
 * files during a dry run, at every disk operation of it: a dry run shuts
 * nobody out.  The probe opens as a program that shares the files with
 * others (Share::share_all), which any open of ours that shares nothing
 * would refuse. */
std::vector<std::string> g_probed;
std::atomic<int> g_probes{0}, g_shut_out{0};

void probe_opens(uint64_t, const std::string &)
{
    for (const std::string &path : g_probed) {
        os::File f;
        g_probes++;
        g_shut_out += f.open(path, os::Mode::read, os::Share::share_all).err == os::Err::busy;
    }
}

/* The dry run makes the same checks and says the same things, and leaves
 * every byte of both folders as it was, no folder made. */
TEST(RestoreTable, DryRunSaysWhatWouldBeDoneAndChangesNoByte)
{
    Fixture f;
    testutil::write_file(os::join(f.data, "PARADOX.LCK"), "lock");
    const Tree data = tree_of(f.data), backup = tree_of(f.backup);
    std::vector<Item> dry, real;
    g_probed = {os::join(f.data, "PARADOX.LCK"), os::join(f.data, "Orders.DB"),
                os::join(f.data, "Orders.X02"), f.then.db};
    g_probes = g_shut_out = 0;
    os::inject_fault(0, os::Fault::none);
    os::set_fault_hook(probe_opens);
    DBIResult r = restore(f, &dry, true);
    os::set_fault_hook(nullptr);
    ASSERT_EQ(r, DBIERR_NONE) << f.last_error();
    EXPECT_GT(g_probes.load(), 0);
    EXPECT_EQ(g_shut_out.load(), 0) << "the dry run shut another program out";
    EXPECT_EQ(tree_of(f.data), data);
    EXPECT_EQ(tree_of(f.backup), backup);
    ASSERT_EQ(restore(f, &real), DBIERR_NONE) << f.last_error();
    ASSERT_FALSE(dry.empty());
    ASSERT_EQ(dry.size(), real.size());
    /* The kept folder as it would have been named then. */
    EXPECT_EQ(os::dir_part(dry[0].name), os::dir_part(real[0].name));
    EXPECT_EQ(dry[0].name.substr(dry[0].name.size() - 22), " before-restore Orders");
    EXPECT_EQ(std::vector<Item>(dry.begin() + 1, dry.end()),
              std::vector<Item>(real.begin() + 1, real.end()));

    /* A refusal is the same in a dry run: a damaged backup, a busy table. */
    patch_u32(f.then.db, 0x06, 99);
    const Tree now = tree_of(f.data);
    EXPECT_EQ(restore(f, &dry, true), DBIERR_CORRUPT);
    os::File held;
    patch_u32(f.then.db, 0x06, 12);
    ASSERT_TRUE(held.open(os::join(f.data, "Orders.LCK"), os::Mode::create_always,
                          os::Share::exclusive));
    EXPECT_EQ(restore(f, &dry, true), DBIERR_LOCKED);
    held.close();
    os::remove_file(os::join(f.data, "Orders.LCK"));
    EXPECT_EQ(tree_of(f.data), now);
    EXPECT_TRUE(dry.empty());
}

/* Every refusal leaves both folders exactly as they were, and says why. */
TEST(RestoreTable, RefusalsChangeNoByteOfEitherFolder)
{
    using Setup = std::function<void(Fixture &)>;
    struct Case {
        const char *what;
        Setup setup;
        DBIResult want;
        const char *says;
    };
    const std::vector<Case> cases = {
        {"a damaged .DB", [](Fixture &f) { patch_u32(f.then.db, 0x06, 99); }, DBIERR_CORRUPT,
         "[record-count]"},
        {"a damaged .MB", [](Fixture &f) { truncate_file(f.then.mb, 4096 + 100); },
         DBIERR_CORRUPT, "ORDERS.MB"},
        {"a .PX that does not match",
         [](Fixture &f) { patch_u16(f.then.px, 0x06, 77); }, DBIERR_CORRUPT, "ORDERS.PX"},
        {"no such table in the backup", [](Fixture &f) { os::remove_file(f.then.db); },
         DBIERR_NOSUCHTABLE, "no table"},
        {"a copy into the backup that stopped half way",
         [](Fixture &f) {
             testutil::write_file(os::join(f.backup, "ORDERS.DB.pdxkeep-new"), "new");
             std::vector<uint8_t> j =
                 engine::encode_journal("ORDERS", {{engine::JournalStep::rename_new, "ORDERS.DB"}});
             testutil::write_file(os::join(f.backup, "ORDERS.pdxkeep-journal"),
                                  std::string(j.begin(), j.end()));
         },
         DBIERR_CORRUPT, "stopped"},
        {"no backup folder", [](Fixture &f) { testutil::remove_tree(f.backup); },
         DBIERR_DIRNOTFOUND, "does not exist"},
        {"the table's own damaged journal",
         [](Fixture &f) {
             testutil::write_file(os::join(f.data, "Orders.DB.pdxkeep-new"), "new");
             testutil::write_file(os::join(f.data, "Orders.pdxkeep-journal"), "not a journal");
         },
         DBIERR_CORRUPT, "Orders.pdxkeep-journal"},
        {"a kept root that is a file",
         [](Fixture &f) {
             testutil::write_file(os::join(f.data, engine::kept_root_name), "in the way");
         },
         DBIERR_NOTSUPPORTED, "pdxkeep-kept"},
        {"a folder named like a member",
         [](Fixture &f) { os::make_dir(os::join(f.data, "Orders.VAL")); }, DBIERR_NOTSUPPORTED,
         "Orders.VAL"},
    };
    for (const Case &c : cases) {
        for (bool dry_run : {false, true}) {
            SCOPED_TRACE(c.what);
            SCOPED_TRACE(dry_run ? "dry run" : "restore");
            Fixture f;
            c.setup(f);
            const Tree data = tree_of(f.data), backup = tree_of(f.backup);
            std::vector<Item> items;
            EXPECT_EQ(restore(f, &items, dry_run), c.want) << f.last_error();
            EXPECT_NE(f.last_error().find(c.says), std::string::npos) << f.last_error();
            EXPECT_TRUE(items.empty());
            EXPECT_EQ(tree_of(f.data), data);
            EXPECT_EQ(tree_of(f.backup), backup);
        }
    }
    /* Arguments. */
    Fixture f;
    std::vector<Item> items;
    EXPECT_EQ(restore(f, &items, false, "orders.px"), DBIERR_INVALIDPARAM);
    EXPECT_EQ(restore(f, &items, false, "../orders.db"), DBIERR_INVALIDPARAM);
    EXPECT_EQ(DbiRestoreTable(f.db, "orders", nullptr, 0, nullptr, 0, nullptr, nullptr),
              DBIERR_INVALIDPARAM);
    EXPECT_EQ(DbiRestoreTable(f.db, "orders", f.data.c_str(), 0, nullptr, 0, nullptr, nullptr),
              DBIERR_SAMETABLE);
    EXPECT_EQ(DbiRestoreTable(0, "orders", f.backup.c_str(), 0, nullptr, 0, nullptr, nullptr),
              DBIERR_INVALIDHANDLE);
}

/* The backup's record of the table's files (as its manifest gives it):
 * each member of the backup folder with its size and digest. */
std::vector<RESTOREMemberDesc> record_of(const Fixture &f)
{
    std::vector<RESTOREMemberDesc> out;
    for (const std::string &path : {f.then.db, f.then.px, f.then.mb}) {
        RESTOREMemberDesc m{};
        os::File file;
        std::string digest;
        uint64_t size = 0;
        EXPECT_TRUE(file.open(path, os::Mode::read, os::Share::share_all));
        EXPECT_TRUE(paradox::file_digest(file, &digest, &size));
        std::snprintf(m.szMember, sizeof m.szMember, "%s", os::file_part(path).c_str());
        std::snprintf(m.szDigest, sizeof m.szDigest, "%s", digest.c_str());
        m.iSizeLow = uint32_t(size);
        m.iSizeHigh = uint32_t(size >> 32);
        out.push_back(m);
    }
    return out;
}

DBIResult restore_recorded(Fixture &f, const std::vector<RESTOREMemberDesc> &record, bool dry_run,
                           std::vector<Item> *items)
{
    items->clear();
    return DbiRestoreTable(f.db, "Orders", f.backup.c_str(), uint32_t(record.size()),
                           record.data(), dry_run ? DBI_TRUE16 : DBI_FALSE16, collect, items);
}

/* With the backup's record, the family must be the files recorded, of
 * their sizes (a dry run too) and digests (the restore, over the very
 * bytes it puts in place): a missing, an extra and a changed file are
 * each named, and the table is left as it was.  A byte rewritten in
 * place after the record was taken (as between a caller's look and the
 * restore) is caught as the bytes are read for their temporary. */
TEST(RestoreTable, TheBackupMustBeTheFilesItsRecordNames)
{
    using Change = std::function<void(Fixture &, std::vector<RESTOREMemberDesc> &)>;
    struct Case {
        const char *what;
        Change change;
        const char *says;       /* "": restored */
        bool dry_run_sees;
    };
    const std::vector<Case> cases = {
        {"the record as the files are", [](Fixture &, std::vector<RESTOREMemberDesc> &) {}, "",
         false},
        {"a name spelled in another case",
         [](Fixture &, std::vector<RESTOREMemberDesc> &r) {
             std::snprintf(r[1].szMember, sizeof r[1].szMember, "orders.px");
         },
         "", false},
        {"a recorded member missing",
         [](Fixture &f, std::vector<RESTOREMemberDesc> &) { os::remove_file(f.then.mb); },
         "ORDERS.MB: missing", true},
        {"a member not recorded",
         [](Fixture &, std::vector<RESTOREMemberDesc> &r) { r.pop_back(); },
         "ORDERS.MB: not recorded", true},
        {"an extra member",
         [](Fixture &f, std::vector<RESTOREMemberDesc> &) {
             testutil::write_file(os::join(f.backup, "ORDERS.VAL"), "later");
         },
         "ORDERS.VAL: not recorded", true},
        {"another size",
         [](Fixture &f, std::vector<RESTOREMemberDesc> &) {
             testutil::write_file(f.then.px, testutil::read_file(f.then.px) + "x");
         },
         "ORDERS.PX: ", true},
        {"a byte rewritten in place",
         [](Fixture &f, std::vector<RESTOREMemberDesc> &) {
             std::string mb = testutil::read_file(f.then.mb);
             mb[mb.size() - 1] ^= 1;
             testutil::write_file(f.then.mb, mb);
         },
         "its bytes are not those recorded", false},
    };
    for (const Case &c : cases) {
        for (bool dry_run : {true, false}) {
            SCOPED_TRACE(c.what);
            SCOPED_TRACE(dry_run ? "dry run" : "restore");
            Fixture f;
            std::vector<RESTOREMemberDesc> record = record_of(f);
            c.change(f, record);
            const Tree data = table_files(f.data), backup = tree_of(f.backup);
            const bool refused = *c.says && (!dry_run || c.dry_run_sees);
            std::vector<Item> items;
            DBIResult r = restore_recorded(f, record, dry_run, &items);
            EXPECT_EQ(tree_of(f.backup), backup);
            if (!refused) {
                EXPECT_EQ(r, DBIERR_NONE) << f.last_error();
                if (!dry_run) {
                    EXPECT_EQ(table_files(f.data), f.restored());
                }
                continue;
            }
            EXPECT_EQ(r, DBIERR_CORRUPT) << f.last_error();
            EXPECT_NE(f.last_error().find(c.says), std::string::npos) << f.last_error();
            EXPECT_EQ(table_files(f.data), data);
        }
    }
}

/* A table that another program has open, or whose lock files it holds, is
 * busy and named; nothing changes.  (On POSIX an exclusive open is an
 * advisory lock that the engine's own opens honour, so a holder in this
 * process stands for another program of pdxkeep.) */
TEST(RestoreTable, BusyTableIsRefusedAndNamed)
{
    for (const char *held_name : {"Orders.LCK", "PDOXUSRS.LCK", "Orders.DB", "Orders.Y02",
                                  "ORDERS.MB", "lock"}) {
        SCOPED_TRACE(held_name);
        Fixture f;
        testutil::write_file(os::join(f.data, "Orders.LCK"), "lock");
        testutil::write_file(os::join(f.data, "PDOXUSRS.LCK"), "lock");
        const Tree data = tree_of(f.data), backup = tree_of(f.backup);
        std::string path = std::string(held_name) == "lock"
                               ? os::join(f.data, engine::folder_lock_name)
                           : std::string(held_name) == "ORDERS.MB"
                               ? f.then.mb
                               : os::join(f.data, held_name);
        os::File held;
        os::FamilyLock replacing;
        if (std::string(held_name) == "lock") /* another pack or copy of it at work */
            ASSERT_TRUE(engine::take_family_lock(&replacing, f.data, "Orders"));
        else
            ASSERT_TRUE(held.open(path, os::Mode::read, os::Share::exclusive));
        std::vector<Item> items;
        EXPECT_EQ(restore(f, &items), DBIERR_LOCKED) << f.last_error();
        EXPECT_NE(f.last_error().find(std::string(held_name) == "lock" ? ".pdxkeep-lock is held"
                                                                        : held_name),
                  std::string::npos)
            << f.last_error();
        held.close();
        replacing.release();
        EXPECT_EQ(tree_of(f.data), data);
        EXPECT_EQ(tree_of(f.backup), backup);
    }
}

#ifndef _WIN32
/* A member that is a symbolic link, on either side, is refused: a rename
 * would put a plain file in place of the table's link, and a backup's link
 * could name any file at all. */
TEST(RestoreTable, SymbolicLinksAreRefused)
{
    for (bool in_backup : {false, true}) {
        SCOPED_TRACE(in_backup ? "in the backup" : "in the table's folder");
        Fixture f;
        const std::string dir = in_backup ? f.backup : f.data;
        const std::string member = os::join(dir, in_backup ? "ORDERS.PX" : "Orders.PX");
        ASSERT_EQ(::rename(member.c_str(), (member + ".real").c_str()), 0);
        ASSERT_EQ(::symlink((member + ".real").c_str(), member.c_str()), 0);
        const Tree data = tree_of(f.data), backup = tree_of(f.backup);
        std::vector<Item> items;
        EXPECT_EQ(restore(f, &items), DBIERR_NOTSUPPORTED) << f.last_error();
        EXPECT_NE(f.last_error().find("symbolic link"), std::string::npos) << f.last_error();
        EXPECT_EQ(tree_of(f.data), data);
        EXPECT_EQ(tree_of(f.backup), backup);
    }
    /* Nor is a kept root that is a link followed. */
    Fixture f;
    TempDir elsewhere;
    ASSERT_EQ(::symlink(elsewhere.path.c_str(), os::join(f.data, engine::kept_root_name).c_str()),
              0);
    std::vector<Item> items;
    EXPECT_EQ(restore(f, &items), DBIERR_NOTSUPPORTED) << f.last_error();
    EXPECT_TRUE(testutil::names_in(elsewhere.path).empty());
}
#endif

/* The kept folder takes the next free name when its name is taken (two
 * restores of a table in one second). */
TEST(KeptFolder, TakesTheNextFreeNameAndNeverOneThatIsTaken)
{
    TempDir d;
    std::string first, second, would;
    for (int tries = 0; tries < 5; tries++) {
        testutil::remove_tree(d.file(engine::kept_root_name));
        const std::string stamp = engine::kept_stamp();
        ASSERT_TRUE(engine::kept_folder(d.path, "before-restore", "T", true, &first));
        ASSERT_TRUE(engine::kept_folder(d.path, "before-restore", "T", false, &would));
        ASSERT_TRUE(engine::kept_folder(d.path, "before-restore", "T", true, &second));
        if (engine::kept_stamp() == stamp)
            break; /* all in one second, as the test needs */
    }
    const std::string root = d.file(engine::kept_root_name);
    EXPECT_EQ(os::dir_part(first), os::dir_part(os::join(root, "x")));
    EXPECT_EQ(os::file_part(second), os::file_part(first).substr(0, 17) + "-2 before-restore T");
    EXPECT_EQ(would, second);
    EXPECT_TRUE(os::is_dir(first));
    EXPECT_TRUE(os::is_dir(second));
    std::string none;
    EXPECT_EQ(engine::kept_folder(d.path, "set-aside", "T", true, &none, root.size() + 5).err,
              os::Err::path_too_long);
}

/* ---- faults ------------------------------------------------------------- */

/* The fixture restored once, and the states a restore may leave: the
 * folder as it was (start: every file and folder; original: the table
 * files), and as the restore left it. */
struct Faults : Fixture {
    Tree start, original, old, backup_files, restored;
    Faults() : Fixture(4)
    {
        start = tree_of(data);
        original = table_files(data);
        old = old_family();
        backup_files = tree_of(backup);
        EXPECT_EQ(engine::restore_table(data, "Orders", backup, false).result, DBIERR_NONE);
        restored = table_files(data);
    }
    engine::RestoreReport again() { return engine::restore_table(data, "Orders", backup, false); }
    /* The folder after a restore that failed or died: recovered (as the
     * next open of the folder does), then the old table, or the restored
     * one with the old one whole in a kept folder.  Whether it was
     * restored; a failure of the test when it is neither; the backup
     * untouched either way. */
    bool old_or_restored()
    {
        EXPECT_TRUE(recovered(data));
        EXPECT_EQ(tree_of(backup), backup_files);
        const Tree now = table_files(data);
        const bool is_old = now == original, is_restored = now == restored;
        EXPECT_TRUE(is_old || is_restored);
        if (!(is_old || is_restored))
            for (const auto &[name, bytes] : now)
                ADD_FAILURE() << name
                              << (restored.count(name) && restored.at(name) == bytes ? " as restored"
                                  : original.count(name) && original.at(name) == bytes
                                      ? " as it was"
                                      : " differs");
        if (is_restored) {
            std::vector<std::string> kept = kept_folders(data);
            EXPECT_EQ(kept.size(), 1u);
            if (!kept.empty()) {
                EXPECT_TRUE(tree_of(kept[0]) == old) << "the kept copy is not whole";
            }
            EXPECT_TRUE(verifies(os::join(data, "Orders.DB")));
        }
        return is_restored;
    }
};

/* The N-th disk operation fails, for every N until the restore gets
 * through. */
TEST(RestoreTable, EveryInjectedFailureLeavesTheOldTableOrTheRestoredOne)
{
    Faults f;
    for (os::Fault kind : {os::Fault::io_error, os::Fault::disk_full}) {
        unsigned outcomes[2] = {0, 0};
        for (uint64_t n = 1;; n++) {
            SCOPED_TRACE(n);
            put_tree(f.data, f.start);
            os::inject_fault(n, kind);
            engine::RestoreReport r = f.again();
            const bool reached = os::fault_counter() >= n;
            os::inject_fault(0, os::Fault::none);
            const bool is_restored = f.old_or_restored();
            ASSERT_FALSE(HasFailure()) << r.text;
            if (r.result == DBIERR_NONE)
                ASSERT_TRUE(is_restored);
            else if (is_restored)
                EXPECT_TRUE(r.left_to_recovery || r.in_place) << r.text;
            else
                EXPECT_EQ(r.result, kind == os::Fault::disk_full ? DBIERR_DISKFULL : DBIERR_IO)
                    << r.text;
            /* A kept folder made is named to the caller, even on a failure. */
            if (!kept_folders(f.data).empty()) {
                EXPECT_EQ(r.kept, kept_folders(f.data)[0]);
            }
            outcomes[is_restored]++;
            if (!reached)
                break;
            ASSERT_LT(n, 100000u);
        }
        EXPECT_GT(outcomes[0], 10u);
        EXPECT_GT(outcomes[1], 1u) << "some faults come after the journal";
    }
}

/* A write that reports success but changed a byte or wrote nothing, in a
 * kept copy or a temporary, for every write to it in turn: the read-back
 * finds it, and the table is left as it was. */
TEST(RestoreTable, ReadBackCatchesSilentlyBadWrites)
{
    Faults f;
    const std::string kept = std::string(" ") + engine::kept_before_restore + " Orders";
    for (os::Fault kind : {os::Fault::corrupt_write, os::Fault::lost_write})
        for (const std::string &target :
             {os::join(kept, "Orders.DB"), os::join(kept, "Orders.X02"),
              std::string("Orders.DB.pdxkeep-new"), std::string("Orders.MB.pdxkeep-new")}) {
            SCOPED_TRACE(target);
            unsigned caught = 0;
            for (uint64_t n = 1;; n++) {
                SCOPED_TRACE(n);
                put_tree(f.data, f.start);
                os::inject_fault_on(target, n, kind);
                engine::RestoreReport r = f.again();
                const bool reached = os::fault_counter() >= n;
                os::inject_fault(0, os::Fault::none);
                if (r.result != DBIERR_NONE) {
                    EXPECT_EQ(r.result, DBIERR_IO) << r.text;
                    EXPECT_NE(r.text.find("read back"), std::string::npos) << r.text;
                    EXPECT_FALSE(f.old_or_restored());
                    caught++;
                } else {
                    EXPECT_TRUE(f.old_or_restored());
                }
                ASSERT_FALSE(HasFailure()) << r.text;
                if (!reached)
                    break;
                ASSERT_LT(n, 1000u);
            }
            EXPECT_GT(caught, 0u);
        }
}

#ifndef _WIN32
/* The process ends at the N-th disk operation, as in a crash. */
TEST(RestoreTable, KilledAtEveryStepLeavesTheOldTableOrTheRestoredOne)
{
    Faults f;
    unsigned outcomes[2] = {0, 0};
    for (uint64_t n = 1;; n++) {
        SCOPED_TRACE(n);
        put_tree(f.data, f.start);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            os::inject_fault(n, os::Fault::kill);
            _exit(f.again().result == DBIERR_NONE ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        const bool is_restored = f.old_or_restored();
        ASSERT_FALSE(HasFailure());
        outcomes[is_restored]++;
        if (WEXITSTATUS(status) != 86) {
            ASSERT_EQ(WEXITSTATUS(status), 0);
            ASSERT_TRUE(is_restored);
            break;
        }
        ASSERT_LT(n, 100000u);
    }
    EXPECT_GT(outcomes[0], 10u);
    EXPECT_GT(outcomes[1], 1u) << "some kills come after the journal";
}
#endif

#ifdef _WIN32
/* A member that another process holds open without sharing (as the older
 * engine holds a table's files) is busy: the restore is refused, names
 * it, and changes nothing. */
TEST(RestoreTable, AMemberHeldByAnotherProcessIsRefused)
{
    Fixture f;
    const Tree data = tree_of(f.data), backup = tree_of(f.backup);
    const std::string member = os::join(f.data, "Orders.X02");
    const std::string ready = f.file("held"), release = f.file("release");
    const std::string holder = os::executable_dir() + "hold_file.exe";
    intptr_t child = _spawnl(_P_NOWAIT, holder.c_str(), "hold_file.exe",
                             ("\"" + member + "\"").c_str(), ("\"" + ready + "\"").c_str(),
                             ("\"" + release + "\"").c_str(), nullptr);
    ASSERT_NE(child, -1) << holder;
    for (int i = 0; i < 600 && !os::exists(ready); i++)
        Sleep(50);
    ASSERT_TRUE(os::exists(ready)) << "the holder did not start";
    std::vector<Item> items;
    DBIResult r = restore(f, &items);
    std::vector<Item> dry;
    DBIResult dr = restore(f, &dry, true);
    testutil::write_file(release, "");
    int code = -1;
    _cwait(&code, child, 0);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(r, DBIERR_LOCKED) << f.last_error();
    EXPECT_EQ(dr, DBIERR_LOCKED);
    EXPECT_NE(f.last_error().find("Orders.X02: in use by another program"), std::string::npos)
        << f.last_error();
    EXPECT_EQ(tree_of(f.data), data);
    EXPECT_EQ(tree_of(f.backup), backup);
    /* Once it is let go, the restore goes through. */
    EXPECT_EQ(restore(f, &items), DBIERR_NONE) << f.last_error();
}
#endif

/* ---- a journal set aside ------------------------------------------------ */

/* A swap that stopped after its journal, whose journal then went bad:
 * Orders.DB replaced already, Orders.PX not yet. */
struct Stuck : testutil::DbSession {
    Written w;
    std::string journal;
    Stuck()
    {
        w = write_table(data, orders("Orders", 5, false, false));
        testutil::write_file(os::join(data, "Orders.PX.pdxkeep-new"), "new px");
        testutil::write_file(os::join(data, "Orders.pdxkeep-journal.tmp"), "tmp journal");
        std::vector<uint8_t> j = engine::encode_journal(
            "Orders", {{engine::JournalStep::rename_new, "Orders.PX"},
                       {engine::JournalStep::rename_new, "Orders.DB"}});
        j[20] ^= 1;
        journal = std::string(j.begin(), j.end());
        testutil::write_file(os::join(data, "Orders.pdxkeep-journal"), journal);
        /* Not the table's: another table's leftover, a file like ours. */
        write_table(data, orders("Other", 2, false, false));
        testutil::write_file(os::join(data, "Other.DB.pdxkeep-new"), "other's");
        testutil::write_file(os::join(data, "notes.txt.pdxkeep-new"), "nobody's");
    }
    DBIResult set_aside(std::string *kept, BOOL16 *done)
    {
        char buf[1024];
        /* The table named in another case: the kept folder is named as the
         * folder spells it. */
        const std::string path = os::join(data, "ORDERS.db");
        DBIResult r = DbiSetAsideJournal(path.c_str(), buf, sizeof buf, done);
        *kept = buf;
        return r;
    }
};

TEST(SetAside, MovesTheJournalAndTheTemporariesAndTheTableIsUsedAsItStands)
{
    Stuck s;
    BOOL16 done = 0;
    /* Recovery cannot finish it, and says what it found. */
    EXPECT_EQ(DbiRecoverTable(s.w.db.c_str(), &done), DBIERR_CORRUPT);
    for (const char *says : {"Orders.pdxkeep-journal", "check sum", "Orders.PX.pdxkeep-new",
                             "Orders.pdxkeep-journal.tmp"})
        EXPECT_NE(s.last_error().find(says), std::string::npos) << says << ": " << s.last_error();
    const std::string px = testutil::read_file(s.w.px);

    std::string kept;
    ASSERT_EQ(s.set_aside(&kept, &done), DBIERR_NONE) << s.last_error();
    EXPECT_TRUE(done);
    ASSERT_EQ(kept_folders(s.data).size(), 1u);
    EXPECT_EQ(os::file_part(kept_folders(s.data)[0]), os::file_part(kept));
    EXPECT_EQ(os::file_part(kept).substr(17), " set-aside Orders");
    EXPECT_EQ(tree_of(kept), (Tree{{"Orders.PX.pdxkeep-new", "new px"},
                                   {"Orders.pdxkeep-journal", s.journal},
                                   {"Orders.pdxkeep-journal.tmp", "tmp journal"}}));
    /* Only the table's own files went; the table is used as it stands. */
    EXPECT_EQ(testutil::names_in(s.data),
              (std::vector<std::string>{"Orders.DB", "Orders.PX", "Other.DB", "Other.DB.pdxkeep-new",
                                        "Other.PX", "notes.txt.pdxkeep-new", "pdxkeep-kept"}));
    EXPECT_EQ(testutil::read_file(s.w.px), px);
    EXPECT_EQ(DbiRecoverTable(s.w.db.c_str(), &done), DBIERR_NONE) << s.last_error();
    EXPECT_FALSE(done);
    EXPECT_TRUE(verifies(s.w.db));

    /* Nothing left to set aside. */
    ASSERT_EQ(s.set_aside(&kept, &done), DBIERR_NONE) << s.last_error();
    EXPECT_FALSE(done);
    EXPECT_EQ(kept_folders(s.data).size(), 1u);
}

#ifndef _WIN32
/* Killed at every step of a set-aside: no temporary is lost.  Each is
 * beside the table still (and then so is the journal, which keeps the
 * table blocked, so that no recovery takes them for leftovers), or in the
 * kept folder, byte for byte. */
TEST(SetAside, KilledAtEveryStepLosesNoTemporary)
{
    Stuck s;
    const Tree start = tree_of(s.data);
    const std::vector<std::string> ours = {"Orders.PX.pdxkeep-new", "Orders.pdxkeep-journal.tmp",
                                           "Orders.pdxkeep-journal"};
    for (uint64_t n = 1;; n++) {
        SCOPED_TRACE(n);
        put_tree(s.data, start);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            os::inject_fault(n, os::Fault::kill);
            _exit(engine::set_aside_journal(s.data, "Orders").result == DBIERR_NONE ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        engine::recover_folder_families(s.data); /* the next open of the folder */
        Tree kept;
        for (const std::string &k : kept_folders(s.data))
            for (const auto &[name, bytes] : tree_of(k))
                kept[name] = bytes;
        const bool blocked = os::exists(os::join(s.data, "Orders.pdxkeep-journal"));
        for (const std::string &name : ours) {
            const std::string beside = testutil::read_file(os::join(s.data, name));
            const std::string &want = start.at(name);
            EXPECT_TRUE((blocked && beside == want) || (kept.count(name) && kept.at(name) == want))
                << name << (blocked ? " (the table still blocked)" : "");
        }
        ASSERT_FALSE(HasFailure());
        if (WEXITSTATUS(status) != 86) {
            ASSERT_EQ(WEXITSTATUS(status), 0);
            ASSERT_FALSE(blocked);
            break;
        }
        ASSERT_LT(n, 1000u);
    }
}
#endif

TEST(SetAside, RefusesWhatItMustNotMove)
{
    struct Case {
        const char *what;
        std::function<void(Stuck &)> setup;
        DBIResult want;
    };
    std::vector<Case> cases = {
        {"a journal that recovery can carry out",
         [](Stuck &s) {
             std::vector<uint8_t> j = engine::encode_journal(
                 "Orders", {{engine::JournalStep::rename_new, "Orders.PX"}});
             testutil::write_file(os::join(s.data, "Orders.pdxkeep-journal"),
                                  std::string(j.begin(), j.end()));
         },
         DBIERR_NOTSUPPORTED},
        {"a folder named like a temporary",
         [](Stuck &s) { os::make_dir(os::join(s.data, "Orders.MB.pdxkeep-new")); },
         DBIERR_NOTSUPPORTED},
#ifndef _WIN32
        {"a link named like a temporary",
         [](Stuck &s) {
             ASSERT_EQ(::symlink(os::join(s.data, "notes.txt.pdxkeep-new").c_str(),
                                 os::join(s.data, "Orders.MB.pdxkeep-new").c_str()),
                       0);
         },
         DBIERR_NOTSUPPORTED},
#endif
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Stuck s;
        c.setup(s);
        const Tree before = tree_of(s.data);
        std::string kept;
        BOOL16 done = 0;
        EXPECT_EQ(s.set_aside(&kept, &done), c.want) << s.last_error();
        EXPECT_FALSE(done);
        EXPECT_EQ(tree_of(s.data), before);
    }
    /* While its lock is held (its owner at work), nothing is moved. */
    Stuck s;
    const Tree before = tree_of(s.data);
    {
        os::FamilyLock owner;
        ASSERT_TRUE(engine::take_family_lock(&owner, s.data, "Orders"));
        std::string kept;
        BOOL16 done = 0;
        EXPECT_EQ(s.set_aside(&kept, &done), DBIERR_LOCKED) << s.last_error();
        /* A kept folder's name that does not fit the caller's buffer:
         * refused before anything is moved. */
    }
    char tiny[8];
    EXPECT_EQ(DbiSetAsideJournal(s.w.db.c_str(), tiny, sizeof tiny, nullptr), DBIERR_PATHTOOLONG);
    EXPECT_EQ(tree_of(s.data), before);
}

} // namespace
