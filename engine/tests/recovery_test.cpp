/*
 * The journal of a pack's swap and the recovery of a folder: a whole
 * journal is completed, anything less is never taken for one, and the
 * leftovers of a pack that never reached its journal are removed unless
 * somebody holds the table.
 */
#include "engine/recovery.h"
#include "engine/swap_journal.h"

#include "helpers.h"

using namespace engine;
using testutil::read_file;
using testutil::TempDir;
using testutil::write_file;

namespace {

const std::vector<SwapRename> two_renames = {
    {"T.X02.pdxkeep-new", "T.X02"},
    {"T.DB.pdxkeep-new", "T.DB"},
};

/* The folder of a pack that wrote its journal: new members beside the old. */
void make_unfinished_swap(const TempDir &d)
{
    write_file(d.file("T.DB"), "old db");
    write_file(d.file("T.X02"), "old x");
    write_file(d.file("T.MB"), "blobs");
    write_file(d.file("T.DB.pdxkeep-new"), "new db");
    write_file(d.file("T.X02.pdxkeep-new"), "new x");
    ASSERT_TRUE(write_journal(d.path, "T", two_renames));
}

} // namespace

TEST(SwapJournal, RoundTrip)
{
    std::vector<uint8_t> j = encode_journal(two_renames);
    std::vector<SwapRename> back;
    ASSERT_TRUE(decode_journal(j, &back));
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[1].temp_name, "T.DB.pdxkeep-new");
    EXPECT_EQ(back[1].final_name, "T.DB");
}

/* A journal cut short anywhere, or with any byte changed, is not valid. */
TEST(SwapJournal, RejectsEveryTruncationAndEveryChangedByte)
{
    const std::vector<uint8_t> j = encode_journal(two_renames);
    std::vector<SwapRename> out;
    for (size_t n = 0; n < j.size(); n++) {
        std::vector<uint8_t> cut(j.begin(), j.begin() + n);
        EXPECT_FALSE(decode_journal(cut, &out)) << "cut at " << n;
    }
    for (size_t i = 0; i < j.size(); i++) {
        std::vector<uint8_t> bad = j;
        bad[i] ^= 0x10;
        EXPECT_FALSE(decode_journal(bad, &out)) << "byte " << i;
    }
    std::vector<uint8_t> longer = j;
    longer.push_back(0);
    EXPECT_FALSE(decode_journal(longer, &out));
}

TEST(SwapJournal, TakesOnlyPlainFileNames)
{
    TempDir d;
    for (const char *bad : {"../T.DB", "sub/T.DB", "sub\\T.DB", "", "..", "C:T.DB"})
        EXPECT_FALSE(write_journal(d.path, "T", {{"T.DB.pdxkeep-new", bad}})) << bad;
    EXPECT_FALSE(os::exists(d.file("T.pdxkeep-journal")));
}

TEST(Recovery, CompletesASwapFromItsJournal)
{
    TempDir d;
    make_unfinished_swap(d);
    /* The crash came after the first rename. */
    ASSERT_TRUE(os::rename_replace(d.file("T.X02.pdxkeep-new"), d.file("T.X02")));
    ASSERT_TRUE(recover_folder(d.path));
    EXPECT_EQ(read_file(d.file("T.DB")), "new db");
    EXPECT_EQ(read_file(d.file("T.X02")), "new x");
    EXPECT_EQ(read_file(d.file("T.MB")), "blobs");
    EXPECT_EQ(testutil::names_in(d.path), (std::vector<std::string>{"T.DB", "T.MB", "T.X02"}));
    /* Again: nothing left to do. */
    ASSERT_TRUE(recover_folder(d.path));
    EXPECT_EQ(read_file(d.file("T.DB")), "new db");
}

TEST(Recovery, RemovesTheLeftoversOfAPackWithoutJournal)
{
    TempDir d;
    write_file(d.file("T.DB"), "old db");
    write_file(d.file("T.DB.pdxkeep-new"), "half written");
    write_file(d.file("T.PX.pdxkeep-new"), "half written");
    write_file(d.file("T.pdxkeep-journal.tmp"), "cut short");
    write_file(d.file("U.DB"), "another table");
    ASSERT_TRUE(recover_folder(d.path));
    EXPECT_EQ(testutil::names_in(d.path), (std::vector<std::string>{"T.DB", "U.DB"}));
    EXPECT_EQ(read_file(d.file("T.DB")), "old db");
}

/* A pack at work holds its .DB: its temporaries are not touched, and the
 * next recovery after it has gone removes them. */
TEST(Recovery, LeavesTheTemporariesOfAHeldTable)
{
    TempDir d;
    write_file(d.file("T.DB"), "old db");
    write_file(d.file("T.DB.pdxkeep-new"), "being written");
    {
        os::File held;
        ASSERT_TRUE(held.open(d.file("T.DB"), os::Mode::read, os::Share::exclusive));
        ASSERT_TRUE(recover_folder(d.path));
        EXPECT_TRUE(os::exists(d.file("T.DB.pdxkeep-new")));
    }
    ASSERT_TRUE(recover_folder(d.path));
    EXPECT_FALSE(os::exists(d.file("T.DB.pdxkeep-new")));
}

/* A damaged journal (the disk lost part of it): nothing is guessed, every
 * file stays, and the folder is reported. */
TEST(Recovery, LeavesATableWithADamagedJournalAlone)
{
    TempDir d;
    make_unfinished_swap(d);
    std::string j = read_file(d.file("T.pdxkeep-journal"));
    j[20] ^= 1;
    write_file(d.file("T.pdxkeep-journal"), j);
    std::vector<std::string> before = testutil::names_in(d.path);
    EXPECT_FALSE(recover_folder(d.path));
    EXPECT_EQ(testutil::names_in(d.path), before);
    EXPECT_EQ(read_file(d.file("T.DB")), "old db");
    EXPECT_EQ(read_file(d.file("T.DB.pdxkeep-new")), "new db");
}

/* A journal whose check value is right but which names files other than the
 * table's own pack temporaries (another table, a file that is no
 * temporary): recovery renames nothing and reports the folder. */
TEST(Recovery, RenamesOnlyTheTablesOwnTemporaries)
{
    const std::vector<std::vector<SwapRename>> hostile = {
        {{"U.DB", "T.DB"}},                         /* another table over this one */
        {{"T.DB.pdxkeep-new", "U.DB"}},             /* over another table */
        {{"U.DB.pdxkeep-new", "U.DB"}},             /* another table's temporary */
        {{"T.DB.pdxkeep-new", "T.MB"}},             /* a temporary over the wrong member */
        {{"notes.txt", "T.DB"}},
    };
    for (const std::vector<SwapRename> &renames : hostile) {
        TempDir d;
        write_file(d.file("T.DB"), "old db");
        write_file(d.file("T.MB"), "blobs");
        write_file(d.file("U.DB"), "other table");
        write_file(d.file("T.DB.pdxkeep-new"), "new db");
        write_file(d.file("U.DB.pdxkeep-new"), "new other");
        write_file(d.file("notes.txt"), "notes");
        std::vector<uint8_t> j = encode_journal(renames);
        write_file(d.file("T.pdxkeep-journal"), std::string(j.begin(), j.end()));
        const std::string what = renames[0].temp_name + " -> " + renames[0].final_name;
        EXPECT_FALSE(recover_folder(d.path)) << what;
        EXPECT_EQ(read_file(d.file("T.DB")), "old db") << what;
        EXPECT_EQ(read_file(d.file("T.MB")), "blobs") << what;
        EXPECT_EQ(read_file(d.file("U.DB")), "other table") << what;
        EXPECT_EQ(read_file(d.file("notes.txt")), "notes") << what;
        EXPECT_TRUE(os::exists(d.file("T.pdxkeep-journal"))) << what;
        EXPECT_FALSE(write_journal(d.path, "T", renames)) << what;
    }
}

namespace {

std::string g_race_dir;
bool g_race_done = false;

/* Another process's pack, at the moment this recovery opens T.DB: it has
 * written its journal since the folder was listed, renamed its .X, and let
 * go of the old .DB to rename the new one over it. */
void pack_reaches_its_swap(uint64_t, const std::string &path)
{
    if (g_race_done || path != os::join(g_race_dir, "T.DB"))
        return;
    g_race_done = true;
    ASSERT_TRUE(write_journal(g_race_dir, "T", two_renames));
    ASSERT_TRUE(os::rename_replace(os::join(g_race_dir, "T.X02.pdxkeep-new"),
                                   os::join(g_race_dir, "T.X02")));
}

} // namespace

/* The temporaries seen without a journal may have got one by the time the
 * .DB is held: they are then the table's new members and must stay, or the
 * family would be left half new for good. */
TEST(Recovery, KeepsTheTemporariesOfASwapThatBeganAfterTheListing)
{
    TempDir d;
    write_file(d.file("T.DB"), "old db");
    write_file(d.file("T.X02"), "old x");
    write_file(d.file("T.DB.pdxkeep-new"), "new db");
    write_file(d.file("T.X02.pdxkeep-new"), "new x");
    g_race_dir = d.path;
    g_race_done = false;
    os::set_fault_hook(pack_reaches_its_swap);
    recover_folder(d.path);
    os::set_fault_hook(nullptr);
    ASSERT_TRUE(g_race_done);
    EXPECT_TRUE(os::exists(d.file("T.DB.pdxkeep-new")));
    ASSERT_TRUE(recover_folder(d.path));
    EXPECT_EQ(read_file(d.file("T.DB")), "new db");
    EXPECT_EQ(read_file(d.file("T.X02")), "new x");
}
