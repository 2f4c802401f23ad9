#include "engine/copy.h"
#include "engine/replace.h"
#include "helpers.h"
#include "os/fault_injection.h"
#include "paradox/digest.h"

#include <atomic>
#include <cstring>
#include <map>
#include <thread>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#endif

using namespace testutil;

namespace {

using Contents = std::map<std::string, std::string>; /* file name -> bytes */

Contents contents_of(const std::string &dir)
{
    Contents c;
    for (const std::string &n : names_in(dir))
        c[n] = read_file(os::join(dir, n));
    return c;
}

/* Names, sizes and a hash of the bytes: what a failed check prints. */
std::string summary(const Contents &c)
{
    std::string s;
    for (const auto &[n, bytes] : c) {
        uint64_t h = 1469598103934665603ull;
        for (unsigned char b : bytes)
            h = (h ^ b) * 1099511628211ull;
        s += n + ":" + std::to_string(bytes.size()) + ":" + std::to_string(h % 100000) + " ";
    }
    return s;
}

std::string names_of(const Contents &c)
{
    std::string s;
    for (const auto &[n, _] : c)
        s += n + " ";
    return s;
}

DBIResult copy(hDBIDb db, const char *src, const std::string &dest, bool overwrite = true)
{
    return DbiCopyTable(db, overwrite ? DBI_TRUE16 : DBI_FALSE16, src, nullptr, dest.c_str());
}

struct CopySession : DbSession {
    std::string out;
    CopySession() { out = sub("out"); }
};

TEST(CopyTable, WholeFamilyUnderTheDestinationName)
{
    CopySession s;
    write_table(s.data, "Cust", {"DB", "PX", "mb", "VAL", "X02", "Y02", "xg0", "YG0", "TV",
                                 "FAM", "F", "R1", "SET"});
    /* Not members: lock files, other extensions, a table whose name
     * begins alike. */
    for (const char *n : {"Cust.LCK", "PARADOX.LCK", "PDOXUSRS.LCK", "Cust.txt", "Cust.X1",
                          "Cust.DBF", "Customer.DB", "Cust.DB.bak"})
        write_file(os::join(s.data, n), "not a member");
    ASSERT_EQ(copy(s.db, "cust.db", os::join(s.out, "backup.db")), DBIERR_NONE) << s.last_error();
    Contents want;
    for (const char *ext : {"DB", "PX", "mb", "VAL", "X02", "Y02", "xg0", "YG0", "TV", "FAM",
                            "F", "R1", "SET"})
        want[std::string("backup.") + ext] = read_file(os::join(s.data, std::string("Cust.") + ext));
    EXPECT_EQ(summary(contents_of(s.out)), summary(want));
}

TEST(CopyTable, OverwriteReplacesAndRemovesStaleMembers)
{
    CopySession s;
    write_table(s.data, "t", {"DB", "PX"}, 'n');
    write_table(s.out, "t", {"db", "px", "X05", "VAL"}, 'o');   /* an older copy */
    write_table(s.out, "other", {"DB", "PX"}, 'u');             /* unrelated */
    Contents other = {{"other.DB", read_file(os::join(s.out, "other.DB"))},
                      {"other.PX", read_file(os::join(s.out, "other.PX"))}};
    ASSERT_EQ(copy(s.db, "t.db", os::join(s.out, "t.db")), DBIERR_NONE) << s.last_error();
    /* A member keeps the older copy's spelling where it differs only in
     * case: so the rename replaces it on every file system. */
    Contents want = other;
    want["t.db"] = read_file(os::join(s.data, "t.DB"));
    want["t.px"] = read_file(os::join(s.data, "t.PX"));
    EXPECT_EQ(summary(contents_of(s.out)), summary(want));

    /* Without overwrite an existing destination is an error and stays. */
    write_table(s.data, "t", {"DB", "PX"}, 'z');
    EXPECT_EQ(copy(s.db, "t.db", os::join(s.out, "t.db"), false), DBIERR_TABLEEXISTS);
    EXPECT_EQ(summary(contents_of(s.out)), summary(want));
    /* A stray member without its .DB counts as existing too. */
    write_file(os::join(s.out, "u.PX"), "stray");
    EXPECT_EQ(copy(s.db, "t.db", os::join(s.out, "U.DB"), false), DBIERR_TABLEEXISTS);
    os::remove_file(os::join(s.out, "u.PX"));
    EXPECT_EQ(copy(s.db, "t.db", os::join(s.out, "u.db"), false), DBIERR_NONE);
    EXPECT_EQ(read_file(os::join(s.out, "u.DB")), read_file(os::join(s.data, "t.DB")));
}

/* A pack that died after its journal left old and new members side by
 * side: the copy finishes that swap first and takes the new family, and
 * none of the pack's temporaries. */
TEST(CopyTable, FinishesAnInterruptedPackOfTheSourceFirst)
{
    CopySession s;
    write_table(s.data, "T", {"DB", "X02", "MB"}, 'o');
    write_file(os::join(s.data, "T.DB.pdxkeep-new"), "new db");
    write_file(os::join(s.data, "T.X02.pdxkeep-new"), "new x");
    std::vector<uint8_t> j = engine::encode_journal(
        "T", {{engine::JournalStep::rename_new, "T.X02"}, {engine::JournalStep::rename_new, "T.DB"}});
    write_file(os::join(s.data, "T.pdxkeep-journal"), std::string(j.begin(), j.end()));
    ASSERT_EQ(copy(s.db, "T.db", os::join(s.out, "T.db")), DBIERR_NONE) << s.last_error();
    const Contents got = contents_of(s.out);
    EXPECT_EQ(names_of(got), "T.DB T.MB T.X02 ");
    EXPECT_EQ(got.at("T.DB"), "new db");
    EXPECT_EQ(got.at("T.X02"), "new x");
    EXPECT_EQ(names_in(s.data), (std::vector<std::string>{"T.DB", "T.MB", "T.X02"}));
}

TEST(CopyTable, Errors)
{
    CopySession s;
    write_table(s.data, "t", {"DB", "PX"});
    write_file(os::join(s.data, "orphan.PX"), "x");
    struct Case {
        const char *what, *src;
        std::string dest;
        DBIResult want;
    } cases[] = {
        {"no such table", "none.db", os::join(s.out, "x.db"), DBIERR_NOSUCHTABLE},
        {"members but no .DB", "orphan", os::join(s.out, "x.db"), DBIERR_NOSUCHTABLE},
        {"source with a folder", "../t.db", os::join(s.out, "x.db"), DBIERR_INVALIDPARAM},
        {"source of another kind", "t.px", os::join(s.out, "x.db"), DBIERR_INVALIDPARAM},
        {"empty source", "", os::join(s.out, "x.db"), DBIERR_INVALIDPARAM},
        {"missing destination folder", "t.db", os::join(s.file("nowhere"), "x.db"),
         DBIERR_DIRNOTFOUND},
        {"destination without a name", "t.db", s.out + os::preferred_separator(),
         DBIERR_INVALIDPARAM},
        {"destination of another kind", "t.db", os::join(s.out, "x.txt"), DBIERR_INVALIDPARAM},
        {"onto itself", "t.db", os::join(s.data, "T.db"), DBIERR_SAMETABLE},
    };
    for (const Case &c : cases)
        EXPECT_EQ(copy(s.db, c.src, c.dest), c.want) << c.what;
    EXPECT_EQ(DbiCopyTable(s.db, DBI_TRUE16, nullptr, nullptr, "x.db"), DBIERR_INVALIDPARAM);
    EXPECT_EQ(DbiCopyTable(s.db, DBI_TRUE16, "t", nullptr, nullptr), DBIERR_INVALIDPARAM);
    EXPECT_EQ(DbiCopyTable(s.db, DBI_TRUE16, "t", "DBASE", os::join(s.out, "x.db").c_str()),
              DBIERR_NOTSUPPORTED);
    EXPECT_TRUE(names_in(s.out).empty());
    EXPECT_EQ(read_file(os::join(s.data, "t.DB")).size(), 0x800u + 2048u);
}

#ifndef _WIN32
/* A member that cannot be read (here a link to nothing) fails the copy;
 * it must never be left out of the backup without a word. */
TEST(CopyTable, MemberThatCannotBeReadFailsTheCopy)
{
    CopySession s;
    write_table(s.data, "t", {"DB"});
    ASSERT_EQ(symlink(os::join(s.data, "gone.PX").c_str(), os::join(s.data, "t.PX").c_str()), 0);
    EXPECT_NE(copy(s.db, "t.db", os::join(s.out, "t.db")), DBIERR_NONE);
    EXPECT_TRUE(names_in(s.out).empty());
}
#endif

/* The destination's files that only look like ours, and those of other
 * tables, are not the copy's to touch; a folder where one of its own
 * temporaries would go stops this table only, naming it. */
TEST(CopyTable, TouchesOnlyItsOwnFamilysFiles)
{
    CopySession s;
    write_table(s.data, "t", {"DB", "PX"}, 'n');
    write_table(s.data, "u", {"DB"}, 'u');
    for (const char *n : {"notes.txt.pdxkeep-new", "t.txt.pdxkeep-new", "other.pdxkeep-journal.tmp"})
        write_file(os::join(s.out, n), "not the copy's");
    write_file(os::join(s.out, "v.DB.pdxkeep-new"), "another table's leftover");
    Contents kept = contents_of(s.out);
    ASSERT_EQ(copy(s.db, "t.db", os::join(s.out, "t.db")), DBIERR_NONE) << s.last_error();
    for (const auto &[n, bytes] : kept)
        EXPECT_EQ(read_file(os::join(s.out, n)), bytes) << n;

    ASSERT_TRUE(os::make_dir(os::join(s.out, "u.DB.pdxkeep-new")));
    EXPECT_EQ(copy(s.db, "u.db", os::join(s.out, "u.db")), DBIERR_NOTSUPPORTED);
    EXPECT_NE(s.last_error().find("table u"), std::string::npos) << s.last_error();
    EXPECT_TRUE(os::is_dir(os::join(s.out, "u.DB.pdxkeep-new")));
    EXPECT_FALSE(os::exists(os::join(s.out, "u.DB")));
    EXPECT_EQ(copy(s.db, "t.db", os::join(s.out, "t.db")), DBIERR_NONE) << s.last_error();
}

#ifndef _WIN32
/* A member of the source that is a FIFO is refused at once; a member of
 * the copy keeps the permissions of the older copy's that it replaces. */
TEST(CopyTable, FifoMemberRefusedAndModesKept)
{
    CopySession s;
    write_table(s.data, "t", {"DB", "PX"}, 'n');
    write_table(s.out, "t", {"DB"}, 'o');
    ASSERT_EQ(chmod(os::join(s.out, "t.DB").c_str(), 0600), 0);
    ASSERT_EQ(copy(s.db, "t.db", os::join(s.out, "t.db")), DBIERR_NONE) << s.last_error();
    struct stat sb;
    ASSERT_EQ(stat(os::join(s.out, "t.DB").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 07777, 0600u);

    Contents older = contents_of(s.out);
    os::remove_file(os::join(s.data, "t.PX"));
    ASSERT_EQ(mkfifo(os::join(s.data, "t.PX").c_str(), 0600), 0);
    EXPECT_EQ(copy(s.db, "t.db", os::join(s.out, "t.db")), DBIERR_NOTSUPPORTED);
    EXPECT_NE(s.last_error().find("not a regular file"), std::string::npos) << s.last_error();
    EXPECT_EQ(summary(contents_of(s.out)), summary(older));
}
#endif

/* ---- tables whose names differ only in case ---------------------------- */

/* The copy list as DbiOpenCopyList gives it: destination, member, size
 * and digest of each line. */
std::vector<std::string> copy_list(hDBIDb db)
{
    std::vector<std::string> out;
    hDBICur cur = 0;
    EXPECT_EQ(DbiOpenCopyList(db, &cur), DBIERR_NONE);
    COPYMemberDesc d;
    while (DbiGetNextRecord(cur, dbiNOLOCK, &d, nullptr) == DBIERR_NONE)
        out.push_back(os::file_part(d.szDestName) + " " + d.szMember + " " +
                      std::to_string(uint64_t(d.iSizeHigh) << 32 | d.iSizeLow) + " " + d.szDigest);
    DbiCloseCursor(&cur);
    return out;
}

struct Twins {
    const char *upper, *lower;  /* the two spellings of one name */
};
const Twins latin{"A", "a"}, cyrillic{"\xD0\x9A\xD0\xBB\xD0\xB8\xD0\xB5\xD0\xBD\xD1\x82\xD1\x8B",
                                     "\xD0\xBA\xD0\xBB\xD0\xB8\xD0\xB5\xD0\xBD\xD1\x82\xD1\x8B"};
/* Клиенты, клиенты (UTF-8, as names are on Linux) */

#ifndef _WIN32
/* Where case counts, A.DB/A.PX and a.db/a.PX are two tables: each is
 * copied under its own names, byte for byte, alone and in a group, and
 * again over its own older copy the next time; never one over the other. */
TEST(CopyTable, CaseTwinsEachUnderTheirOwnNames)
{
    for (const Twins &t : {latin, cyrillic})
        for (bool grouped : {false, true}) {
            CopySession s;
            const std::string up = t.upper, low = t.lower;
            write_table(s.data, up, {"DB", "PX", "MB"}, 'U');
            write_table(s.data, low, {"db", "PX"}, 'l');
            Contents want = contents_of(s.data);
            for (int night = 0; night < 2; night++) {
                if (grouped) {
                    ASSERT_EQ(DbiBeginCopyGroup(s.db), DBIERR_NONE);
                }
                /* the table list's order: A before a */
                ASSERT_EQ(copy(s.db, (up + ".db").c_str(), os::join(s.out, up + ".db")),
                          DBIERR_NONE) << s.last_error();
                ASSERT_EQ(copy(s.db, (low + ".db").c_str(), os::join(s.out, low + ".db")),
                          DBIERR_NONE) << s.last_error();
                if (grouped) {
                    ASSERT_EQ(DbiEndCopyGroup(s.db, nullptr, nullptr), DBIERR_NONE) << s.last_error();
                }
                EXPECT_EQ(summary(contents_of(s.out)), summary(want))
                    << (grouped ? "group" : "alone") << ", night " << night;
                /* what the list says is what went in place */
                std::vector<std::string> list = copy_list(s.db);
                ASSERT_EQ(list.size(), grouped ? 5u : 5u * (night + 1)) << list[0];
                EXPECT_EQ(list[list.size() - 5].substr(0, up.size() * 2 + 7), up + ".db " + up + ".DB");
                EXPECT_EQ(list[list.size() - 2].substr(0, low.size() * 2 + 7), low + ".db " + low + ".db");
            }
        }
}
#endif

#ifdef _WIN32
/* Into a folder where case does not count (a Wine folder, where a name is
 * looked up without regard to case, as on Windows) from a source where it
 * does, made from the Linux side by case_twins_wine.sh: the first twin is
 * copied, the second is refused with NAMECLASH naming both and never
 * reported copied, and the first one's copy stays as it was. */
TEST(CopyTable, CaseTwinsIntoAFolderWhereCaseDoesNotCount)
{
    const std::string src = os::get_env("PDXKEEP_TWIN_SOURCE");
    if (src.empty())
        GTEST_SKIP() << "run by case_twins_wine.sh, which makes the source folder";
    if (GetACP() != 1251)
        GTEST_SKIP() << "the ANSI code page is not 1251";
    Session s("[TWINS]\r\nTYPE=STANDARD\r\nPATH=" + src + "\r\n");
    hDBIDb db = 0;
    ASSERT_EQ(DbiOpenDatabase("TWINS", nullptr, dbiREADWRITE, dbiOPENSHARED, nullptr, 0, nullptr,
                              nullptr, &db),
              DBIERR_NONE) << s.last_error();
    std::vector<std::string> tables;
    hDBICur cur = 0;
    ASSERT_EQ(DbiOpenTableList(db, 0, 0, "*.DB", &cur), DBIERR_NONE);
    TBLBaseDesc d;
    while (DbiGetNextRecord(cur, dbiNOLOCK, &d, nullptr) == DBIERR_NONE)
        tables.push_back(d.szName);
    DbiCloseCursor(&cur);
    const std::string upper = "\xCA\xEB\xE8\xE5\xED\xF2\xFB", lower = "\xEA\xEB\xE8\xE5\xED\xF2\xFB";
    ASSERT_EQ(tables, (std::vector<std::string>{"A", "a", upper, lower}));
    for (bool grouped : {false, true}) {
        const std::string out = s.sub(grouped ? "group" : "alone");
        if (grouped) {
            ASSERT_EQ(DbiBeginCopyGroup(db), DBIERR_NONE);
        }
        for (size_t i = 0; i < tables.size(); i += 2) {
            const std::string &first = tables[i], &second = tables[i + 1];
            ASSERT_EQ(copy(db, (first + ".db").c_str(), os::join(out, first + ".db")),
                      DBIERR_NONE) << s.last_error();
            EXPECT_EQ(copy(db, (second + ".db").c_str(), os::join(out, second + ".db")),
                      DBIERR_NAMECLASH) << second;
            const std::string text = s.last_error();
            EXPECT_NE(text.find(second + ".db"), std::string::npos) << text;
            EXPECT_NE(text.find(first + ".DB"), std::string::npos) << text;
        }
        if (grouped) {
            ASSERT_EQ(DbiEndCopyGroup(db, nullptr, nullptr), DBIERR_NONE) << s.last_error();
        }
        Contents want;
        for (const std::string &t : {std::string("A"), upper})
            for (const char *ext : {".DB", ".PX"})
                want[t + ext] = read_file(os::join(src, t + ext));
        EXPECT_EQ(summary(contents_of(out)), summary(want)) << (grouped ? "group" : "alone");
        EXPECT_EQ(read_file(os::join(out, "A.DB")).substr(0, 11), "header of A");
    }
    DbiCloseDatabase(&db);
}
#endif

/* Copies that this run put in place for one destination are never taken
 * for another's older copy, even when the two names differ only in case;
 * the copy of the same destination again replaces its own. */
TEST(CopyTable, NeverReplacesWhatThisRunPutInPlaceForAnotherTable)
{
    CopySession s;
    write_table(s.data, "one", {"DB", "PX"}, '1');
    write_table(s.data, "two", {"DB", "PX"}, '2');
    ASSERT_EQ(copy(s.db, "one.db", os::join(s.out, "X.db")), DBIERR_NONE) << s.last_error();
    Contents first = contents_of(s.out);
    const bool case_counts = os::kind_of(os::join(s.out, "x.DB")) == os::Kind::missing;
    DBIResult r = copy(s.db, "two.db", os::join(s.out, "x.db"));
    if (!case_counts) {
        /* a folder where case does not count: x.db is X.DB */
        EXPECT_EQ(r, DBIERR_NAMECLASH) << s.last_error();
        EXPECT_NE(s.last_error().find("X.DB"), std::string::npos) << s.last_error();
        EXPECT_EQ(summary(contents_of(s.out)), summary(first));
    } else {
        ASSERT_EQ(r, DBIERR_NONE) << s.last_error();
        Contents want = first;
        want["x.DB"] = read_file(os::join(s.data, "two.DB"));
        want["x.PX"] = read_file(os::join(s.data, "two.PX"));
        EXPECT_EQ(summary(contents_of(s.out)), summary(want));
    }
    /* the same destination again: its own older copy, replaced */
    ASSERT_EQ(copy(s.db, "two.db", os::join(s.out, "X.db")), DBIERR_NONE) << s.last_error();
    EXPECT_EQ(read_file(os::join(s.out, "X.DB")), read_file(os::join(s.data, "two.DB")));
}

/* ---- what the copy read, and the list of what went in place ----------- */

/* Each member's digest is of the bytes copied, as xxh128sum would give
 * them of the copy; the list holds the copies put in place since the
 * database opened or its group began, .DB first, and a group's copies
 * only once they are in place. */
TEST(CopyList, MembersSizesAndDigestsOfWhatWentInPlace)
{
    CopySession s;
    write_table(s.data, "t", {"DB", "PX", "MB"}, 't');
    write_table(s.data, "u", {"DB"}, 'u');
    hDBICur cur = 0;
    EXPECT_EQ(DbiOpenCopyList(0, &cur), DBIERR_INVALIDHANDLE);
    EXPECT_EQ(DbiOpenCopyList(s.db, nullptr), DBIERR_INVALIDPARAM);
    EXPECT_TRUE(copy_list(s.db).empty());
    ASSERT_EQ(copy(s.db, "t.db", os::join(s.out, "t.db")), DBIERR_NONE);
    ASSERT_EQ(copy(s.db, "t.db", os::join(s.out, "none.db") + "x"), DBIERR_INVALIDPARAM);
    std::vector<std::string> list = copy_list(s.db);
    ASSERT_EQ(list.size(), 3u);
    for (size_t i = 0; i < list.size(); i++) {
        const std::string member = list[i].substr(5, 4);
        EXPECT_EQ(member, std::vector<std::string>({"t.DB", "t.MB", "t.PX"})[i]);
        os::File f;
        ASSERT_TRUE(f.open(os::join(s.out, member), os::Mode::read, os::Share::share_all));
        std::string digest;
        uint64_t size = 0;
        ASSERT_TRUE(paradox::file_digest(f, &digest, &size));
        EXPECT_EQ(list[i], "t.db " + member + " " + std::to_string(size) + " " + digest);
    }
    ASSERT_EQ(DbiBeginCopyGroup(s.db), DBIERR_NONE);
    EXPECT_TRUE(copy_list(s.db).empty()) << "a group starts the list again";
    ASSERT_EQ(copy(s.db, "u.db", os::join(s.out, "u.db")), DBIERR_NONE);
    EXPECT_TRUE(copy_list(s.db).empty()) << "written, not in place yet";
    ASSERT_EQ(DbiEndCopyGroup(s.db, nullptr, nullptr), DBIERR_NONE);
    list = copy_list(s.db);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].substr(0, 10), "u.db u.DB ");
}

/* ---- failures part-way ------------------------------------------------- */

struct FaultOff {
    ~FaultOff()
    {
        os::inject_fault(0, os::Fault::none);
        os::set_fault_hook(nullptr);
    }
};

/* Temporaries or a journal; a lock file left by a killed copy is held by
 * nobody, harmless, and does not count. */
bool has_leftovers(const std::string &dir)
{
    for (const std::string &n : names_in(dir))
        if (n.find(".pdxkeep-") != std::string::npos &&
            n.find(engine::lock_suffix) == std::string::npos)
            return true;
    return false;
}

Contents without_lock(Contents c)
{
    for (auto it = c.begin(); it != c.end();)
        it = it->first.find(engine::lock_suffix) != std::string::npos ? c.erase(it) : ++it;
    return c;
}

/* Whether a journal in dir (a table's own, or a group's) names table t. */
bool journal_naming(const std::string &dir, const std::string &t)
{
    for (const std::string &n : names_in(dir)) {
        if (n.size() <= std::strlen(engine::journal_suffix) ||
            n.compare(n.size() - std::strlen(engine::journal_suffix), std::string::npos,
                      engine::journal_suffix) != 0)
            continue;
        const std::string bytes = read_file(os::join(dir, n));
        std::vector<engine::JournalFamily> families;
        if (engine::decode_group_journal(std::vector<uint8_t>(bytes.begin(), bytes.end()),
                                         &families))
            for (const engine::JournalFamily &f : families)
                if (f.base == t)
                    return true;
    }
    return false;
}

/* What the next copy to out/t does first. */
bool settled(const std::string &dir, const std::string &base)
{
    engine::FamilyRecovery r = engine::recover_family(dir, base);
    EXPECT_TRUE(r.ok()) << r.text;
    return r.ok();
}

TEST(CopyTable, FailurePartWayLeavesTheOlderCopy)
{
    FaultOff off;
    CopySession s;
    write_table(s.data, "t", {"DB", "PX", "MB", "X02"}, 'n');
    Contents older;
    for (os::Fault kind : {os::Fault::io_error, os::Fault::disk_full}) {
        bool completed = false;
        for (uint64_t n = 1; n < 500 && !completed; n++) {
            testutil::remove_tree(s.out);
            os::make_dir(s.out);
            write_table(s.out, "t", {"DB", "PX", "VAL"}, 'o');
            older = contents_of(s.out);
            os::inject_fault(n, kind);
            DBIResult r = copy(s.db, "t.db", os::join(s.out, "t.db"));
            bool fired = os::fault_counter() >= n;
            os::inject_fault(0, os::Fault::none);
            /* A failure of the folder's flush after the swap is left
             * to the journal, which the next copy there finishes, or
             * (the last one) leaves the new copy in place. */
            const bool to_journal =
                r != DBIERR_NONE &&
                (s.last_error().find("finished from its journal") != std::string::npos ||
                 s.last_error().find("journal is gone") != std::string::npos);
            if (r == DBIERR_NONE || to_journal) {
                /* A failure once the journal was written is finished
                 * by the copy itself, or else by the next copy there. */
                ASSERT_TRUE(settled(s.out, "t"));
                Contents now = without_lock(contents_of(s.out));
                EXPECT_EQ(names_of(now), "t.DB t.MB t.PX t.X02 ") << "n=" << n;
                EXPECT_EQ(now["t.DB"], read_file(os::join(s.data, "t.DB")));
                completed = r == DBIERR_NONE && !fired;
            }
            if (r != DBIERR_NONE) {
                EXPECT_TRUE(r == DBIERR_IO ||
                            (r == DBIERR_DISKFULL && kind == os::Fault::disk_full))
                    << "n=" << n << " " << r << " " << s.last_error();
            }
            if (r != DBIERR_NONE && !to_journal) {
                EXPECT_EQ(summary(without_lock(contents_of(s.out))), summary(older))
                    << "n=" << n << " " << s.last_error();
                EXPECT_FALSE(has_leftovers(s.out)) << "n=" << n;
            }
        }
        EXPECT_TRUE(completed);
    }
}

#ifndef _WIN32
/* The final .DB whose rename is followed by a failing flush of the folder:
 * the hook lowers the open-file limit at that rename, so the rename itself
 * goes through and the folder's fsync cannot open it. */
std::string g_final_db;
struct rlimit g_saved_nofile;
bool g_limited = false;

void starve_after_final_rename(uint64_t, const std::string &path)
{
    if (g_limited || path != g_final_db)
        return;
    getrlimit(RLIMIT_NOFILE, &g_saved_nofile);
    struct rlimit none = g_saved_nofile;
    none.rlim_cur = 0;
    g_limited = setrlimit(RLIMIT_NOFILE, &none) == 0;
}

/* A copy with no older table that fails after its .DB is in place (the
 * flush of the folder, again when it tries once more): its journal is
 * there, the next copy there finishes it, and no .DB is ever left without
 * the rest of its family. */
TEST(CopyTable, FailureAfterTheDbRenameLeavesNoHalfTable)
{
    FaultOff off;
    CopySession s;
    write_table(s.data, "t", {"DB", "PX", "MB"}, 'n');
    g_final_db = os::join(s.out, "t.DB");
    g_limited = false;
    os::set_fault_hook(starve_after_final_rename);
    DBIResult r = copy(s.db, "t.db", os::join(s.out, "t.db"));
    os::set_fault_hook(nullptr);
    if (g_limited)
        setrlimit(RLIMIT_NOFILE, &g_saved_nofile);
    ASSERT_TRUE(g_limited);
    EXPECT_NE(r, DBIERR_NONE);
    EXPECT_NE(s.last_error().find("finished from its journal"), std::string::npos)
        << s.last_error();
    ASSERT_TRUE(settled(s.out, "t"));
    EXPECT_EQ(names_in(s.out), (std::vector<std::string>{"t.DB", "t.MB", "t.PX"}));
    EXPECT_EQ(read_file(os::join(s.out, "t.DB")), read_file(os::join(s.data, "t.DB")));
}

/* A copy that dies at the n-th disk operation, for every n: once the next
 * copy there has settled the destination, it holds the older copy or the
 * new one, whole, and nothing else. */
TEST(CopyTable, CrashAtEveryStepLeavesOldOrNew)
{
    FaultOff off;
    CopySession s;
    write_table(s.data, "t", {"DB", "PX", "MB"}, 'n');
    Contents newer;
    for (const char *ext : {"DB", "PX", "MB"})
        newer[std::string("t.") + ext] = read_file(os::join(s.data, std::string("t.") + ext));
    bool completed = false;
    int saw_old = 0, saw_new = 0;
    for (uint64_t n = 1; n < 500 && !completed; n++) {
        testutil::remove_tree(s.out);
        os::make_dir(s.out);
        write_table(s.out, "t", {"DB", "PX", "VAL"}, 'o');
        Contents older = contents_of(s.out);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            os::inject_fault(n, os::Fault::kill);
            DBIResult r = copy(s.db, "t.db", os::join(s.out, "t.db"));
            _exit(r == DBIERR_NONE ? 0 : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 0) {
            completed = true;
        } else {
            ASSERT_EQ(WEXITSTATUS(status), 86) << "n=" << n;
        }
        ASSERT_TRUE(settled(s.out, "t"));
        Contents now = without_lock(contents_of(s.out)); /* a crash leaves it */
        if (now == older) {
            saw_old++;
        } else {
            EXPECT_EQ(summary(now), summary(newer)) << "n=" << n << ": " << names_of(now);
            saw_new++;
        }
    }
    EXPECT_TRUE(completed);
    EXPECT_GT(saw_old, 3);
    EXPECT_GT(saw_new, 0);
}

/* ---- power cuts (os/fault_injection.h) --------------------------------- */

constexpr os::PowerCut power_cuts[] = {os::PowerCut::lost, os::PowerCut::kept,
                                       os::PowerCut::torn, os::PowerCut::torn_rest};

/* A destination that had no older copy, as a power cut left it (before
 * recovery): a .DB only beside the whole new family.  The .DB goes in
 * last, so this holds wherever the folder's changes reach the disk in
 * their order (`lost` and `kept`; the torn states, which POSIX allows,
 * a file system that orders its changes of names never shows). */
void expect_no_half_table(const Contents &now, const Contents &newer, uint64_t n)
{
    if (!now.count("t.DB"))
        return;
    for (const auto &[name, bytes] : newer)
        EXPECT_TRUE(now.count(name) && now.at(name) == bytes)
            << "n=" << n << ": t.DB beside " << names_of(now);
}

/* The power goes at the n-th disk operation of a copy, for every n and
 * each state the disk may keep: once the next copy there has settled the
 * destination, it holds the older copy (or nothing, where there was none)
 * or the new one, whole; a copy that said it was done is the new one. */
TEST(CopyTable, PowerCutAtEveryStepLeavesOldOrNew)
{
    FaultOff off;
    CopySession s;
    write_table(s.data, "t", {"DB", "PX", "MB"}, 'n');
    Contents newer;
    for (const char *ext : {"DB", "PX", "MB"})
        newer[std::string("t.") + ext] = read_file(os::join(s.data, std::string("t.") + ext));
    for (bool older_copy : {true, false})
        for (os::PowerCut how : power_cuts) {
            SCOPED_TRACE(std::string(older_copy ? "over an older copy" : "no older copy") +
                         ", state " + std::to_string(int(how)));
            bool completed = false;
            int saw_old = 0, saw_new = 0;
            for (uint64_t n = 1; n < 1000 && !completed; n++) {
                testutil::remove_tree(s.out);
                os::make_dir(s.out);
                if (older_copy)
                    write_table(s.out, "t", {"DB", "PX", "VAL"}, 'o');
                const Contents older = contents_of(s.out);
                os::inject_fault(0, os::Fault::none);
                os::inject_power_cut(n, {s.out});
                DBIResult r = copy(s.db, "t.db", os::join(s.out, "t.db"));
                if (!os::power_back(how)) {
                    ASSERT_EQ(r, DBIERR_NONE) << s.last_error();
                    completed = true;
                } else {
                    EXPECT_NE(r, DBIERR_NONE) << "n=" << n << ": done without the disk";
                }
                if (!older_copy && (how == os::PowerCut::lost || how == os::PowerCut::kept))
                    expect_no_half_table(without_lock(contents_of(s.out)), newer, n);
                ASSERT_TRUE(settled(s.out, "t")) << "n=" << n;
                Contents now = without_lock(contents_of(s.out));
                if (now == older && r != DBIERR_NONE) {
                    saw_old++;
                } else {
                    ASSERT_EQ(summary(now), summary(newer)) << "n=" << n << ": " << names_of(now);
                    saw_new++;
                }
            }
            EXPECT_TRUE(completed);
            EXPECT_GT(saw_old, 3);
            EXPECT_GT(saw_new, 1);
        }
}

/* An I/O error at the n-th disk operation of a copy, and the power cut
 * once it has returned: a copy that said it was done is on the disk, new
 * and whole.  A flush that failed is never taken as made good by another
 * that succeeds after it (Linux may have dropped what the failed one
 * covered); the copy is then left to its journal, or failed. */
TEST(CopyTable, FailedFlushIsNeverReportedCopied)
{
    FaultOff off;
    CopySession s;
    write_table(s.data, "t", {"DB", "PX", "MB"}, 'n');
    Contents newer;
    for (const char *ext : {"DB", "PX", "MB"})
        newer[std::string("t.") + ext] = read_file(os::join(s.data, std::string("t.") + ext));
    for (os::PowerCut how : {os::PowerCut::lost, os::PowerCut::kept}) {
        SCOPED_TRACE(int(how));
        bool completed = false;
        for (uint64_t n = 1; n < 1000 && !completed; n++) {
            testutil::remove_tree(s.out);
            os::make_dir(s.out);
            write_table(s.out, "t", {"DB", "PX", "VAL"}, 'o');
            const Contents older = contents_of(s.out);
            os::inject_fault(n, os::Fault::io_error);
            os::inject_power_cut(0, {s.out});
            DBIResult r = copy(s.db, "t.db", os::join(s.out, "t.db"));
            completed = os::fault_counter() < n;
            os::power_cut_now();
            ASSERT_TRUE(os::power_back(how));
            /* Said copied: nothing is left for a recovery to do. */
            if (r == DBIERR_NONE) {
                EXPECT_FALSE(has_leftovers(s.out)) << "n=" << n << ": said copied";
            }
            ASSERT_TRUE(settled(s.out, "t")) << "n=" << n;
            Contents now = without_lock(contents_of(s.out));
            if (r == DBIERR_NONE) {
                ASSERT_EQ(summary(now), summary(newer)) << "n=" << n << ": said copied";
            } else {
                ASSERT_TRUE(now == older || summary(now) == summary(newer))
                    << "n=" << n << ": " << names_of(now);
            }
        }
        EXPECT_TRUE(completed);
    }
}
#endif

/* ---- copy groups -------------------------------------------------------- */

/* Late failures as DbiEndCopyGroup reports them. */
void note_late(const char *dest, DBIResult r, const char *text, void *data)
{
    auto *late = static_cast<std::map<std::string, std::string> *>(data);
    (*late)[os::file_part(dest)] = std::to_string(r) + " " + text;
}

struct GroupCase {
    std::vector<std::string> tables;
    Contents older, newer;
};

/* n tables of four members in data, and older copies of three in out
 * (with a member that the new copies no longer have). */
GroupCase make_group_case(CopySession &s, int n)
{
    GroupCase g;
    for (int i = 0; i < n; i++) {
        std::string t = "g" + std::to_string(i);
        g.tables.push_back(t);
        write_table(s.data, t, {"DB", "PX", "MB", "X02"}, char('n' + i));
        for (const char *ext : {"DB", "PX", "MB", "X02"})
            g.newer[t + "." + ext] = read_file(os::join(s.data, t + "." + ext));
    }
    return g;
}

void reset_out(CopySession &s, GroupCase &g)
{
    testutil::remove_tree(s.out);
    os::make_dir(s.out);
    for (const std::string &t : g.tables)
        write_table(s.out, t, {"DB", "PX", "VAL"}, 'o');
    g.older = contents_of(s.out);
}

/* The files of table t in c, without our own beside them. */
Contents of_table(const Contents &c, const std::string &t)
{
    Contents r;
    for (const auto &[n, bytes] : c)
        if (n.compare(0, t.size() + 1, t + ".") == 0 && n.find(".pdxkeep-") == std::string::npos)
            r[n] = bytes;
    return r;
}

TEST(CopyGroup, CopiesGoInPlaceTogetherAtTheEnd)
{
    CopySession s;
    GroupCase g = make_group_case(s, 3);
    reset_out(s, g);
    EXPECT_EQ(DbiEndCopyGroup(s.db, nullptr, nullptr), DBIERR_INVALIDPARAM);
    ASSERT_EQ(DbiBeginCopyGroup(s.db), DBIERR_NONE);
    EXPECT_EQ(DbiBeginCopyGroup(s.db), DBIERR_INVALIDPARAM);
    for (const std::string &t : g.tables) {
        ASSERT_EQ(copy(s.db, (t + ".db").c_str(), os::join(s.out, t + ".db")), DBIERR_NONE)
            << s.last_error();
        /* written beside the older copies, which are still what counts */
        for (const std::string &u : g.tables)
            EXPECT_EQ(of_table(contents_of(s.out), u), of_table(g.older, u)) << t << " " << u;
    }
    /* The same destination again: the waiting copy goes in place first
     * rather than making the second one busy. */
    ASSERT_EQ(copy(s.db, "g0.db", os::join(s.out, "g0.db")), DBIERR_NONE) << s.last_error();
    std::map<std::string, std::string> late;
    EXPECT_EQ(DbiEndCopyGroup(s.db, note_late, &late), DBIERR_NONE);
    EXPECT_TRUE(late.empty());
    EXPECT_EQ(summary(without_lock(contents_of(s.out))), summary(g.newer));

    /* A group left open is put in place when the database closes. */
    reset_out(s, g);
    ASSERT_EQ(DbiBeginCopyGroup(s.db), DBIERR_NONE);
    for (const std::string &t : g.tables)
        ASSERT_EQ(copy(s.db, (t + ".db").c_str(), os::join(s.out, t + ".db")), DBIERR_NONE);
    EXPECT_EQ(DbiCloseDatabase(&s.db), DBIERR_NONE);
    EXPECT_EQ(summary(without_lock(contents_of(s.out))), summary(g.newer));

    /* And when the session ends with the database still open. */
    ASSERT_EQ(DbiOpenDatabase("DATA", nullptr, dbiREADWRITE, dbiOPENSHARED, nullptr, 0, nullptr,
                              nullptr, &s.db),
              DBIERR_NONE);
    reset_out(s, g);
    ASSERT_EQ(DbiBeginCopyGroup(s.db), DBIERR_NONE);
    for (const std::string &t : g.tables)
        ASSERT_EQ(copy(s.db, (t + ".db").c_str(), os::join(s.out, t + ".db")), DBIERR_NONE);
    EXPECT_EQ(DbiExit(), DBIERR_NONE);
    EXPECT_EQ(summary(without_lock(contents_of(s.out))), summary(g.newer));
    EXPECT_EQ(DbiInitFn(DBIINTFVER, nullptr), DBIERR_NONE); /* for the fixture's DbiExit */
}

/* A group lists the source folder once for its copies and once more
 * before it commits them: a table whose family gained or lost a member in
 * between is copied again, and a table that came after the first listing
 * is found all the same. */
TEST(CopyGroup, SourceFamilyChangedBeforeTheCommitIsCopiedAgain)
{
    CopySession s;
    write_table(s.data, "a", {"DB", "PX"}, 'a');
    write_table(s.data, "b", {"DB", "PX", "X02"}, 'b');
    ASSERT_EQ(DbiBeginCopyGroup(s.db), DBIERR_NONE);
    for (const char *t : {"a", "b"})
        ASSERT_EQ(copy(s.db, (std::string(t) + ".db").c_str(), os::join(s.out, std::string(t) + ".db")),
                  DBIERR_NONE)
            << s.last_error();
    write_file(os::join(s.data, "a.X02"), "X02 of a, made after a was copied");
    ASSERT_TRUE(os::remove_file(os::join(s.data, "b.X02")));
    write_table(s.data, "c", {"DB", "PX"}, 'c');
    ASSERT_EQ(copy(s.db, "c.db", os::join(s.out, "c.db")), DBIERR_NONE) << s.last_error();
    std::map<std::string, std::string> late;
    EXPECT_EQ(DbiEndCopyGroup(s.db, note_late, &late), DBIERR_NONE) << s.last_error();
    EXPECT_TRUE(late.empty()) << late.begin()->second;
    Contents want, source = contents_of(s.data);
    for (const char *t : {"a", "b", "c"})
        want.merge(of_table(source, t));
    EXPECT_EQ(summary(without_lock(contents_of(s.out))), summary(want));
}

/* A copy that finds the disk full while waiting copies still hold the
 * older ones: those go in place first (freeing their older copies), and
 * the copy tries again. */
TEST(CopyGroup, DiskFullPutsTheWaitingCopiesInPlaceFirst)
{
    FaultOff off;
    CopySession s;
    GroupCase g = make_group_case(s, 3);
    reset_out(s, g);
    ASSERT_EQ(DbiBeginCopyGroup(s.db), DBIERR_NONE);
    ASSERT_EQ(copy(s.db, "g0.db", os::join(s.out, "g0.db")), DBIERR_NONE);
    ASSERT_EQ(copy(s.db, "g1.db", os::join(s.out, "g1.db")), DBIERR_NONE);
    /* The second write into g2's new .DB finds the disk full. */
    os::inject_fault_on("g2.DB.pdxkeep-new", 2, os::Fault::disk_full);
    EXPECT_EQ(copy(s.db, "g2.db", os::join(s.out, "g2.db")), DBIERR_NONE) << s.last_error();
    EXPECT_GE(os::fault_counter(), 2u) << "the fault was not reached";
    os::inject_fault(0, os::Fault::none);
    /* g0 and g1 went in place then, g2 waits. */
    Contents now = without_lock(contents_of(s.out));
    EXPECT_EQ(summary(of_table(now, "g0")), summary(of_table(g.newer, "g0")));
    EXPECT_EQ(summary(of_table(now, "g1")), summary(of_table(g.newer, "g1")));
    EXPECT_EQ(summary(of_table(now, "g2")), summary(of_table(g.older, "g2")));
    EXPECT_EQ(DbiEndCopyGroup(s.db, nullptr, nullptr), DBIERR_NONE);
    EXPECT_EQ(summary(without_lock(contents_of(s.out))), summary(g.newer));
}

/* A disk of g_disk_size bytes holding the folder g_disk_dir: its free
 * space is that less what the folder's files take. */
std::string g_disk_dir;
uint64_t g_disk_size = 0;
bool small_disk(const std::string &dir, uint64_t *bytes)
{
    std::string d = dir; /* the copy names it with its separator at the end */
    while (!d.empty() && (d.back() == '/' || d.back() == '\\'))
        d.pop_back();
    if (d != g_disk_dir)
        return false;
    std::vector<os::DirEntry> es;
    os::list_dir(d, &es);
    uint64_t used = 0;
    for (const os::DirEntry &e : es)
        used += e.size;
    *bytes = used < g_disk_size ? g_disk_size - used : 0;
    return true;
}

/* g2.* temporaries made or written, seen by the fault hook */
std::vector<std::string> g_g2_temps;
void note_g2_temps(uint64_t, const std::string &path)
{
    const std::string f = os::file_part(path);
    if (f.rfind("g2.", 0) == 0 && f.find(engine::temp_suffix) != std::string::npos)
        g_g2_temps.push_back(f);
}

/* A disk with room for two copies of a group but not three: the shortage
 * is found before the third copy writes a byte, the two waiting copies
 * are put in place (their room is not given back: the backup folder held
 * nothing older), and the third fails for the disk full with nothing of
 * it left behind. */
TEST(CopyGroup, ShortageIsFoundBeforeTheCopyThatWouldNotFit)
{
    FaultOff off;
    struct HooksOff {
        ~HooksOff() { os::set_free_space_hook(nullptr); }
    } hooks_off;
    CopySession s;
    GroupCase g = make_group_case(s, 3);
    uint64_t one = 0;
    for (const auto &[n, bytes] : of_table(g.newer, "g0"))
        one += bytes.size();
    g_disk_dir = s.out;
    g_disk_size = 2 * one + one / 2;
    g_g2_temps.clear();
    os::set_free_space_hook(small_disk);
    os::set_fault_hook(note_g2_temps);
    ASSERT_EQ(DbiBeginCopyGroup(s.db), DBIERR_NONE);
    EXPECT_EQ(copy(s.db, "g0.db", os::join(s.out, "g0.db")), DBIERR_NONE) << s.last_error();
    EXPECT_EQ(copy(s.db, "g1.db", os::join(s.out, "g1.db")), DBIERR_NONE) << s.last_error();
    EXPECT_EQ(copy(s.db, "g2.db", os::join(s.out, "g2.db")), DBIERR_DISKFULL) << s.last_error();
    EXPECT_TRUE(g_g2_temps.empty()) << g_g2_temps.front();
    Contents now = without_lock(contents_of(s.out));
    EXPECT_EQ(summary(of_table(now, "g0")), summary(of_table(g.newer, "g0")));
    EXPECT_EQ(summary(of_table(now, "g1")), summary(of_table(g.newer, "g1")));
    EXPECT_EQ(names_of(of_table(now, "g2")), "");
    EXPECT_FALSE(has_leftovers(s.out));
    std::map<std::string, std::string> late;
    EXPECT_EQ(DbiEndCopyGroup(s.db, note_late, &late), DBIERR_NONE) << s.last_error();
    EXPECT_TRUE(late.empty());
}

/* A failure at every disk operation of the group's commit, with a few
 * tables (each flushed in turn) and with enough to be flushed as one: a
 * table that the end reports is its older copy, whole, with nothing of
 * ours left (but where the folder's flush after the swap failed: its
 * journal then finishes it); every other is its new copy. */
TEST(CopyGroup, FailureAtEveryStepOfTheCommitIsReportedForItsTables)
{
    FaultOff off;
    CopySession s;
    for (int tables : {2, 5}) {
        static_assert(5 * 5 >= os::flush_together_min, "five tables flush as one");
        GroupCase g = make_group_case(s, tables);
        bool completed = false;
        int reported = 0;
        for (uint64_t n = 1; n < 1000 && !completed; n++) {
            reset_out(s, g);
            ASSERT_EQ(DbiBeginCopyGroup(s.db), DBIERR_NONE);
            for (const std::string &t : g.tables)
                ASSERT_EQ(copy(s.db, (t + ".db").c_str(), os::join(s.out, t + ".db")),
                          DBIERR_NONE);
            std::map<std::string, std::string> late;
            os::inject_fault(n, os::Fault::io_error);
            DBIResult r = DbiEndCopyGroup(s.db, note_late, &late);
            bool fired = os::fault_counter() >= n;
            os::inject_fault(0, os::Fault::none);
            completed = !fired;
            EXPECT_EQ(r == DBIERR_NONE, late.empty()) << "n=" << n;
            reported += !late.empty();
            for (const std::string &t : g.tables) {
                ASSERT_TRUE(settled(s.out, t));
                Contents now = of_table(without_lock(contents_of(s.out)), t);
                /* a failed flush of the folder after the swap: the
                 * journal finishes it, or it is in place already */
                const bool to_journal =
                    late.count(t + ".db") &&
                    (late[t + ".db"].find("finished from its journal") != std::string::npos ||
                     late[t + ".db"].find("journal is gone") != std::string::npos);
                if (late.count(t + ".db") && !to_journal)
                    EXPECT_EQ(summary(now), summary(of_table(g.older, t)))
                        << "n=" << n << " " << t << ": " << late[t + ".db"];
                else
                    EXPECT_EQ(summary(now), summary(of_table(g.newer, t)))
                        << "n=" << n << " " << t;
            }
            EXPECT_FALSE(has_leftovers(s.out)) << "n=" << n;
        }
        EXPECT_TRUE(completed);
        EXPECT_GT(reported, 2) << tables << " tables";
    }
}

/* A disk that goes bad at the n-th operation of a group's commit and
 * stays bad (every later operation fails too), for every n: what each
 * failed table's words say is left is what the folder holds.  A journal
 * is named only when there is one; "in place" only when the new copy
 * stands and no journal is left; else the older copy stands. */
TEST(CopyGroup, ADiskThatStaysBadGetsTrueWordsOnWhatIsLeft)
{
    FaultOff off;
    CopySession s;
    GroupCase g = make_group_case(s, 3);
    bool completed = false;
    int said_journal = 0, said_in_place = 0, said_older = 0;
    for (uint64_t n = 1; n < 1000 && !completed; n++) {
        reset_out(s, g);
        ASSERT_EQ(DbiBeginCopyGroup(s.db), DBIERR_NONE);
        for (const std::string &t : g.tables)
            ASSERT_EQ(copy(s.db, (t + ".db").c_str(), os::join(s.out, t + ".db")), DBIERR_NONE);
        std::map<std::string, std::string> late;
        os::inject_fault_on("", n, os::Fault::io_error, true);
        DbiEndCopyGroup(s.db, note_late, &late);
        completed = os::fault_counter() < n;
        os::inject_fault(0, os::Fault::none);
        for (const std::string &t : g.tables) {
            Contents now = of_table(without_lock(contents_of(s.out)), t);
            const bool journal = journal_naming(s.out, t);
            auto it = late.find(t + ".db");
            if (it == late.end()) {
                EXPECT_FALSE(journal) << "n=" << n << " " << t;
                EXPECT_EQ(summary(now), summary(of_table(g.newer, t))) << "n=" << n << " " << t;
                continue;
            }
            const std::string &text = it->second;
            const bool says_journal = text.find("finished from its journal") != std::string::npos;
            const bool says_in_place = text.find("journal is gone") != std::string::npos;
            EXPECT_EQ(says_journal, journal) << "n=" << n << " " << t << ": " << text;
            if (says_in_place) {
                EXPECT_FALSE(journal) << "n=" << n << " " << t << ": " << text;
                EXPECT_EQ(summary(now), summary(of_table(g.newer, t))) << "n=" << n << ": " << text;
            } else if (!says_journal) {
                EXPECT_EQ(summary(now), summary(of_table(g.older, t))) << "n=" << n << ": " << text;
            }
            said_journal += says_journal;
            said_in_place += says_in_place;
            said_older += !says_journal && !says_in_place;
        }
    }
    EXPECT_TRUE(completed);
    EXPECT_GT(said_journal, 0);
#ifndef _WIN32
    /* (a Win32 rename is durable by itself: no flush of a folder follows
     * the removal of a journal there) */
    EXPECT_GT(said_in_place, 0);
#endif
    EXPECT_GT(said_older, 0);
}

/* A late failure is reported for the table whose commit failed, also when
 * an earlier copy of the group was dropped before the commit (its source
 * lost its .DB): then the committed copies are not the waiting ones one
 * for one, and each outcome must go to its own table. */
TEST(CopyGroup, LateFailureAfterADroppedCopyNamesItsOwnTable)
{
    FaultOff off;
    CopySession s;
    GroupCase g = make_group_case(s, 3);
    reset_out(s, g);
    /* g2 goes to a folder of its own, so that its journal is not g1's
     * (a group writes one journal for the tables of one folder) */
    const std::string out2 = s.sub("out2");
    write_table(out2, "g2", {"DB", "PX", "VAL"}, 'o');
    const Contents older2 = contents_of(out2);
    ASSERT_EQ(DbiBeginCopyGroup(s.db), DBIERR_NONE);
    for (const std::string &t : g.tables)
        ASSERT_EQ(copy(s.db, (t + ".db").c_str(), os::join(t == "g2" ? out2 : s.out, t + ".db")),
                  DBIERR_NONE)
            << s.last_error();
    ASSERT_TRUE(os::remove_file(os::join(s.data, "g0.DB")));
    /* g1's commit fails as its journal takes its final name (the flush
     * before is shared by the group and would fail every copy) */
    os::inject_fault_on(os::join(s.out, engine::journal_name_for("g1")), 1, os::Fault::io_error);
    std::map<std::string, std::string> late;
    EXPECT_NE(DbiEndCopyGroup(s.db, note_late, &late), DBIERR_NONE);
    EXPECT_GE(os::fault_counter(), 1u) << "the fault was not reached";
    os::inject_fault(0, os::Fault::none);
    EXPECT_EQ(late.size(), 2u);
    EXPECT_EQ(late.count("g0.db"), 1u) << "the dropped copy";
    EXPECT_EQ(late.count("g1.db"), 1u) << "the copy whose commit failed";
    EXPECT_EQ(late.count("g2.db"), 0u) << late["g2.db"];
    Contents now = without_lock(contents_of(s.out));
    EXPECT_EQ(summary(of_table(now, "g0")), summary(of_table(g.older, "g0")));
    EXPECT_EQ(summary(of_table(now, "g1")), summary(of_table(g.older, "g1")));
    EXPECT_EQ(summary(of_table(without_lock(contents_of(out2)), "g2")),
              summary(of_table(g.newer, "g2")));
    EXPECT_NE(summary(of_table(g.newer, "g2")), summary(of_table(older2, "g2")));
    EXPECT_FALSE(has_leftovers(s.out));
    EXPECT_FALSE(has_leftovers(out2));
}

#ifndef _WIN32
/* A program that dies at the n-th disk operation of a group's commit, for
 * every n: once settled, every table is its older copy or its new one. */
TEST(CopyGroup, CrashAtEveryStepOfTheCommitLeavesEachTableOldOrNew)
{
    FaultOff off;
    CopySession s;
    GroupCase g = make_group_case(s, 5);
    bool completed = false;
    int saw_old = 0, saw_new = 0;
    for (uint64_t n = 1; n < 1000 && !completed; n++) {
        reset_out(s, g);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            bool ok = DbiBeginCopyGroup(s.db) == DBIERR_NONE;
            for (const std::string &t : g.tables)
                ok = ok && copy(s.db, (t + ".db").c_str(), os::join(s.out, t + ".db")) ==
                               DBIERR_NONE;
            os::inject_fault(n, os::Fault::kill);
            ok = ok && DbiEndCopyGroup(s.db, nullptr, nullptr) == DBIERR_NONE;
            _exit(ok ? 0 : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 0)
            completed = true;
        else
            ASSERT_EQ(WEXITSTATUS(status), 86) << "n=" << n;
        for (const std::string &t : g.tables) {
            ASSERT_TRUE(settled(s.out, t));
            Contents now = of_table(without_lock(contents_of(s.out)), t);
            if (now == of_table(g.older, t)) {
                saw_old++;
            } else {
                EXPECT_EQ(summary(now), summary(of_table(g.newer, t))) << "n=" << n << " " << t;
                saw_new++;
            }
        }
        EXPECT_FALSE(has_leftovers(s.out)) << "n=" << n;
    }
    EXPECT_TRUE(completed);
    EXPECT_GT(saw_old, 5);
    EXPECT_GT(saw_new, 5);
}

/* The power goes at the n-th disk operation of a group, from its first
 * copy to its end, for every n and each state the disk may keep: once
 * settled, every table is its older copy or its new one, and a group that
 * said every copy was done holds every new one. */
TEST(CopyGroup, PowerCutAtEveryStepLeavesEachTableOldOrNew)
{
    FaultOff off;
    CopySession s;
    GroupCase g = make_group_case(s, 5);
    for (os::PowerCut how : power_cuts) {
        SCOPED_TRACE(int(how));
        bool completed = false;
        int saw_old = 0, saw_new = 0;
        for (uint64_t n = 1; n < 2000 && !completed; n++) {
            reset_out(s, g);
            os::inject_fault(0, os::Fault::none);
            os::inject_power_cut(n, {s.out});
            bool ok = DbiBeginCopyGroup(s.db) == DBIERR_NONE;
            for (const std::string &t : g.tables)
                ok = copy(s.db, (t + ".db").c_str(), os::join(s.out, t + ".db")) ==
                         DBIERR_NONE && ok;
            ok = DbiEndCopyGroup(s.db, nullptr, nullptr) == DBIERR_NONE && ok;
            if (!os::power_back(how)) {
                ASSERT_TRUE(ok) << s.last_error();
                completed = true;
            } else {
                EXPECT_FALSE(ok) << "n=" << n << ": done without the disk";
            }
            for (const std::string &t : g.tables) {
                ASSERT_TRUE(settled(s.out, t)) << "n=" << n;
                Contents now = of_table(without_lock(contents_of(s.out)), t);
                if (now == of_table(g.older, t) && !ok) {
                    saw_old++;
                } else {
                    ASSERT_EQ(summary(now), summary(of_table(g.newer, t)))
                        << "n=" << n << " " << t;
                    saw_new++;
                }
            }
            EXPECT_FALSE(has_leftovers(s.out)) << "n=" << n;
        }
        EXPECT_TRUE(completed);
        EXPECT_GT(saw_old, 5);
        EXPECT_GT(saw_new, 5);
    }
}

/* A group whose tables go to two folders (one journal in each), killed or
 * cut off from the power at every disk operation from its first copy to
 * its end, for every n and each state the disk may keep: once settled,
 * every table in each folder is its older copy or its new one, nothing of
 * ours is left, and a group that said every copy was done holds every
 * new one. */
TEST(CopyGroup, KillOrPowerCutAtEveryStepInTwoFoldersLeavesEachTableOldOrNew)
{
    FaultOff off;
    CopySession s;
    GroupCase g = make_group_case(s, 6);
    const std::string out2 = s.sub("out2");
    auto dest = [&](const std::string &t) { return t < "g3" ? s.out : out2; };
    auto reset = [&] {
        for (const std::string &d : {s.out, out2}) {
            testutil::remove_tree(d);
            os::make_dir(d);
        }
        for (const std::string &t : g.tables)
            write_table(dest(t), t, {"DB", "PX", "VAL"}, 'o');
        g.older = contents_of(s.out);
        for (const auto &[n, bytes] : contents_of(out2))
            g.older[n] = bytes;
    };
    auto run_group = [&] {
        bool ok = DbiBeginCopyGroup(s.db) == DBIERR_NONE;
        for (const std::string &t : g.tables)
            ok = copy(s.db, (t + ".db").c_str(), os::join(dest(t), t + ".db")) == DBIERR_NONE &&
                 ok;
        return DbiEndCopyGroup(s.db, nullptr, nullptr) == DBIERR_NONE && ok;
    };
    enum class How { kill, lost, kept, torn, torn_rest };
    for (How how : {How::kill, How::lost, How::kept, How::torn, How::torn_rest}) {
        SCOPED_TRACE(int(how));
        bool completed = false;
        int saw_old = 0, saw_new = 0;
        for (uint64_t n = 1; n < 3000 && !completed; n++) {
            reset();
            bool ok = false;
            if (how == How::kill) {
                pid_t pid = fork();
                ASSERT_GE(pid, 0);
                if (pid == 0) {
                    os::inject_fault(n, os::Fault::kill);
                    _exit(run_group() ? 0 : 1);
                }
                int status = 0;
                waitpid(pid, &status, 0);
                ASSERT_TRUE(WIFEXITED(status));
                ok = WEXITSTATUS(status) == 0;
                completed = ok;
                if (!ok) {
                    ASSERT_EQ(WEXITSTATUS(status), 86) << "n=" << n;
                }
            } else {
                os::inject_fault(0, os::Fault::none);
                os::inject_power_cut(n, {s.out, out2});
                ok = run_group();
                const os::PowerCut cut = how == How::lost   ? os::PowerCut::lost
                                         : how == How::kept ? os::PowerCut::kept
                                         : how == How::torn ? os::PowerCut::torn
                                                            : os::PowerCut::torn_rest;
                if (!os::power_back(cut)) {
                    ASSERT_TRUE(ok) << s.last_error();
                    completed = true;
                } else {
                    EXPECT_FALSE(ok) << "n=" << n << ": done without the disk";
                }
            }
            /* the last tables first: those whose temporaries have no
             * journal of their own are met before the one it is named after */
            for (auto t = g.tables.rbegin(); t != g.tables.rend(); ++t)
                ASSERT_TRUE(settled(dest(*t), *t)) << "n=" << n;
            for (const std::string &t : g.tables) {
                Contents now = of_table(without_lock(contents_of(dest(t))), t);
                if (now == of_table(g.older, t) && !ok) {
                    saw_old++;
                } else {
                    ASSERT_EQ(summary(now), summary(of_table(g.newer, t))) << "n=" << n << " " << t;
                    saw_new++;
                }
            }
            EXPECT_FALSE(has_leftovers(s.out)) << "n=" << n;
            EXPECT_FALSE(has_leftovers(out2)) << "n=" << n;
        }
        EXPECT_TRUE(completed);
        EXPECT_GT(saw_old, 5);
        EXPECT_GT(saw_new, 5);
    }
}
#endif

/* ---- a source that changes while it is copied ------------------------- */

std::string g_hook_source;          /* the .DB the hook changes */
std::atomic<int> g_hook_changes{0}; /* how many more copies it spoils */

/* At every file operation on the temporary .DB (its open comes first),
 * while g_hook_changes lasts, bump the change counter of the source's
 * header (0x2D) as a program writing the table would. */
void change_source_hook(uint64_t, const std::string &path)
{
    if (path.find(".DB.pdxkeep-new") == std::string::npos)
        return;
    os::File f;
    if (!f.open(g_hook_source, os::Mode::read_write, os::Share::share_all))
        return;
    uint8_t b = 0;
    f.read_at(0x2D, &b, 1);
    if (g_hook_changes > 0) {
        b++;
        f.write_at(0x2D, &b, 1);
        g_hook_changes--;
    }
}

TEST(CopyTable, SourceChangedDuringTheCopyIsCopiedAgain)
{
    FaultOff off;
    CopySession s;
    write_table(s.data, "t", {"DB", "PX"}, 'n');
    g_hook_source = os::join(s.data, "t.DB");

    /* Changed during the first copy only: the second is taken. */
    g_hook_changes = 1;
    os::set_fault_hook(change_source_hook);
    ASSERT_EQ(copy(s.db, "t.db", os::join(s.out, "t.db")), DBIERR_NONE) << s.last_error();
    os::set_fault_hook(nullptr);
    EXPECT_EQ(g_hook_changes, 0);
    EXPECT_EQ(summary(contents_of(s.out)), summary((Contents{{"t.DB", read_file(g_hook_source)},
                                            {"t.PX", read_file(os::join(s.data, "t.PX"))}})));

    /* Changed during every copy: three tries, then the error, and the
     * older copy stays. */
    Contents older = contents_of(s.out);
    g_hook_changes = 1000;
    os::set_fault_hook(change_source_hook);
    EXPECT_EQ(copy(s.db, "t.db", os::join(s.out, "t.db")), DBIERR_TABLECHANGED);
    os::set_fault_hook(nullptr);
    EXPECT_LT(g_hook_changes, 1000 - engine::copy_tries + 1); /* one per try at least */
    EXPECT_EQ(summary(contents_of(s.out)), summary(older));
    EXPECT_FALSE(has_leftovers(s.out));
}

/* The .DB header that the looks before and after a copy compare: read
 * whole whatever its length (one read gives the first 4 KiB, the rest is
 * read on), as its header-size field says, 2 KiB for an implausible one,
 * never past the file's end. */
TEST(CopyTable, DbHeaderComparedIsTheWholeHeader)
{
    CopySession s;
    struct Case {
        uint16_t header_size;
        size_t file_size, expect;
    } cases[] = {
        {0x800, 0x2000, 0x800},   {0x1000, 0x3000, 0x1000}, {0x1800, 0x4000, 0x1800},
        {0x7800, 0x8000, 0x7800}, {0x0010, 0x2000, 0x800},  {0x1800, 0x1200, 0x1200},
        {0x800, 3, 3},
    };
    for (const Case &c : cases) {
        std::string bytes(c.file_size, '\0');
        for (size_t i = 0; i < bytes.size(); i++)
            bytes[i] = char(i * 13 + i / 251);
        if (bytes.size() >= 4) {
            bytes[2] = char(c.header_size & 0xFF);
            bytes[3] = char(c.header_size >> 8);
        }
        const std::string path = os::join(s.data, "h.DB");
        write_file(path, bytes);
        os::File f;
        ASSERT_TRUE(f.open(path, os::Mode::read, os::Share::share_all));
        std::vector<uint8_t> header;
        ASSERT_TRUE(engine::read_db_header(f, bytes.size(), &header));
        EXPECT_EQ(std::string(header.begin(), header.end()), bytes.substr(0, c.expect))
            << "header size " << c.header_size << ", file of " << c.file_size;
    }
}

/* A program that updates the table in place while it is copied: a record
 * rewritten in its .DB block after the .DB was read, and a blob in the
 * .MB before it is read, same sizes, no header byte changed.  The copy
 * must be the table at one moment (here all new, from its second try),
 * never the old .DB beside the new .MB. */
std::string g_update_dir;
int g_updates = 0;

void update_in_place_hook(uint64_t, const std::string &path)
{
    if (g_updates == 0 || path.find("t.MB.pdxkeep-new") == std::string::npos)
        return;
    g_updates--;
    os::File db, mb;
    if (db.open(os::join(g_update_dir, "t.DB"), os::Mode::read_write, os::Share::share_all))
        db.write_at(0x800 + 6, "record2", 7);
    if (mb.open(os::join(g_update_dir, "t.MB"), os::Mode::read_write, os::Share::share_all))
        mb.write_at(4096 + 9, "blob v2", 7);
}

TEST(CopyTable, TableUpdatedInPlaceWhileCopiedIsOneMomentOfIt)
{
    FaultOff off;
    CopySession s;
    write_file(os::join(s.data, "t.DB"), db_header() + std::string(2048, 'r'));
    write_file(os::join(s.data, "t.MB"), std::string(8192, 'b'));
    write_file(os::join(s.data, "t.PX"), std::string(2048, 'p'));
    const Contents old_table = contents_of(s.data);
    g_update_dir = s.data;
    for (bool grouped : {false, true}) {
        testutil::remove_tree(s.out);
        os::make_dir(s.out);
        restore(s.data, old_table);
        g_updates = 1;
        os::set_fault_hook(update_in_place_hook);
        if (grouped) {
            ASSERT_EQ(DbiBeginCopyGroup(s.db), DBIERR_NONE);
        }
        ASSERT_EQ(copy(s.db, "t.db", os::join(s.out, "t.db")), DBIERR_NONE) << s.last_error();
        if (grouped) {
            ASSERT_EQ(DbiEndCopyGroup(s.db, nullptr, nullptr), DBIERR_NONE) << s.last_error();
        }
        os::set_fault_hook(nullptr);
        ASSERT_EQ(g_updates, 0) << "the update was not made";
        const Contents now = contents_of(s.data);
        ASSERT_NE(now, old_table);
        EXPECT_EQ(summary(contents_of(s.out)), summary(now)) << (grouped ? "group" : "alone");
    }
}

#ifndef _WIN32
/* A member that is a symbolic link is refused as the pack refuses one, and
 * nothing of what it names reaches the copy. */
TEST(CopyTable, MemberThatIsALinkIsRefused)
{
    CopySession s;
    write_table(s.data, "t", {"DB"});
    const std::string secret = s.file("secret.txt");
    write_file(secret, "private");
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    for (const char *member : {"t.PX", "u.DB"}) {
        if (std::string(member) == "u.DB")
            write_table(s.data, "u", {"PX"});
        ASSERT_EQ(symlink(secret.c_str(), os::join(s.data, member).c_str()), 0);
        const std::string table = std::string(member).substr(0, 1);
        EXPECT_EQ(copy(s.db, (table + ".db").c_str(), os::join(s.out, table + ".db")),
                  DBIERR_NOTSUPPORTED) << member;
        EXPECT_NE(s.last_error().find("symbolic link (to " + secret), std::string::npos)
            << s.last_error();
        EXPECT_TRUE(names_in(s.out).empty()) << member;
    }
}

/* A fresh copy (no older member) takes the source member's permissions;
 * an older member that is a link in the backup folder lends nothing (its
 * target keeps its bytes and mode, the link is replaced by the copy). */
TEST(CopyTable, FreshCopyKeepsTheSourcesModeAndNothingComesThroughALink)
{
    CopySession s;
    write_table(s.data, "t", {"DB", "PX"}, 'n');
    ASSERT_EQ(chmod(os::join(s.data, "t.DB").c_str(), 0600), 0);
    ASSERT_EQ(chmod(os::join(s.data, "t.PX").c_str(), 0640), 0);
    const std::string elsewhere = s.file("elsewhere.PX");
    write_file(elsewhere, "someone else's");
    ASSERT_EQ(chmod(elsewhere.c_str(), 0666), 0);
    auto mode_of = [](const std::string &p) {
        struct stat sb;
        return lstat(p.c_str(), &sb) == 0 ? unsigned(sb.st_mode & 07777) : 0u;
    };
    ASSERT_EQ(copy(s.db, "t.db", os::join(s.out, "t.db")), DBIERR_NONE) << s.last_error();
    EXPECT_EQ(mode_of(os::join(s.out, "t.DB")), 0600u);
    EXPECT_EQ(mode_of(os::join(s.out, "t.PX")), 0640u);

    os::remove_file(os::join(s.out, "t.PX"));
    ASSERT_EQ(symlink(elsewhere.c_str(), os::join(s.out, "t.PX").c_str()), 0);
    ASSERT_EQ(copy(s.db, "t.db", os::join(s.out, "t.db")), DBIERR_NONE) << s.last_error();
    EXPECT_EQ(os::kind_of(os::join(s.out, "t.PX")), os::Kind::file);
    EXPECT_EQ(mode_of(os::join(s.out, "t.PX")), 0640u);
    EXPECT_EQ(read_file(os::join(s.out, "t.PX")), read_file(os::join(s.data, "t.PX")));
    EXPECT_EQ(read_file(elsewhere), "someone else's");
    EXPECT_EQ(mode_of(elsewhere), 0666u);
}
#endif

/* Another program replaces the whole table by renames (as a restructure
 * does) between the copy's opens of its .DB and of its .PX: the copy holds
 * the old .DB and would take the new .PX beside it. */
std::string g_replace_dir;
bool g_replaced = false, g_replace_failed = false;

void replace_table_hook(uint64_t, const std::string &path)
{
    if (g_replaced || path != os::join(g_replace_dir, "t.PX"))
        return;
    g_replaced = true;
    write_file(os::join(g_replace_dir, "t.DB.next"), db_header() + std::string(4096, 'N'));
    write_file(os::join(g_replace_dir, "t.PX.next"), "PX:" + std::string(300, 'N'));
    g_replace_failed =
        !os::rename_replace(os::join(g_replace_dir, "t.DB.next"), os::join(g_replace_dir, "t.DB")) ||
        !os::rename_replace(os::join(g_replace_dir, "t.PX.next"), os::join(g_replace_dir, "t.PX"));
}

TEST(CopyTable, MembersReplacedByRenameBetweenItsOpensAreCopiedAgain)
{
    FaultOff off;
    CopySession s;
    write_table(s.data, "t", {"DB", "PX"}, 'o');
    g_replace_dir = s.data;
    g_replaced = g_replace_failed = false;
    os::set_fault_hook(replace_table_hook);
    DBIResult r = copy(s.db, "t.db", os::join(s.out, "t.db"));
    os::set_fault_hook(nullptr);
    ASSERT_TRUE(g_replaced);
    if (g_replace_failed)
        GTEST_SKIP() << "this system renames over no file that is open";
    ASSERT_EQ(r, DBIERR_NONE) << s.last_error();
    /* One generation, the new one: never the old .DB with the new .PX. */
    EXPECT_EQ(summary(contents_of(s.out)),
              summary(Contents{{"t.DB", read_file(os::join(s.data, "t.DB"))},
                               {"t.PX", read_file(os::join(s.data, "t.PX"))}}));
}

/* The writer of AnotherThreadWritingTheSource, and the thread that copies:
 * each read of the copy waits until the writer has written again, so that
 * the source changes during every try however the threads are scheduled. */
/* Atomic: the writer may still be in the hook when the test clears it. */
std::atomic<std::atomic<uint64_t> *> g_source_writes{nullptr};
std::thread::id g_copying_thread;

void wait_for_a_write(uint64_t, const std::string &)
{
    std::atomic<uint64_t> *writes = g_source_writes;
    if (!writes || std::this_thread::get_id() != g_copying_thread)
        return;
    const uint64_t seen = *writes;
    for (int i = 0; i < 100000 && *writes == seen; i++)
        std::this_thread::yield();
}

TEST(CopyTable, AnotherThreadWritingTheSource)
{
    CopySession s;
    /* Big enough that one copy takes a while. */
    std::string db = db_header() + std::string(8 << 20, 'd');
    write_file(os::join(s.data, "t.DB"), db);
    write_file(os::join(s.data, "t.MB"), std::string(4 << 20, 'm'));
    write_table(s.out, "t", {"DB"}, 'o');
    Contents older = contents_of(s.out);

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> writes{0};
    std::thread writer([&] {
        os::File f;
        if (!f.open(os::join(s.data, "t.DB"), os::Mode::read_write, os::Share::share_all))
            return;
        uint32_t counter = 0;
        while (!stop) {
            counter++;
            f.write_at(0x49, &counter, 4); /* a counter in the header */
            writes++;
        }
    });
    while (writes == 0)
        std::this_thread::yield();
    uint64_t writes_before = writes;
    g_source_writes = &writes;
    g_copying_thread = std::this_thread::get_id();
    os::set_fault_hook(wait_for_a_write);
    EXPECT_EQ(copy(s.db, "t.db", os::join(s.out, "t.db")), DBIERR_TABLECHANGED);
    os::set_fault_hook(nullptr);
    g_source_writes = nullptr;
    uint64_t writes_during = writes - writes_before;
    stop = true;
    writer.join();
    EXPECT_GT(writes_during, 0u);
    EXPECT_EQ(summary(contents_of(s.out)), summary(older));
    EXPECT_FALSE(has_leftovers(s.out));

    /* The writer has stopped: the copy goes through. */
    ASSERT_EQ(copy(s.db, "t.db", os::join(s.out, "t.db")), DBIERR_NONE) << s.last_error();
    EXPECT_EQ(read_file(os::join(s.out, "t.DB")), read_file(os::join(s.data, "t.DB")));
    EXPECT_EQ(read_file(os::join(s.out, "t.MB")), read_file(os::join(s.data, "t.MB")));
}

TEST(CopyTable, SecondCopyToTheSameDestinationIsLocked)
{
    CopySession s;
    write_table(s.data, "t", {"DB", "PX"}, 'n');
    write_table(s.out, "t", {"DB", "PX"}, 'o');
    Contents older = contents_of(s.out);
    {
        os::FamilyLock running; /* another copy to out/t is under way */
        ASSERT_TRUE(engine::take_family_lock(&running, s.out, "t"));
        EXPECT_EQ(copy(s.db, "t.db", os::join(s.out, "t.db")), DBIERR_LOCKED);
        /* another destination name in the same folder is not held up */
        EXPECT_EQ(copy(s.db, "t.db", os::join(s.out, "u.db")), DBIERR_NONE);
    }
    older["u.DB"] = read_file(os::join(s.data, "t.DB"));
    older["u.PX"] = read_file(os::join(s.data, "t.PX"));
    EXPECT_EQ(summary(contents_of(s.out)), summary(older));
    /* a family's own lock file left behind by a program of before, held
     * by nobody, goes with the next copy */
    write_file(os::join(s.out, engine::lock_name_for("t")), "");
    ASSERT_EQ(copy(s.db, "t.db", os::join(s.out, "t.db")), DBIERR_NONE);
    EXPECT_EQ(names_in(s.out), (std::vector<std::string>{"t.DB", "t.PX", "u.DB", "u.PX"}));
}

#ifdef _WIN32
/* Windows renames nothing over a file that another program holds open
 * without delete sharing: the copy fails and the older copy stays. */
TEST(CopyTable, DestinationHeldOpenByAnotherProgram)
{
    CopySession s;
    write_table(s.data, "t", {"DB", "PX"}, 'n');
    write_table(s.out, "t", {"DB", "PX"}, 'o');
    Contents older = contents_of(s.out);
    {
        os::File holder;
        ASSERT_TRUE(holder.open(os::join(s.out, "t.PX"), os::Mode::read, os::Share::exclusive));
        DBIResult r = copy(s.db, "t.db", os::join(s.out, "t.db"));
        EXPECT_TRUE(r == DBIERR_LOCKED || r == DBIERR_NOACCESS) << r << " " << s.last_error();
    }
    EXPECT_EQ(summary(contents_of(s.out)), summary(older));
    EXPECT_FALSE(has_leftovers(s.out));
    EXPECT_EQ(copy(s.db, "t.db", os::join(s.out, "t.db")), DBIERR_NONE);
}
#endif

/* ---- paths ------------------------------------------------------------- */

TEST(CopyTable, LongPathsAndDoubledSeparator)
{
    CopySession s;
    write_table(s.data, "t", {"DB", "PX"});
    std::string dir = s.out;
    while (dir.size() < 300) {
        dir = os::join(dir, std::string(50, 'D'));
        ASSERT_TRUE(os::make_dir(dir));
    }
    std::string sep(1, os::preferred_separator());
    /* A folder that ends in a separator, with the name put after it. */
    std::string dest = dir + sep + sep + "long.db";
    ASSERT_GT(dest.size(), 300u);
    ASSERT_EQ(copy(s.db, "t.db", dest), DBIERR_NONE) << s.last_error();
    EXPECT_EQ(read_file(os::join(dir, "long.DB")), read_file(os::join(s.data, "t.DB")));
    EXPECT_EQ(read_file(os::join(dir, "long.PX")), read_file(os::join(s.data, "t.PX")));
    /* overwrite through the long path too */
    ASSERT_EQ(copy(s.db, "t.db", dest), DBIERR_NONE) << s.last_error();
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"long.DB", "long.PX"}));
    /* and a short destination with the doubled separator */
    ASSERT_EQ(copy(s.db, "t.db", s.out + sep + sep + "short.db"), DBIERR_NONE);
    EXPECT_EQ(read_file(os::join(s.out, "short.DB")), read_file(os::join(s.data, "t.DB")));
}

TEST(CopyTable, FromALongFolder)
{
    Session s;
    std::string dir = s.path;
    while (dir.size() < 300) {
        dir = os::join(dir, std::string(50, 'S'));
        ASSERT_TRUE(os::make_dir(dir));
    }
    write_table(dir, "t", {"DB", "VAL"});
    write_file(s.file("aliases.ini"), "[LONG]\nTYPE=STANDARD\nPATH=" + dir + "\n");
    hDBIDb db = 0;
    ASSERT_EQ(DbiOpenDatabase("LONG", nullptr, dbiREADWRITE, dbiOPENSHARED, nullptr, 0, nullptr,
                              nullptr, &db),
              DBIERR_NONE);
    hDBICur cur = 0;
    ASSERT_EQ(DbiOpenTableList(db, 0, 0, "*.DB", &cur), DBIERR_NONE);
    TBLBaseDesc d;
    ASSERT_EQ(DbiGetNextRecord(cur, dbiNOLOCK, &d, nullptr), DBIERR_NONE);
    EXPECT_STREQ(d.szName, "t");
    std::string out = s.sub("out");
    ASSERT_EQ(copy(db, "t.db", os::join(out, "t.db")), DBIERR_NONE) << s.last_error();
    EXPECT_EQ(names_in(out), (std::vector<std::string>{"t.DB", "t.VAL"}));
    DbiCloseDatabase(&db);
}

} // namespace
