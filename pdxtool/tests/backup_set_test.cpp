/*
 * The portable half of `pdxtool backup` and `pdxtool pack --alias`: command
 * lines, dated folder names, the manifest, pruning (--keep) and the log.
 */
#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

#include <algorithm>

#include "os/file.h"
#include "paradox/testing/writer.h"
#include "pdxtool/backup_set.h"

namespace {

using namespace pdxtool;
namespace pt = paradox::testing;

using testsupport::TempDir;

void put(const std::string &path, const std::string &text)
{
    pt::write_file(path, std::vector<uint8_t>(text.begin(), text.end()));
}

std::string get(const std::string &path)
{
    std::vector<uint8_t> b = pt::read_file(path);
    return std::string(b.begin(), b.end());
}

/* ---- command lines ----------------------------------------------------- */

struct BackupCase {
    std::vector<std::string> args;
    const char *error;          /* a part of the fault, or "" for a good line */
    BackupCommand want;
};

TEST(CommandLine, Backup)
{
    const BackupCase cases[] = {
        {{"DATA", "/b"}, "", {"DATA", "/b", false, 0, ""}},
        {{"DATA", "/b", "--dated"}, "", {"DATA", "/b", true, 0, ""}},
        {{"--dated", "DATA", "--keep", "14", "/b", "--log", "n.log"}, "",
         {"DATA", "/b", true, 14, "n.log"}},
        {{"DATA", "/b", "--dated", "--keep=3", "--log=x y.log"}, "", {"DATA", "/b", true, 3, "x y.log"}},
        {{"DATA", "--", "--b"}, "", {"DATA", "--b", false, 0, ""}},
        {{"DATA", "/b", "--keep", "100000", "--dated"}, "", {"DATA", "/b", true, 100000, ""}},
        {{}, "an alias and a folder", {}},
        {{"DATA"}, "an alias and a folder", {}},
        {{"DATA", "/b", "/c"}, "an alias and a folder", {}},
        {{"", "/b"}, "must not be empty", {}},
        {{"DATA", "/b", "--keep", "14"}, "needs --dated", {}},
        {{"DATA", "/b", "--dated", "--keep", "0"}, "from 1 to", {}},
        {{"DATA", "/b", "--dated", "--keep", "100001"}, "from 1 to", {}},
        {{"DATA", "/b", "--dated", "--keep", "-1"}, "from 1 to", {}},
        {{"DATA", "/b", "--dated", "--keep", "1x"}, "from 1 to", {}},
        {{"DATA", "/b", "--dated", "--keep"}, "needs a value", {}},
        {{"DATA", "/b", "--log"}, "needs a value", {}},
        {{"DATA", "/b", "--log="}, "needs a value", {}},
        {{"DATA", "/b", "--dated", "--dated"}, "twice", {}},
        {{"DATA", "/b", "--dated=yes"}, "takes no value", {}},
        {{"DATA", "/b", "--keepp", "3"}, "unknown option --keepp", {}},
        {{"DATA", "/b", "--alias", "X"}, "unknown option --alias", {}},
    };
    for (const BackupCase &c : cases) {
        std::string line;
        for (const std::string &a : c.args)
            line += "[" + a + "]";
        BackupCommand got;
        std::string e = parse_backup_command(c.args, &got);
        if (*c.error) {
            EXPECT_NE(e.find(c.error), std::string::npos) << line << ": " << e;
            continue;
        }
        EXPECT_EQ(e, "") << line;
        EXPECT_EQ(got.alias, c.want.alias) << line;
        EXPECT_EQ(got.folder, c.want.folder) << line;
        EXPECT_EQ(got.dated, c.want.dated) << line;
        EXPECT_EQ(got.keep, c.want.keep) << line;
        EXPECT_EQ(got.log, c.want.log) << line;
    }
}

struct PackCase {
    std::vector<std::string> args;
    const char *error;
    PackCommand want;
};

TEST(CommandLine, Pack)
{
    const PackCase cases[] = {
        {{"A.db"}, "", {"", {"A.db"}, ""}},
        {{"A.db", "b/B.DB", "--log", "p.log"}, "", {"", {"A.db", "b/B.DB"}, "p.log"}},
        {{"--alias", "DATA"}, "", {"DATA", {}, ""}},
        {{"--log", "p.log", "--alias=DATA"}, "", {"DATA", {}, "p.log"}},
        {{"--", "--odd.db"}, "", {"", {"--odd.db"}, ""}},
        {{}, "needs --alias", {}},
        {{"--log", "p.log"}, "needs --alias", {}},
        {{"--alias"}, "needs a value", {}},
        {{"--alias", "DATA", "A.db"}, "not both", {}},
        {{"--alias", "A", "--alias", "B"}, "twice", {}},
        {{"--dated", "A.db"}, "unknown option", {}},
        {{""}, "must not be empty", {}},
    };
    for (const PackCase &c : cases) {
        std::string line;
        for (const std::string &a : c.args)
            line += "[" + a + "]";
        PackCommand got;
        std::string e = parse_pack_command(c.args, &got);
        if (*c.error) {
            EXPECT_NE(e.find(c.error), std::string::npos) << line << ": " << e;
            continue;
        }
        EXPECT_EQ(e, "") << line;
        EXPECT_EQ(got.alias, c.want.alias) << line;
        EXPECT_EQ(got.tables, c.want.tables) << line;
        EXPECT_EQ(got.log, c.want.log) << line;
    }
}

/* ---- names, manifest, log ---------------------------------------------- */

TEST(DatedFolders, NamesAndTheirShape)
{
    LocalTime t{2026, 3, 7, 2, 5, 9};
    EXPECT_EQ(dated_folder_name(t), "2026-03-07_020509");
    EXPECT_EQ(time_stamp(t), "2026-03-07 02:05:09");
    for (const char *good : {"2026-03-07_020509", "2026-03-07_020509-2", "1999-12-31_235959-10"})
        EXPECT_TRUE(is_dated_folder_name(good)) << good;
    for (const char *bad : {"2026-03-07_02050", "2026-03-07 020509", "2026-03-07_020509-",
                            "2026-03-07_020509-0", "2026-03-07_020509x", "x2026-03-07_020509",
                            "2026-3-07_020509", "backup", ""})
        EXPECT_FALSE(is_dated_folder_name(bad)) << bad;

    TempDir d;
    std::string first, second;
    ASSERT_TRUE(make_dated_folder(d.path, t, &first));
    ASSERT_TRUE(make_dated_folder(d.path, t, &second));
    EXPECT_EQ(os::file_part(first), "2026-03-07_020509");
    EXPECT_EQ(os::file_part(second), "2026-03-07_020509-2");
}

TEST(Manifest, TextAndTheTablesReadBack)
{
    Manifest m;
    m.alias = "DATA";
    m.started = {2026, 12, 22, 2, 0, 0};
    m.finished = {2026, 12, 22, 2, 0, 7};
    m.tables = {{"CLIENTS.db", "copied"},
                {"\xD0\xEB\xE0\xED: 2.db", "failed: busy: in use by another program"}};
    m.failures = 1;
    const std::string text = manifest_text(m);
    EXPECT_EQ(text, "pdxkeep backup 1\n"
                    "alias: DATA\n"
                    "started: 2026-12-22 02:00:00\n"
                    "table: CLIENTS.db: copied\n"
                    "table: \xD0\xEB\xE0\xED: 2.db: failed: busy: in use by another program\n"
                    "finished: 2026-12-22 02:00:07\n"
                    "result: incomplete, 1 of 2 tables failed\n");
    std::vector<std::string> tables;
    ASSERT_TRUE(manifest_tables(text, &tables));
    EXPECT_EQ(tables, (std::vector<std::string>{"CLIENTS.db", "\xD0\xEB\xE0\xED: 2.db"}));
    EXPECT_FALSE(manifest_tables("pdxkeep backup 2\ntable: A.db: copied\n", &tables));
    EXPECT_FALSE(manifest_tables("", &tables));
    EXPECT_TRUE(manifest_tables("pdxkeep backup 1\r\ntable: A.db: copied\r\n", &tables));
    EXPECT_EQ(tables, std::vector<std::string>{"A.db"});
}

TEST(Log, LinesAreStampedAndAppended)
{
    LocalTime t{2026, 12, 22, 2, 0, 7};
    EXPECT_EQ(log_line(t, "CLIENTS.db: copied"), "2026-12-22 02:00:07 CLIENTS.db: copied\n");
    EXPECT_EQ(log_line(t, "summary\n"), "2026-12-22 02:00:07 summary\n");
    TempDir d;
    const std::string log = os::join(d.path, "night.log");
    ASSERT_TRUE(append_to_file(log, log_line(t, "one")));
    ASSERT_TRUE(append_to_file(log, log_line(t, "two")));
    EXPECT_EQ(get(log), "2026-12-22 02:00:07 one\n2026-12-22 02:00:07 two\n");
    EXPECT_FALSE(append_to_file(os::join(d.path, "no/such/folder.log"), "x"));
}

/* ---- pruning ----------------------------------------------------------- */

/* A backup folder with a finished dated backup of one table per name. */
struct BackupSet : TempDir {
    std::string marked(const std::string &name, const std::vector<std::string> &tables)
    {
        std::string dir = os::join(path, name);
        os::make_dir(dir);
        Manifest m;
        m.alias = "DATA";
        for (const std::string &t : tables) {
            put(os::join(dir, t + ".DB"), "db");
            put(os::join(dir, t + ".PX"), "px");
            m.tables.push_back({t + ".db", "copied"});
        }
        EXPECT_TRUE(write_manifest(dir, m));
        return dir;
    }
    bool has(const std::string &name) const { return os::exists(os::join(path, name)); }
};

TEST(Prune, RemovesOnlyTheOldestMarkedBackupsBeyondKeep)
{
    BackupSet s;
    s.marked("2026-12-01_020000", {"A", "B"});
    s.marked("2026-12-02_020000", {"A"});
    s.marked("2026-12-03_020000", {"A"});
    s.marked("2026-12-03_020000-2", {"A"});
    s.marked("2026-12-04_020000", {"A"});
    /* Never candidates: a dated name without a manifest, with another
     * program's file of that name, and a manifest under another name. */
    os::make_dir(os::join(s.path, "2026-11-01_020000"));
    put(os::join(os::join(s.path, "2026-11-01_020000"), "A.DB"), "mine");
    os::make_dir(os::join(s.path, "2026-11-02_020000"));
    put(os::join(os::join(s.path, "2026-11-02_020000"), manifest_name), "notes\ntable: A.db: copied\n");
    std::string named = os::join(s.path, "before-upgrade");
    os::make_dir(named);
    put(os::join(named, manifest_name), std::string(manifest_magic) + "\n");

    EXPECT_EQ(marked_backups(s.path),
              (std::vector<std::string>{"2026-12-01_020000", "2026-12-02_020000",
                                        "2026-12-03_020000", "2026-12-03_020000-2",
                                        "2026-12-04_020000"}));
    std::vector<PruneStep> steps = prune_backups(s.path, 2, false);
    ASSERT_EQ(steps.size(), 3u);
    for (const PruneStep &p : steps)
        EXPECT_TRUE(p.removed) << p.name << ": " << p.why;
    EXPECT_FALSE(s.has("2026-12-01_020000"));
    EXPECT_FALSE(s.has("2026-12-02_020000"));
    EXPECT_FALSE(s.has("2026-12-03_020000"));
    EXPECT_TRUE(s.has("2026-12-03_020000-2"));
    EXPECT_TRUE(s.has("2026-12-04_020000"));
    EXPECT_EQ(get(os::join(os::join(s.path, "2026-11-01_020000"), "A.DB")), "mine");
    EXPECT_TRUE(s.has(os::join("2026-11-02_020000", manifest_name)));
    EXPECT_TRUE(s.has(os::join("before-upgrade", manifest_name)));
    /* Nothing more to do. */
    EXPECT_TRUE(prune_backups(s.path, 2, false).empty());
}

TEST(Prune, NothingAtAllAfterABackupWithAFailure)
{
    BackupSet s;
    for (const char *name : {"2026-12-01_020000", "2026-12-02_020000", "2026-12-03_020000"})
        s.marked(name, {"A"});
    EXPECT_TRUE(prune_backups(s.path, 1, true).empty());
    EXPECT_EQ(marked_backups(s.path).size(), 3u);
}

TEST(Prune, FilesTheManifestDoesNotListAreKeptWithTheirFolder)
{
    BackupSet s;
    std::string old = s.marked("2026-12-01_020000", {"A"});
    put(os::join(old, "readme.txt"), "the user's own note");
    put(os::join(old, "Z.DB"), "a table the manifest does not list");
    s.marked("2026-12-02_020000", {"A"});
    std::vector<PruneStep> steps = prune_backups(s.path, 1, false);
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_FALSE(steps[0].removed);
    EXPECT_NE(steps[0].why.find("kept"), std::string::npos) << steps[0].why;
    EXPECT_FALSE(os::exists(os::join(old, "A.DB")));
    EXPECT_FALSE(os::exists(os::join(old, "A.PX")));
    EXPECT_FALSE(os::exists(os::join(old, manifest_name)));
    EXPECT_EQ(get(os::join(old, "readme.txt")), "the user's own note");
    EXPECT_TRUE(os::exists(os::join(old, "Z.DB")));
    /* Without its manifest it is no candidate any more. */
    EXPECT_EQ(marked_backups(s.path), std::vector<std::string>{"2026-12-02_020000"});
}

} // namespace
