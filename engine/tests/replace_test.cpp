/*
 * The replacement of a table family and its recovery: a whole journal is
 * completed and anything less never taken for one; recovery acts only on
 * a family whose lock it can take, only on files it can name as that
 * family's, and a family it cannot put right blocks only itself.
 */
#include "engine/replace.h"
#include "engine/restore.h"
#include "os/fault_injection.h"

#include "helpers.h"

#include <algorithm>
#include <functional>
#include <memory>

#ifndef _WIN32
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

using namespace engine;
using testutil::read_file;
using testutil::TempDir;
using testutil::write_file;

namespace {

const std::vector<JournalStep> two_renames = {
    {JournalStep::rename_new, "T.X02"},
    {JournalStep::rename_new, "T.DB"},
};

void put_journal(const std::string &dir, const std::string &base,
                 const std::vector<JournalStep> &steps)
{
    std::vector<uint8_t> j = encode_journal(base, steps);
    ASSERT_FALSE(j.empty());
    write_file(os::join(dir, journal_name_for(base)), std::string(j.begin(), j.end()));
}
void put_journal(const TempDir &d, const std::string &base, const std::vector<JournalStep> &steps)
{
    put_journal(d.path, base, steps);
}

/* The folder of a pack that wrote its journal: new members beside the old. */
void make_unfinished_swap(const std::string &dir)
{
    write_file(os::join(dir, "T.DB"), "old db");
    write_file(os::join(dir, "T.X02"), "old x");
    write_file(os::join(dir, "T.MB"), "blobs");
    write_file(os::join(dir, "T.DB.pdxkeep-new"), "new db");
    write_file(os::join(dir, "T.X02.pdxkeep-new"), "new x");
    put_journal(dir, "T", two_renames);
}
void make_unfinished_swap(const TempDir &d) { make_unfinished_swap(d.path); }

} // namespace

TEST(Journal, RoundTripAndTheEarlierLayout)
{
    const std::vector<JournalStep> steps = {{JournalStep::rename_new, "T.X02"},
                                            {JournalStep::remove_old, "T.X05"},
                                            {JournalStep::rename_new, "T.DB"}};
    std::string base;
    std::vector<JournalStep> back;
    ASSERT_TRUE(decode_journal(encode_journal("T", steps), &base, &back));
    EXPECT_EQ(base, "T");
    EXPECT_EQ(back, steps);
    /* Version 1, as earlier packs wrote it: pairs of temporary and final
     * names, read as renames; a pair whose temporary is not the final
     * name's own is refused. */
    auto v1 = [](const std::vector<std::pair<std::string, std::string>> &pairs) {
        std::vector<uint8_t> body;
        for (const auto &[t, f] : pairs) {
            body.push_back(uint8_t(t.size()));
            body.insert(body.end(), t.begin(), t.end());
            body.push_back(uint8_t(f.size()));
            body.insert(body.end(), f.begin(), f.end());
        }
        const uint8_t head[16] = {'P', 'K', 'J', '1', 0x0D, 0x0A, 0x1A, 0x0A, 1, 0,
                                  uint8_t(pairs.size()), 0, uint8_t(body.size()), 0, 0, 0};
        std::vector<uint8_t> out(head, head + 16);
        for (uint8_t b : body)
            out.push_back(b);
        /* CRC-32 (IEEE) of all before it */
        uint32_t crc = ~0u;
        for (uint8_t b : out) {
            crc ^= b;
            for (int k = 0; k < 8; k++)
                crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
        }
        crc = ~crc;
        for (int i = 0; i < 4; i++)
            out.push_back(uint8_t(crc >> (8 * i)));
        return out;
    };
    ASSERT_TRUE(decode_journal(v1({{"T.DB.pdxkeep-new", "T.DB"}}), &base, &back));
    EXPECT_EQ(back, (std::vector<JournalStep>{{JournalStep::rename_new, "T.DB"}}));
    EXPECT_FALSE(decode_journal(v1({{"U.DB", "T.DB"}}), &base, &back));
}

/* The version 2 layout, byte for byte: every journal a previous build left
 * behind must still read, so a change that keeps the encoder and the
 * decoder agreeing with each other (two fields swapped in both) must still
 * fail here.  One row per field; the bytes are written in, not computed. */
TEST(Journal, Version2BytesAreFixed)
{
    struct Field {
        size_t offset;
        std::vector<uint8_t> bytes;
        const char *what;
    };
    /* every field's value differs from its neighbours', so that two
     * fields swapped show */
    const Field fields[] = {
        {0, {0x50, 0x4B, 0x4A, 0x31, 0x0D, 0x0A, 0x1A, 0x0A}, "magic"},
        {8, {0x02, 0x00}, "version"},
        {10, {0x03, 0x00}, "step count"},
        {12, {0x2A, 0x00, 0x00, 0x00}, "body length"},
        {16, {0x06}, "base length"},
        {17, {'O', 'R', 'D', 'E', 'R', 'S'}, "base"},
        {23, {0x01}, "step 1 op (rename)"},
        {24, {0x0A}, "step 1 name length"},
        {25, {'O', 'R', 'D', 'E', 'R', 'S', '.', 'X', '0', '2'}, "step 1 name"},
        {35, {0x02}, "step 2 op (remove)"},
        {36, {0x0A}, "step 2 name length"},
        {37, {'O', 'R', 'D', 'E', 'R', 'S', '.', 'X', '0', '5'}, "step 2 name"},
        {47, {0x01}, "step 3 op (rename)"},
        {48, {0x09}, "step 3 name length"},
        {49, {'O', 'R', 'D', 'E', 'R', 'S', '.', 'D', 'B'}, "step 3 name"},
        {58, {0x34, 0x01, 0x1E, 0x07}, "CRC-32 of bytes 0..57"},
    };
    const std::vector<JournalStep> steps = {{JournalStep::rename_new, "ORDERS.X02"},
                                            {JournalStep::remove_old, "ORDERS.X05"},
                                            {JournalStep::rename_new, "ORDERS.DB"}};
    const std::vector<uint8_t> written = encode_journal("ORDERS", steps);
    std::vector<uint8_t> expected;
    for (const Field &f : fields) {
        ASSERT_EQ(f.offset, expected.size()) << f.what;
        expected.insert(expected.end(), f.bytes.begin(), f.bytes.end());
        ASSERT_GE(written.size(), f.offset + f.bytes.size()) << f.what;
        EXPECT_EQ(std::vector<uint8_t>(written.begin() + f.offset,
                                       written.begin() + f.offset + f.bytes.size()),
                  f.bytes)
            << f.what << " at offset " << f.offset;
    }
    EXPECT_EQ(written.size(), expected.size());
    /* and the fixed bytes, as an earlier build wrote them, read back */
    std::string base;
    std::vector<JournalStep> back;
    ASSERT_TRUE(decode_journal(expected, &base, &back));
    EXPECT_EQ(base, "ORDERS");
    EXPECT_EQ(back, steps);
}

/* A journal cut short anywhere, or with any byte changed, is not valid. */
TEST(Journal, RejectsEveryTruncationAndEveryChangedByte)
{
    const std::vector<uint8_t> j = encode_journal("T", two_renames);
    std::string base;
    std::vector<JournalStep> out;
    for (size_t n = 0; n < j.size(); n++) {
        std::vector<uint8_t> cut(j.begin(), j.begin() + n);
        EXPECT_FALSE(decode_journal(cut, &base, &out)) << "cut at " << n;
    }
    for (size_t i = 0; i < j.size(); i++) {
        std::vector<uint8_t> bad = j;
        bad[i] ^= 0x10;
        EXPECT_FALSE(decode_journal(bad, &base, &out)) << "byte " << i;
    }
    std::vector<uint8_t> longer = j;
    longer.push_back(0);
    EXPECT_FALSE(decode_journal(longer, &base, &out));
    for (const char *bad : {"../T.DB", "sub/T.DB", "sub\\T.DB", "", "..", "C:T.DB"})
        EXPECT_TRUE(encode_journal("T", {{JournalStep::rename_new, bad}}).empty()) << bad;
}

TEST(Recovery, CompletesASwapFromItsJournal)
{
    TempDir d;
    make_unfinished_swap(d);
    write_file(d.file("T.X05"), "stale");
    put_journal(d, "T", {{JournalStep::rename_new, "T.X02"},
                         {JournalStep::remove_old, "T.X05"},
                         {JournalStep::rename_new, "T.DB"}});
    /* The crash came after the first rename. */
    ASSERT_TRUE(os::rename_replace(d.file("T.X02.pdxkeep-new"), d.file("T.X02")));
    FamilyRecovery r = recover_family(d.path, "T");
    ASSERT_TRUE(r.ok()) << r.text;
    EXPECT_EQ(r.state, FamilyRecovery::State::done);
    EXPECT_EQ(read_file(d.file("T.DB")), "new db");
    EXPECT_EQ(read_file(d.file("T.X02")), "new x");
    EXPECT_EQ(read_file(d.file("T.MB")), "blobs");
    EXPECT_EQ(testutil::names_in(d.path), (std::vector<std::string>{"T.DB", "T.MB", "T.X02"}));
    /* Again: nothing left to do. */
    EXPECT_EQ(recover_family(d.path, "T").state, FamilyRecovery::State::clean);
}

/* Leftovers of a replacement that never reached its journal go; files
 * that only look like ours stay. */
TEST(Recovery, RemovesOnlyTheLeftoversItCanName)
{
    TempDir d;
    write_file(d.file("T.DB"), "old db");
    write_file(d.file("T.DB.pdxkeep-new"), "half written");
    write_file(d.file("T.PX.pdxkeep-new"), "half written");
    write_file(d.file("T.pdxkeep-journal.tmp"), "cut short");
    write_file(d.file("U.DB"), "another table");
    for (const char *n : {"notes.txt.pdxkeep-new", "T.txt.pdxkeep-new", "T.DB.bak.pdxkeep-new",
                          ".pdxkeep-new", "T.pdxkeep-new"})
        write_file(d.file(n), "not ours");
    FolderRecovery fr = recover_folder_families(d.path);
    EXPECT_TRUE(fr.listing.ok());
    EXPECT_TRUE(fr.problems.empty());
    EXPECT_EQ(testutil::names_in(d.path),
              (std::vector<std::string>{".pdxkeep-new", "T.DB", "T.DB.bak.pdxkeep-new",
                                        "T.pdxkeep-new", "T.txt.pdxkeep-new", "U.DB",
                                        "notes.txt.pdxkeep-new"}));
    EXPECT_EQ(read_file(d.file("T.DB")), "old db");
}

/* A replacement at work holds its family's lock: recovery leaves its
 * files, even a journal, and only once the owner is gone acts on them. */
TEST(Recovery, NeverActsOnTheFilesOfALiveOwner)
{
    TempDir d;
    make_unfinished_swap(d);
    write_file(d.file("U.DB.pdxkeep-new"), "leftover of another table");
    std::vector<std::string> before = testutil::names_in(d.path);
    {
        os::FamilyLock owner;
        ASSERT_TRUE(take_family_lock(&owner, d.path, "T"));
        FamilyRecovery r = recover_family(d.path, "T");
        EXPECT_EQ(r.result, DBIERR_LOCKED) << r.text;
        EXPECT_NE(r.text.find("T"), std::string::npos);
        /* the folder's recovery skips T and still cleans U */
        FolderRecovery fr = recover_folder_families(d.path);
        EXPECT_TRUE(fr.problems.empty());
        before.erase(std::find(before.begin(), before.end(), "U.DB.pdxkeep-new"));
        before.push_back(folder_lock_name);
        std::sort(before.begin(), before.end());
        EXPECT_EQ(testutil::names_in(d.path), before);
        /* a second replacement of T is busy, never a failure */
        Replacement second;
        EXPECT_EQ(second.begin(d.path, "T").result, DBIERR_LOCKED);
        /* also under another spelling of the name */
        Replacement third;
        EXPECT_EQ(third.begin(d.path, "t").result, DBIERR_LOCKED);
    }
    ASSERT_TRUE(recover_family(d.path, "T").ok());
    EXPECT_EQ(read_file(d.file("T.DB")), "new db");
    EXPECT_EQ(testutil::names_in(d.path), (std::vector<std::string>{"T.DB", "T.MB", "T.X02"}));
}

#ifndef _WIN32
/* A child that holds the lock file of T and is killed: POSIX keeps the
 * file, held by nobody.  The look at the family names it, recovery of the
 * table (DbiRecoverTable) or of the folder (the next open) removes it by
 * taking it first; one that a live owner holds stays.  own: T's own lock
 * file at path, as a program of before took it; else T's lock in the
 * folder's lock file (path is then that file). */
std::string lock_left_by_a_killed_child(const std::string &path, bool own = true)
{
    int ready[2];
    if (pipe(ready) != 0)
        return "pipe";
    pid_t pid = fork();
    if (pid == 0) {
        os::LockFile held;
        os::FamilyLock family;
        char ok = (own ? held.take(path) : take_family_lock(&family, os::dir_part(path), "T"))
                      ? 'y' : 'n';
        (void)!write(ready[1], &ok, 1);
        for (;;)
            pause();
    }
    char got = 0;
    (void)!read(ready[0], &got, 1);
    close(ready[0]);
    close(ready[1]);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    return got == 'y' && os::kind_of(path) == os::Kind::file ? "" : "the child did not leave it";
}

TEST(Recovery, RemovesALockFileLeftByAKilledProgram)
{
    TempDir d;
    write_file(d.file("T.DB"), "db");
    const std::string lock = d.file(lock_name_for("T"));
    ASSERT_EQ(lock_left_by_a_killed_child(lock), "");
    FamilyLook look;
    ASSERT_TRUE(look_at_family(d.path, "T", &look));
    EXPECT_EQ(look.stale_lock, lock_name_for("T"));
    EXPECT_FALSE(look.owner_at_work);
    FamilyRecovery r = recover_family(d.path, "T");
    EXPECT_TRUE(r.ok()) << r.text;
    EXPECT_TRUE(r.lock_removed);
    EXPECT_EQ(testutil::names_in(d.path), std::vector<std::string>{"T.DB"});
    EXPECT_FALSE(recover_family(d.path, "T").lock_removed);

    /* with the leftovers of its copy beside it, and through the folder */
    ASSERT_EQ(lock_left_by_a_killed_child(lock), "");
    write_file(d.file("T.DB.pdxkeep-new"), "half written");
    FolderRecovery fr = recover_folder_families(d.path);
    EXPECT_EQ(fr.locks_removed, 1u);
    EXPECT_EQ(testutil::names_in(d.path), std::vector<std::string>{"T.DB"});

    /* held by a live owner: stays, and recovery leaves it alone */
    {
        os::LockFile owner;
        ASSERT_TRUE(owner.take(lock));
        EXPECT_FALSE(recover_family(d.path, "T").lock_removed);
        EXPECT_EQ(recover_folder_families(d.path).locks_removed, 0u);
        EXPECT_EQ(os::kind_of(lock), os::Kind::file);
        ASSERT_TRUE(look_at_family(d.path, "T", &look));
        EXPECT_TRUE(look.stale_lock.empty());
    }
    ASSERT_EQ(os::kind_of(lock), os::Kind::missing); /* its owner took it along */

    /* The folder's lock file, left by a holder of T's lock that died:
     * T is free at once; the table's recovery, which has nothing to do,
     * does not look for the file, the folder's removes it. */
    const std::string folder_lock = d.file(folder_lock_name);
    ASSERT_EQ(lock_left_by_a_killed_child(folder_lock, false), "");
    ASSERT_TRUE(look_at_family(d.path, "T", &look));
    EXPECT_FALSE(look.owner_at_work);
    EXPECT_TRUE(look.stale_lock.empty());
    EXPECT_FALSE(recover_family(d.path, "T").lock_removed);
    EXPECT_EQ(os::kind_of(folder_lock), os::Kind::file);
    EXPECT_EQ(recover_folder_families(d.path).locks_removed, 1u);
    EXPECT_EQ(testutil::names_in(d.path), std::vector<std::string>{"T.DB"});

    /* held by a live owner: the look says so, and the file stays */
    os::FamilyLock owner;
    ASSERT_TRUE(take_family_lock(&owner, d.path, "T"));
    EXPECT_EQ(recover_folder_families(d.path).locks_removed, 0u);
    EXPECT_EQ(os::kind_of(folder_lock), os::Kind::file);
    ASSERT_TRUE(look_at_family(d.path, "T", &look));
    EXPECT_TRUE(look.owner_at_work);
    EXPECT_TRUE(look.stale_lock.empty());
    owner.release();
    EXPECT_EQ(os::kind_of(folder_lock), os::Kind::missing);
}
#endif

/* A damaged journal (the disk lost part of it), or one that names files
 * of another table: nothing of that table is touched, the message names
 * it, and the other tables of the folder go on as usual. */
TEST(Recovery, ADamagedJournalBlocksOnlyItsOwnTable)
{
    using Dir = const std::string &;
    struct Case {
        const char *what;
        std::function<void(Dir)> spoil;
    };
    const std::vector<Case> cases = {
        {"damaged",
         [](Dir d) {
             std::string j = read_file(os::join(d, "T.pdxkeep-journal"));
             j[20] ^= 1;
             write_file(os::join(d, "T.pdxkeep-journal"), j);
         }},
        {"another table's member",
         [](Dir d) { put_journal(d, "T", {{JournalStep::rename_new, "U.DB"}}); }},
        {"a file that is no member",
         [](Dir d) { put_journal(d, "T", {{JournalStep::remove_old, "notes.txt"}}); }},
        {"the journal of another table",
         [](Dir d) {
             put_journal(d, "U", {{JournalStep::rename_new, "U.DB"}});
             ASSERT_TRUE(os::rename_replace(os::join(d, "U.pdxkeep-journal"),
                                            os::join(d, "T.pdxkeep-journal")));
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        testutil::DbSession s;
        const std::string &d = s.data; /* the alias's folder */
        make_unfinished_swap(d);
        c.spoil(d);
        testutil::write_table(d, "U", {"DB"});
        write_file(os::join(d, "U.DB.pdxkeep-new"), "leftover");
        write_file(os::join(d, "notes.txt"), "notes");
        std::vector<std::string> before = testutil::names_in(d);

        FolderRecovery fr = recover_folder_families(d);
        ASSERT_EQ(fr.problems.size(), 1u);
        EXPECT_NE(fr.problems[0].text.find("table T"), std::string::npos) << fr.problems[0].text;
        EXPECT_EQ(fr.problems[0].text.find("next opened"), std::string::npos);
        before.erase(std::find(before.begin(), before.end(), "U.DB.pdxkeep-new"));
        EXPECT_EQ(testutil::names_in(d), before);
        EXPECT_EQ(read_file(os::join(d, "T.DB")), "old db");
        EXPECT_EQ(read_file(os::join(d, "T.DB.pdxkeep-new")), "new db");
        EXPECT_EQ(read_file(os::join(d, "notes.txt")), "notes");

        /* The engine: the folder opens and lists, U opens, T says why not. */
        hDBICur cur = 0;
        EXPECT_EQ(DbiOpenTableList(s.db, 0, 0, "*.DB", &cur), DBIERR_NONE) << s.last_error();
        EXPECT_EQ(DbiOpenTable(s.db, "U", "PARADOX", nullptr, nullptr, 0, dbiREADWRITE,
                               dbiOPENSHARED, xltFIELD, 0, nullptr, &cur),
                  DBIERR_NONE)
            << s.last_error();
        EXPECT_EQ(DbiOpenTable(s.db, "T", "PARADOX", nullptr, nullptr, 0, dbiREADWRITE,
                               dbiOPENSHARED, xltFIELD, 0, nullptr, &cur),
                  DBIERR_CORRUPT);
        EXPECT_NE(s.last_error().find("table T"), std::string::npos) << s.last_error();
    }
}

/* A folder (or on POSIX a FIFO) where one of our files would be: left
 * alone and reported with its table's name; the table is not replaced. */
TEST(Recovery, ANonFileNamedLikeOursIsLeftAloneAndReported)
{
    for (const char *name : {"T.DB.pdxkeep-new", "T.pdxkeep-journal"}) {
        SCOPED_TRACE(name);
        TempDir d;
        write_file(d.file("T.DB"), "old db");
        write_file(d.file("T.PX.pdxkeep-new"), "leftover");
        write_file(d.file("U.DB.pdxkeep-new"), "leftover");
        ASSERT_TRUE(os::make_dir(d.file(name)));
        FolderRecovery fr = recover_folder_families(d.path);
        ASSERT_EQ(fr.problems.size(), 1u);
        EXPECT_NE(fr.problems[0].text.find("table T"), std::string::npos) << fr.problems[0].text;
        EXPECT_TRUE(os::is_dir(d.file(name)));
        EXPECT_TRUE(os::exists(d.file("T.PX.pdxkeep-new")));
        EXPECT_FALSE(os::exists(d.file("U.DB.pdxkeep-new")));
        Replacement r;
        EXPECT_EQ(r.begin(d.path, "T").state, FamilyRecovery::State::blocked);
        os::remove_dir(d.file(name));
    }
#ifndef _WIN32
    TempDir d;
    write_file(d.file("T.DB"), "old db");
    ASSERT_EQ(mkfifo(d.file("T.pdxkeep-journal").c_str(), 0600), 0);
    FamilyRecovery r = recover_family(d.path, "T");
    EXPECT_EQ(r.state, FamilyRecovery::State::blocked);
    EXPECT_EQ(os::kind_of(d.file("T.pdxkeep-journal")), os::Kind::other);
#endif
}

/* Family members whose names differ in the case of Cyrillic letters
 * (клиенты.PX beside Клиенты.DB) are one table's: its journal takes them. */
TEST(Replacement, MembersNamedInAnotherCaseOfCyrillicLetters)
{
#ifdef _WIN32
    if (GetACP() != 1251)
        GTEST_SKIP() << "the ANSI code page is not 1251";
    const std::string upper = "\xCA\xEB\xE8\xE5\xED\xF2\xFB", lower = "\xEA\xEB\xE8\xE5\xED\xF2\xFB";
#else
    const std::string upper = "\xD0\x9A\xD0\xBB\xD0\xB8\xD0\xB5\xD0\xBD\xD1\x82\xD1\x8B";
    const std::string lower = "\xD0\xBA\xD0\xBB\xD0\xB8\xD0\xB5\xD0\xBD\xD1\x82\xD1\x8B";
#endif
    TempDir d;
    write_file(d.file(upper + ".DB"), "old db");
    write_file(d.file(lower + ".PX"), "old px");
    Replacement r;
    ASSERT_TRUE(r.begin(d.path, upper).ok());
    os::File *f = nullptr;
    ASSERT_TRUE(r.add(lower + ".PX", d.file(lower + ".PX"), &f));
    ASSERT_TRUE(f->write_at(0, "new px", 6));
    ASSERT_TRUE(r.add(upper + ".DB", d.file(upper + ".DB"), &f));
    ASSERT_TRUE(f->write_at(0, "new db", 6));
    Replacement::Outcome o = r.commit();
    ASSERT_TRUE(o.st) << os::describe(o.st, "commit");
    EXPECT_EQ(read_file(d.file(upper + ".DB")), "new db");
    EXPECT_EQ(read_file(d.file(lower + ".PX")), "new px");
}

/* A temporary's name taken by something else between begin()'s recovery
 * and the member's add (another program; or where a folder does not tell
 * cases apart, a case twin's leftover that recovery does not take for
 * this family's) is emptied and used, as it was before temporaries were
 * made as new files: the member is what was written, nothing else stays. */
namespace {
std::string g_take_name;
void take_the_name(uint64_t, const std::string &path)
{
    if (g_take_name.empty() || path.size() < g_take_name.size() ||
        path.compare(path.size() - g_take_name.size(), g_take_name.size(), g_take_name) != 0)
        return;
    g_take_name.clear();
    write_file(path, "somebody's bytes, longer than the new member");
}
} // namespace

TEST(Replacement, ATemporarysNameTakenMeanwhileIsEmptiedAndUsed)
{
    TempDir d;
    write_file(d.file("T.DB"), "old db");
    auto r = std::make_unique<Replacement>();
    ASSERT_TRUE(r->begin(d.path, "T").ok());
    g_take_name = "T.DB.pdxkeep-new";
    os::set_fault_hook(take_the_name);
    os::File *f = nullptr;
    os::Status st = r->add("T.DB", d.file("T.DB"), &f);
    os::set_fault_hook(nullptr);
    ASSERT_TRUE(g_take_name.empty()) << "the name was not taken before the add";
    ASSERT_TRUE(st) << os::describe(st, "add");
    ASSERT_TRUE(f->write_at(0, "new db", 6));
    Replacement::Outcome o = r->commit();
    ASSERT_TRUE(o.st) << os::describe(o.st, "commit");
    r.reset(); /* the lock, and the folder's lock file with it */
    EXPECT_EQ(read_file(d.file("T.DB")), "new db");
    EXPECT_EQ(testutil::names_in(d.path), std::vector<std::string>{"T.DB"});
}

/* ---- the journal of a group ------------------------------------------- */

namespace {

uint32_t test_crc32(const std::vector<uint8_t> &v)
{
    uint32_t crc = ~0u;
    for (uint8_t b : v) {
        crc ^= b;
        for (int k = 0; k < 8; k++)
            crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
    }
    return ~crc;
}

/* Version 3 bytes as the layout of journal.h gives them, without the
 * encoder's checks: what a damaged or foreign file may hold. */
std::vector<uint8_t> raw_group(const std::vector<JournalFamily> &families, uint16_t count = 0)
{
    std::vector<uint8_t> body;
    auto le16 = [](std::vector<uint8_t> &v, size_t x) {
        v.push_back(uint8_t(x));
        v.push_back(uint8_t(x >> 8));
    };
    for (const JournalFamily &f : families) {
        body.push_back(uint8_t(f.base.size()));
        body.insert(body.end(), f.base.begin(), f.base.end());
        le16(body, f.steps.size());
        for (const JournalStep &s : f.steps) {
            body.push_back(uint8_t(s.op));
            body.push_back(uint8_t(s.name.size()));
            body.insert(body.end(), s.name.begin(), s.name.end());
        }
    }
    std::vector<uint8_t> out = {0x50, 0x4B, 0x4A, 0x31, 0x0D, 0x0A, 0x1A, 0x0A};
    le16(out, 3);
    le16(out, count ? count : families.size());
    le16(out, body.size());
    le16(out, body.size() >> 16);
    out.insert(out.end(), body.begin(), body.end());
    uint32_t crc = test_crc32(out);
    for (int i = 0; i < 4; i++)
        out.push_back(uint8_t(crc >> (8 * i)));
    return out;
}

JournalFamily family_of(const std::string &base, std::vector<std::string> exts)
{
    JournalFamily f{base, {}};
    for (const std::string &e : exts)
        f.steps.push_back({JournalStep::rename_new, base + "." + e});
    return f;
}

std::vector<JournalFamily> many_families(size_t n, size_t steps_each = 1)
{
    std::vector<JournalFamily> v;
    for (size_t i = 0; i < n; i++) {
        JournalFamily f{"t" + std::to_string(i), {}};
        for (size_t k = 0; k < steps_each; k++)
            f.steps.push_back({JournalStep::rename_new, f.base + ".X" + std::to_string(k % 10) +
                                                            std::to_string(k / 10 % 10)});
        f.steps.back() = {JournalStep::rename_new, f.base + ".DB"};
        v.push_back(std::move(f));
    }
    return v;
}

} // namespace

/* Every shape a group journal may have, and every one it must not: each
 * row the families, whether the encoder writes them, and what the reader
 * makes of their bytes (written by the layout, not by the encoder). */
TEST(Journal, GroupJournalCases)
{
    const JournalFamily t = {"T", {{JournalStep::rename_new, "T.X02"},
                                   {JournalStep::remove_old, "t.VAL"},
                                   {JournalStep::rename_new, "T.DB"}}};
    const JournalFamily u = family_of("Orders", {"PX", "DB"});
    struct Case {
        const char *what;
        std::vector<JournalFamily> families;
        bool valid;
        const char *why; /* a part of the reader's words when not valid */
        uint16_t count = 0;  /* the family count written, when not theirs */
    };
    std::vector<JournalFamily> too_many_steps = many_families(2, 513);
    const std::vector<Case> cases = {
        {"two families", {t, u}, true, ""},
        {"the most families", many_families(journal_max_families), true, ""},
        {"the most steps", many_families(2, journal_max_steps / 2), true, ""},
        {"a family too many", many_families(journal_max_families + 1), false, "family count"},
        {"a step too many", too_many_steps, false, "step count"},
        {"a family's names that are its base's in another case",
         {t, family_of("Orders", {"px", "DB"}), family_of("orders2", {"DB"})}, true, ""},
        {"a family's names that are another's",
         {t, {"Orders", {{JournalStep::rename_new, "T.PX"}}}}, false, "another table (T.PX"},
        {"a name that is no member", {t, {"Orders", {{JournalStep::remove_old, "Orders.txt"}}}},
         false, "another table"},
        {"a family without steps", {t, {"Orders", {}}}, false, "never writes"},
        {"a family twice", {t, u, t}, false, "twice"},
        {"a count that says one family", {t, u}, false, "family count", 1},
        {"a count that says more than there are", {t, u}, false, "never writes", 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> encoded = encode_group_journal(c.families);
        /* (a wrong count is the bytes' fault, not the families') */
        EXPECT_EQ(!encoded.empty(), c.valid || c.count);
        const std::vector<uint8_t> bytes = raw_group(c.families, c.count);
        if (c.valid && !c.count) {
            EXPECT_EQ(encoded, bytes) << "the layout of journal.h";
        }
        std::vector<JournalFamily> back;
        std::string why;
        EXPECT_EQ(decode_group_journal(bytes, &back, &why), c.valid) << why;
        if (c.valid) {
            EXPECT_EQ(back, c.families);
            /* the journal of one table is no group's */
            std::string base;
            std::vector<JournalStep> steps;
            EXPECT_FALSE(decode_journal(bytes, &base, &steps, &why));
        } else {
            EXPECT_NE(why.find(c.why), std::string::npos) << why;
        }
    }
    /* One family is written as a version 2 journal, which every build reads. */
    EXPECT_EQ(encode_group_journal({t}), encode_journal("T", t.steps));
    EXPECT_TRUE(encode_group_journal({}).empty());
    /* Cut short anywhere, or any byte changed: never valid, and never
     * taken for a journal of one table (it may be a group's). */
    const std::vector<uint8_t> j = encode_group_journal({t, u});
    std::vector<JournalFamily> out;
    for (size_t n = 0; n < j.size(); n++) {
        std::vector<uint8_t> cut(j.begin(), j.begin() + n);
        EXPECT_FALSE(decode_group_journal(cut, &out)) << "cut at " << n;
        EXPECT_TRUE(may_be_group_journal(cut) || n >= 10) << "cut at " << n;
    }
    for (size_t i = 0; i < j.size(); i++) {
        std::vector<uint8_t> bad = j;
        bad[i] ^= 0x10;
        EXPECT_FALSE(decode_group_journal(bad, &out)) << "byte " << i;
        EXPECT_TRUE(may_be_group_journal(bad)) << "byte " << i;
    }
    EXPECT_FALSE(may_be_group_journal(encode_journal("T", t.steps)));
}

namespace {

/* A group's swap in d, cut short by a crash: tables T, U and V, each with
 * an old .DB and .PX and new ones beside them, under the group journal
 * named after T; U's .PX is renamed already. */
void make_unfinished_group(const std::string &d)
{
    for (const char *b : {"T", "U", "V"})
        for (const char *e : {"DB", "PX"}) {
            const std::string m = std::string(b) + "." + e;
            write_file(os::join(d, m), "old " + m);
            write_file(os::join(d, temp_name_for(m)), "new " + m);
        }
    write_file(os::join(d, "U.X02"), "old index that the new U has not");
    std::vector<JournalFamily> fs = {family_of("T", {"PX", "DB"}), family_of("U", {"PX", "DB"}),
                                     family_of("V", {"PX", "DB"})};
    fs[1].steps.insert(fs[1].steps.begin() + 1, {JournalStep::remove_old, "U.X02"});
    std::vector<uint8_t> j = encode_group_journal(fs);
    ASSERT_FALSE(j.empty());
    write_file(os::join(d, journal_name_for("T")), std::string(j.begin(), j.end()));
    ASSERT_TRUE(os::rename_replace(os::join(d, "U.PX.pdxkeep-new"), os::join(d, "U.PX")));
}

void expect_group_done(const std::string &d)
{
    for (const char *b : {"T", "U", "V"})
        for (const char *e : {"DB", "PX"}) {
            const std::string m = std::string(b) + "." + e;
            EXPECT_EQ(read_file(os::join(d, m)), "new " + m);
        }
    EXPECT_EQ(testutil::names_in(d),
              (std::vector<std::string>{"T.DB", "T.PX", "U.DB", "U.PX", "V.DB", "V.PX"}));
}

} // namespace

/* A group journal is carried out whole, whichever of its tables recovery
 * comes to first: the one it is named after, one whose temporaries have no
 * journal of their own (they are not taken for leftovers), one whose new
 * files are all in place, the folder, a replacement's begin.  While any
 * of its tables is held by another, nothing of any of them changes. */
TEST(Recovery, AGroupJournalIsCarriedOutUnderEveryTablesLock)
{
    struct Case {
        const char *what;
        std::function<FamilyRecovery(const std::string &)> recover;
    };
    const std::vector<Case> cases = {
        {"the table it is named after", [](const std::string &d) { return recover_family(d, "T"); }},
        {"a table with temporaries", [](const std::string &d) { return recover_family(d, "U"); }},
        {"another spelling", [](const std::string &d) { return recover_family(d, "v"); }},
        {"the folder",
         [](const std::string &d) {
             FolderRecovery fr = recover_folder_families(d);
             return fr.problems.empty() ? FamilyRecovery{} : fr.problems[0];
         }},
        {"a replacement's begin, of a table with nothing left to do",
         [](const std::string &d) {
             /* V's part done: nothing of V beside it, and the journal
              * still names it */
             for (const char *e : {"PX", "DB"})
                 EXPECT_TRUE(os::rename_replace(os::join(d, std::string("V.") + e + temp_suffix),
                                                os::join(d, std::string("V.") + e)));
             Replacement r;
             return r.begin(d, "V");
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir d;
        make_unfinished_group(d.path);
        /* the look sees the group's journal beside U, and no leftovers */
        FamilyLook look;
        ASSERT_TRUE(look_at_family(d.path, "U", &look));
        EXPECT_EQ(look.journal, journal_name_for("T"));
        EXPECT_EQ(look.group, (std::vector<std::string>{"T", "U", "V"}));
        EXPECT_TRUE(look.leftovers.empty());
        std::vector<JournalStep> steps;
        EXPECT_EQ(journal_problem(d.path, "U", look.journal, {"U.DB", "U.DB.pdxkeep-new"}, &steps),
                  "");
        EXPECT_EQ(steps.size(), 3u);
        {
            /* a table of the group held by another: busy, nothing changes */
            const std::vector<std::string> before = testutil::names_in(d.path);
            os::FamilyLock other;
            ASSERT_TRUE(take_family_lock(&other, d.path, "V"));
            for (const char *b : {"T", "U"}) {
                FamilyRecovery r = recover_family(d.path, b);
                EXPECT_EQ(r.result, DBIERR_LOCKED) << b << ": " << r.text;
                EXPECT_NE(r.text.find("T.pdxkeep-journal"), std::string::npos) << r.text;
            }
            EXPECT_TRUE(recover_folder_families(d.path).problems.empty());
            std::vector<std::string> now = testutil::names_in(d.path);
            now.erase(std::find(now.begin(), now.end(), folder_lock_name));
            EXPECT_EQ(now, before);
        }
        FamilyRecovery r = c.recover(d.path);
        ASSERT_TRUE(r.ok()) << r.text;
        expect_group_done(d.path);
    }
}

/* A group journal that cannot be read blocks the tables whose temporaries
 * it may name (and its own), which keep them; the other tables of the
 * folder go on.  Set aside, it takes all their temporaries along. */
TEST(Recovery, ADamagedGroupJournalBlocksItsTables)
{
    TempDir d;
    make_unfinished_group(d.path);
    std::string j = read_file(d.file(journal_name_for("T")));
    j[30] ^= 1;
    write_file(d.file(journal_name_for("T")), j);
    write_file(d.file("W.DB"), "a table of its own");
    const std::vector<std::string> before = testutil::names_in(d.path);
    for (const char *b : {"T", "U", "V"}) {
        FamilyRecovery r = recover_family(d.path, b);
        EXPECT_EQ(r.result, DBIERR_CORRUPT) << b << ": " << r.text;
        EXPECT_NE(r.text.find(d.file(journal_name_for("T"))), std::string::npos) << r.text;
        Replacement rep;
        EXPECT_EQ(rep.begin(d.path, b).result, DBIERR_CORRUPT) << b;
    }
    FolderRecovery fr = recover_folder_families(d.path);
    EXPECT_EQ(fr.problems.size(), 3u);
    EXPECT_EQ(testutil::names_in(d.path), before);
    /* W has nothing beside it: a replacement of it goes on */
    {
        Replacement w;
        EXPECT_TRUE(w.begin(d.path, "W").ok());
    }

    SetAside s = set_aside_journal(d.path, "U");
    ASSERT_EQ(s.result, DBIERR_NONE) << s.text;
    EXPECT_EQ(s.moved.size(), 6u); /* five temporaries, then the journal */
    EXPECT_EQ(s.moved.back(), journal_name_for("T"));
    for (const char *b : {"T", "U", "V"})
        EXPECT_TRUE(recover_family(d.path, b).ok()) << b;
    EXPECT_EQ(testutil::names_in(d.path),
              (std::vector<std::string>{"T.DB", "T.PX", "U.DB", "U.PX", "U.X02", "V.DB", "V.PX",
                                        "W.DB", "pdxkeep-kept"}));
}

#ifndef _WIN32
namespace {
std::string g_pause_dir; /* the folder whose group's swap the hook holds up */

/* At the rename of U.DB into place: says so, and waits for the word. */
void pause_at_u_db(uint64_t, const std::string &path)
{
    if (path != os::join(g_pause_dir, "U.DB"))
        return;
    write_file(os::join(os::dir_part(g_pause_dir), "paused"), "");
    while (os::kind_of(os::join(os::dir_part(g_pause_dir), "go")) != os::Kind::file)
        usleep(1000);
}
} // namespace

/* A group at work in another process, stopped in the middle of its swap:
 * every one of its tables is busy to a recovery, which changes nothing,
 * also for the table whose temporaries have no journal of their own. */
TEST(Recovery, ALiveGroupsTablesAreBusyToAnotherProcess)
{
    TempDir top;
    const std::string d = top.file("out");
    ASSERT_TRUE(os::make_dir(d));
    for (const char *b : {"T", "U", "V"})
        for (const char *e : {"DB", "PX"})
            write_file(os::join(d, std::string(b) + "." + e), std::string("old ") + b + "." + e);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        Replacement rs[3];
        std::vector<Replacement *> group;
        const char *bases[] = {"T", "U", "V"};
        for (int i = 0; i < 3; i++) {
            if (!rs[i].begin(d, bases[i]).ok())
                _exit(2);
            for (const char *e : {"DB", "PX"}) {
                os::File *f = nullptr;
                std::string m = std::string(bases[i]) + "." + e;
                if (!rs[i].add(m, "", &f) || !f->write_at(0, ("new " + m).data(), m.size() + 4))
                    _exit(3);
            }
            group.push_back(&rs[i]);
        }
        g_pause_dir = d;
        os::set_fault_hook(pause_at_u_db);
        for (const Replacement::Outcome &o : Replacement::commit_together(group))
            if (!o.st)
                _exit(4);
        _exit(0);
    }
    while (os::kind_of(top.file("paused")) != os::Kind::file)
        usleep(1000);
    const std::vector<std::string> before = testutil::names_in(d);
    EXPECT_NE(std::find(before.begin(), before.end(), "U.DB.pdxkeep-new"), before.end());
    for (const char *b : {"T", "U", "V"}) {
        FamilyRecovery r = recover_family(d, b);
        EXPECT_EQ(r.result, DBIERR_LOCKED) << b << ": " << r.text;
        Replacement rep;
        EXPECT_EQ(rep.begin(d, b).result, DBIERR_LOCKED) << b;
        FamilyLook look;
        ASSERT_TRUE(look_at_family(d, b, &look));
        EXPECT_TRUE(look.owner_at_work) << b;
    }
    FolderRecovery fr = recover_folder_families(d);
    EXPECT_TRUE(fr.problems.empty());
    EXPECT_EQ(testutil::names_in(d), before);
    write_file(top.file("go"), "");
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    for (const char *b : {"T", "U", "V"})
        for (const char *e : {"DB", "PX"})
            EXPECT_EQ(read_file(os::join(d, std::string(b) + "." + e)),
                      std::string("new ") + b + "." + e);
}
#endif
