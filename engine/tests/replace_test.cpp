/*
 * The replacement of a table family and its recovery: a whole journal is
 * completed and anything less never taken for one; recovery acts only on
 * a family whose lock it can take, only on files it can name as that
 * family's, and a family it cannot put right blocks only itself.
 */
#include "engine/replace.h"

#include "helpers.h"

#include <algorithm>
#include <functional>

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
