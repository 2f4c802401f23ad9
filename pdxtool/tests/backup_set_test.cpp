/*
 * The portable half of `pdxtool backup` and `pdxtool pack --alias`: command
 * lines, dated folder names, the manifest, pruning (--keep) and the log.
 */
#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

#include <algorithm>

#include "os/fault_injection.h"
#include "os/file.h"
#include "tests/support/table_writer.h"
#include "pdxtool/backup_set.h"
#include "pdxtool/command_lines.h"

namespace {

using namespace pdxtool;
namespace pt = paradox::testing;

using testsupport::TempDir;

// Copies the text by its length, with no terminator added, so the size on disk is the string's:
// put(path, ".DB") hands over 3 bytes, the size that BackupSet::backup writes into its manifests.
void put(const std::string &path, const std::string &text)
{
    pt::write_file(path, std::vector<uint8_t>(text.begin(), text.end()));
}

// Hands back the raw bytes as a string, so a byte order mark and CR LF can be compared literally
// with what was written.
std::string get(const std::string &path)
{
    std::vector<uint8_t> b = pt::read_file(path);
    return std::string(b.begin(), b.end());
}

/* ---- command lines ----------------------------------------------------- */

struct BackupCase {
    // What follows the command word, one string per argument, as the parser takes it.
    std::vector<std::string> args;
    const char *error;          /* a part of the fault, or "" for a good line */
    // Read for good lines only, so the faulty rows leave it {}. The values stand in the order
    // alias, folder, dated, keep, log; a keep of 0 is what a line without --keep gives.
    BackupCommand want;
};

// The good rows show that options may stand before, between or after the two names, that a value
// may be the next argument or follow "=", and that "--" ends the options, so "--b" after it is a
// folder. The number for --keep runs from 1 to 100000, both ends included, and is taken only
// together with --dated.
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
        // Each argument gets its own brackets, so an empty one or one with a blank can be told
        // apart in a failure message: {"", "/b"} prints as "[][/b]".
        std::string line;
        for (const std::string &a : c.args)
            line += "[" + a + "]";
        BackupCommand got;
        std::string e = parse_backup_command(c.args, &got);
        // An empty error marks a good line. For a fault, a part of the message is enough, so its
        // wording may change around that part; if the parser took the line after all, e is empty,
        // the search finds nothing and the row fails. What the parser left in got after a fault is
        // not looked at.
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

// Works as BackupCase does; the values of want stand in the order alias, tables, log.
struct PackCase {
    std::vector<std::string> args;
    const char *error;
    PackCommand want;
};

// Tables and --alias exclude each other, and one of the two must be there: a line with --log alone
// is refused just as an empty one is. After "--" a name such as "--odd.db" is a table and not an
// unknown option.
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
        // Compares the vectors element by element, so the tables must also come back in the order
        // of the command line and spelled as they were given.
        EXPECT_EQ(got.tables, c.want.tables) << line;
        EXPECT_EQ(got.log, c.want.log) << line;
    }
}

/* ---- names, manifest, log ---------------------------------------------- */

TEST(DatedFolders, NamesAndTheirShape)
{
    // The fields run from the year down to the second. The single digits are there to show the
    // padding: 3, 7, 2, 5 and 9 each become two digits in both forms.
    LocalTime t{2026, 3, 7, 2, 5, 9};
    EXPECT_EQ(dated_folder_name(t), "2026-03-07_020509");
    EXPECT_EQ(time_stamp(t), "2026-03-07 02:05:09");
    for (const char *good : {"2026-03-07_020509", "2026-03-07_020509-2", "1999-12-31_235959-10"})
        EXPECT_TRUE(is_dated_folder_name(good)) << good;
    // The shape is checked to the end of the name: a digit too few, a blank for the underscore, a
    // "-" with no number, the number 0, or text before or after the name each make it no dated
    // name.
    for (const char *bad : {"2026-03-07_02050", "2026-03-07 020509", "2026-03-07_020509-",
                            "2026-03-07_020509-0", "2026-03-07_020509x", "x2026-03-07_020509",
                            "2026-3-07_020509", "backup", "",
                            /* a restore's kept folders, never a backup's */
                            "2026-03-07_020509 before-restore T",
                            "2026-03-07_020509-2 set-aside T", "pdxkeep-kept"})
        EXPECT_FALSE(is_dated_folder_name(bad)) << bad;

    TempDir d;
    std::string first, second;
    ASSERT_TRUE(make_dated_folder(d.path, t, &first));
    // The first call has already made the folder of this second, so the same time gives a new
    // folder numbered "-2"; the one without a number counts as the first. An existing folder is
    // not handed out again.
    ASSERT_TRUE(make_dated_folder(d.path, t, &second));
    EXPECT_EQ(os::file_part(first), "2026-03-07_020509");
    EXPECT_EQ(os::file_part(second), "2026-03-07_020509-2");

    /* by the time, then by the number: "-10" after "-9" */
    std::vector<std::string> names = {"2026-03-07_020509-10", "2026-03-08_000000",
                                      "2026-03-07_020509-9", "2026-03-07_020509",
                                      "2026-03-07_020509-2"};
    // Sorting the names as plain strings would put "-10" before "-2", since '1' is less than '2'.
    // Pruning takes the oldest first, so such an order would make it choose the wrong folders.
    std::sort(names.begin(), names.end(), [](auto &a, auto &b) { return dated_before(a, b); });
    EXPECT_EQ(names, (std::vector<std::string>{"2026-03-07_020509", "2026-03-07_020509-2",
                                               "2026-03-07_020509-9", "2026-03-07_020509-10",
                                               "2026-03-08_000000"}));
    LocalTime got;
    EXPECT_TRUE(parse_time_stamp("2026-03-07 02:05:09", &got));
    EXPECT_EQ(got, t);
    // In turn: no seconds, month 13, a "T" for the blank, hour 24 and a leading blank. The parser
    // checks the ranges as well as the shape, and skips no blanks.
    for (const char *bad : {"2026-03-07 02:05", "2026-13-07 02:05:09", "2026-03-07T02:05:09",
                            "2026-03-07 24:05:09", " 2026-03-07 02:05:09"})
        EXPECT_FALSE(parse_time_stamp(bad, &got)) << bad;
}

// A digest of the right form that is not computed from any file here. The backups made for the
// pruning tests carry it too and are removed all the same, so those tests do not rest on contents
// matching their digests.
const std::string digest = "xxh128:0123456789abcdef0123456789abcdef";

/* "Клиенты" as the engine names it: in the ANSI code page (1251) on
 * Windows, in UTF-8 elsewhere; the manifest holds it in UTF-8. */
#ifdef _WIN32
const std::string klienty = "\xCA\xEB\xE8\xE5\xED\xF2\xFB";
#else
// Seven letters of two bytes each. On this side the name in memory and the name in the manifest
// are the same bytes; with the code page form they differ, and writing and reading the manifest
// must convert.
const std::string klienty = "\xD0\x9A\xD0\xBB\xD0\xB8\xD0\xB5\xD0\xBD\xD1\x82\xD1\x8B";
#endif

// Makes an entry that is not marked damaged. A test that wants a damaged copy sets damaged and
// damage itself and leaves the result at "copied".
ManifestTable table(const std::string &name, const std::string &result,
                    std::vector<ManifestMember> members = {})
{
    ManifestTable t;
    t.file_name = name;
    t.result = result;
    t.members = std::move(members);
    return t;
}

// Holds five tables: two sound, one damaged, two failed. The text expected in
// Version2TextAndItsWayBack spells this manifest out, and TextsThatAreNoManifest replaces pieces
// of that text, so a change here has to be carried into both.
Manifest sample_manifest()
{
    Manifest m;
    m.alias = "SALES";
    m.started = {2026, 12, 22, 2, 0, 0};
    m.finished = {2026, 12, 22, 2, 0, 7};
    m.tables.push_back(table("CLIENTS.db", "copied",
                             {{"CLIENTS.DB", 123456, digest}, {"CLIENTS.PX", 2048, digest}}));
    ManifestTable orders = table("ORDERS.db", "copied", {{"ORDERS.DB", 6144, digest}});
    // Damage is kept apart from the result, which stays "copied"; the manifest text joins the two
    // into "copied, damaged: " and the reason, and reading takes them apart again.
    orders.damaged = true;
    orders.damage = "ORDERS.DB: offset 0x1800: a record count beyond the block [block.count]";
    m.tables.push_back(orders);
    m.tables.push_back(table("STOCK.db", "failed: busy: in use by another program"));
    /* Cyrillic, in the engine's form, and a backslash, which the escape
     * marks */
    m.tables.push_back(table(klienty + ".db", "copied", {{klienty + ".DB", 0, digest}}));
    // The escape applies to results as well as to names: each backslash becomes \x5C, so
    // "D:\x\a.DB" is written as "D:\x5Cx\x5Ca.DB".
    m.tables.push_back(table("a\\b.db", "failed: open D:\\x\\a.DB: access denied"));
    return m;
}

// Compares what both a manifest built by hand and one read back hold. The version and the result
// line are left out: the tests build their manifests without setting them, and check them on the
// parsed one.
void expect_same(const Manifest &a, const Manifest &b)
{
    EXPECT_EQ(a.alias, b.alias);
    EXPECT_EQ(a.started, b.started);
    EXPECT_EQ(a.finished, b.finished);
    // An ASSERT leaves only this helper, not the test that called it; it is needed here because
    // the loop indexes both vectors by the length of the first.
    ASSERT_EQ(a.tables.size(), b.tables.size());
    for (size_t i = 0; i < a.tables.size(); i++) {
        const ManifestTable &x = a.tables[i], &y = b.tables[i];
        EXPECT_EQ(x.file_name, y.file_name) << i;
        EXPECT_EQ(x.result, y.result) << i;
        EXPECT_EQ(x.damaged, y.damaged) << i;
        EXPECT_EQ(x.damage, y.damage) << i;
        ASSERT_EQ(x.members.size(), y.members.size()) << i;
        for (size_t k = 0; k < x.members.size(); k++) {
            EXPECT_EQ(x.members[k].file_name, y.members[k].file_name);
            EXPECT_EQ(x.members[k].size, y.members[k].size);
            EXPECT_EQ(x.members[k].digest, y.members[k].digest);
        }
    }
}

TEST(Manifest, Version2TextAndItsWayBack)
{
    const Manifest m = sample_manifest();
    const std::string text = manifest_text(m);
    // The whole text is compared, so this pins the format byte for byte: the UTF-8 mark, CR LF,
    // the two-blank indent and the order of the lines. The last line is worked out from the
    // tables: STOCK.db and a\b.db failed, which is 2 of 5, and ORDERS.db is the 1 of 5 that was
    // copied but damaged.
    EXPECT_EQ(text,
              "\xEF\xBB\xBF"
              "pdxkeep backup 2\r\n"
              "alias: SALES\r\n"
              "started: 2026-12-22 02:00:00\r\n"
              "table: CLIENTS.db\r\n"
              "  result: copied\r\n"
              "  member: 123456 xxh128:0123456789abcdef0123456789abcdef CLIENTS.DB\r\n"
              "  member: 2048 xxh128:0123456789abcdef0123456789abcdef CLIENTS.PX\r\n"
              "table: ORDERS.db\r\n"
              "  result: copied, damaged: ORDERS.DB: offset 0x1800: a record count beyond the "
              "block [block.count]\r\n"
              "  member: 6144 xxh128:0123456789abcdef0123456789abcdef ORDERS.DB\r\n"
              "table: STOCK.db\r\n"
              "  result: failed: busy: in use by another program\r\n"
              "table: \xD0\x9A\xD0\xBB\xD0\xB8\xD0\xB5\xD0\xBD\xD1\x82\xD1\x8B.db\r\n"
              "  result: copied\r\n"
              "  member: 0 xxh128:0123456789abcdef0123456789abcdef "
              "\xD0\x9A\xD0\xBB\xD0\xB8\xD0\xB5\xD0\xBD\xD1\x82\xD1\x8B.DB\r\n"
              "table: a\\x5Cb.db\r\n"
              "  result: failed: open D:\\x5Cx\\x5Ca.DB: access denied\r\n"
              "finished: 2026-12-22 02:00:07\r\n"
              "result: incomplete: 2 of 5 tables failed, 1 of 5 tables copied but damaged\r\n");
    Manifest back;
    ASSERT_TRUE(parse_manifest(text, &back));
    EXPECT_EQ(back.version, 2u);
    expect_same(back, m);
    EXPECT_EQ(back.result, "incomplete: 2 of 5 tables failed, 1 of 5 tables copied but damaged");
    EXPECT_FALSE(is_counted(back));
    /* read with LF line ends and without the mark too */
    std::string lf;
    // The first three bytes are the UTF-8 mark, which is one character but three bytes long.
    for (char c : text.substr(3))
        if (c != '\r')
            lf += c;
    // Reads into the manifest that already holds the first reading. The parser has to start it
    // afresh: if it appended, there would be ten tables and not five, and expect_same would stop
    // at the count.
    ASSERT_TRUE(parse_manifest(lf, &back));
    expect_same(back, m);
}

/* A name holding line ends cannot make lines of its own: it reads back as
 * the one name it is, and the manifest keeps its tables. */
TEST(Manifest, ANameCannotForgeALine)
{
    Manifest m;
    m.alias = "SALES";
    const std::string forged = "X.db\r\n  result: copied\r\ntable: EVIL.db\n  result: copied";
    m.tables.push_back(table(forged, "copied", {{"X.DB\ntable: EVIL2.db", 1, digest}}));
    m.tables.push_back(table("B.db", "failed: open B.DB\n  member: 1 x EVIL.DB"));
    const std::string text = manifest_text(m);
    // take_line cuts the first line off rest, so the loop ends once rest is empty. The view points
    // into text, which therefore has to outlive the loop.
    for (std::string_view rest = text; !rest.empty();) {
        std::string_view line = os::take_line(rest);
        EXPECT_NE(line.substr(0, 12), "table: EVIL") << line;
        // A search backwards from position 0 can match only at the very start, so this asks
        // whether the line begins with the forged member. The same words further inside an escaped
        // line are allowed.
        EXPECT_NE(line.rfind("  member: 1 x EVIL", 0), 0u) << line;
    }
    Manifest back;
    ASSERT_TRUE(parse_manifest(text, &back));
    expect_same(back, m);
    EXPECT_EQ(back.tables[0].file_name, forged);
}

TEST(Manifest, Version1IsStillRead)
{
    // Version 1 puts the name and the result of a table on one line, parted by ": ", which either
    // may contain. In the second table neither the first nor the last ": " is the right place to
    // cut: the name is all up to ".db", with a ": " inside it, and the result has two more. The
    // name's bytes are not valid UTF-8 and must come back unchanged.
    const std::string v1 = "pdxkeep backup 1\n"
                           "alias: DATA\n"
                           "started: 2026-12-22 02:00:00\n"
                           "table: CLIENTS.db: copied\n"
                           "table: \xD0\xEB\xE0\xED: 2.db: failed: busy: in use by another program\n"
                           "finished: 2026-12-22 02:00:07\n"
                           "result: incomplete, 1 of 2 tables failed\n";
    Manifest m;
    ASSERT_TRUE(parse_manifest(v1, &m));
    EXPECT_EQ(m.version, 1u);
    EXPECT_EQ(m.alias, "DATA");
    EXPECT_EQ(m.finished, (LocalTime{2026, 12, 22, 2, 0, 7}));
    ASSERT_EQ(m.tables.size(), 2u);
    EXPECT_EQ(m.tables[0].file_name, "CLIENTS.db");
    // Version 1 lists no members, so a table without them still has to pass as sound when its
    // result is "copied".
    EXPECT_TRUE(is_sound(m.tables[0]));
    EXPECT_EQ(m.tables[1].file_name, "\xD0\xEB\xE0\xED: 2.db");
    EXPECT_EQ(m.tables[1].result, "failed: busy: in use by another program");
    EXPECT_FALSE(is_counted(m));

    // The started and finished lines may be absent; the tables and the result decide whether the
    // backup counts.
    ASSERT_TRUE(parse_manifest("pdxkeep backup 1\r\nalias: DATA\r\ntable: A.db: copied\r\n"
                               "result: complete\r\n", &m));
    EXPECT_TRUE(is_counted(m));
    /* what an alias without tables gave: "complete", and no table */
    ASSERT_TRUE(parse_manifest("pdxkeep backup 1\nalias: DATA\nresult: complete\n", &m));
    // A result of "complete" is not enough: at least one table is needed too. Otherwise such empty
    // backups would fill the number to keep and push out those that hold data.
    EXPECT_FALSE(is_counted(m));
}

TEST(Manifest, ResultLine)
{
    struct Case {
        std::vector<ManifestTable> tables;
        // Failures that belong to no table. With 1 here the result is incomplete even though the
        // one table listed was copied, since tables that were never listed may be absent from the
        // backup.
        size_t other;
        const char *want;
    };
    ManifestTable damaged = table("D.db", "copied");
    damaged.damaged = true;
    const Case cases[] = {
        {{table("A.db", "copied")}, 0, "complete"},
        {{table("A.db", "copied"), table("B.db", "copied")}, 0, "complete"},
        {{}, 0, "incomplete: no tables"},
        {{table("A.db", "copied")}, 1, "incomplete: the table list could not be read to its end"},
        {{table("A.db", "failed: busy")}, 0, "incomplete: 1 of 1 table failed"},
        {{table("A.db", "copied"), damaged}, 0, "incomplete: 1 of 2 tables copied but damaged"},
    };
    for (const Case &c : cases) {
        Manifest m;
        m.alias = "A";
        m.tables = c.tables;
        m.other_failures = c.other;
        EXPECT_EQ(manifest_result(m), c.want);
        Manifest back;
        // Sends each result through the text and back, so the line that is written is also one the
        // parser accepts. Only the exact result "complete" makes the backup count; a damaged copy
        // is as good as a failure there.
        ASSERT_TRUE(parse_manifest(manifest_text(m), &back));
        EXPECT_EQ(back.result, c.want);
        EXPECT_EQ(is_counted(back), std::string(c.want) == "complete") << c.want;
    }
}

TEST(Manifest, TextsThatAreNoManifest)
{
    const std::string good = manifest_text(sample_manifest());
    // Changes the first match only, in a fresh copy of the good text, so each bad text has a
    // single fault. The piece must occur in it: when it does not, the check reports that and
    // replace then throws, as npos lies beyond the end.
    auto replaced = [&](const std::string &from, const std::string &to) {
        std::string t = good;
        size_t at = t.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return t.replace(at, from.size(), to);
    };
    // Each text breaks one rule of the reader. The cut of 20 bytes takes "copied but damaged" and
    // its CR LF off the last line, so a manifest whose writing was broken off is not taken for a
    // whole one. A failed table may have no members, a size must be digits only and fit its type,
    // an escape must be two hex digits, and nothing may follow the result line.
    const std::string bad[] = {
        "",
        "pdxkeep backup 3\r\nalias: A\r\n",
        "notes\r\ntable: A.db: copied\r\n",
        good.substr(0, good.size() - 20),                                     /* cut short */
        good + "table: EVIL.db\r\n",                                          /* after the end */
        replaced("started: 2026-12-22 02:00:00", "started: yesterday"),
        replaced("  result: copied\r\n", "  result: fine\r\n"),
        replaced("  result: failed: busy", "  result: failed: \\xZZbusy"),
        replaced("  result: failed: busy: in use by another program\r\n",
                 "  result: failed: busy\r\n  member: 1 " + digest + " STOCK.DB\r\n"),
        replaced("  member: 2048 ", "  member: 2x48 "),
        replaced("  member: 2048 ", "  member: 99999999999999999999999 "),
        replaced("table: STOCK.db", "table: "),
        replaced("result: incomplete", "result: fine"),
    };
    for (const std::string &t : bad) {
        Manifest m;
        EXPECT_FALSE(parse_manifest(t, &m)) << t;
        // A refused text leaves no tables behind, even where the fault is in the last line and
        // five good tables stand before it. A caller that overlooked the failure would find
        // nothing to act on.
        EXPECT_TRUE(m.tables.empty());
    }
}

TEST(Log, LinesAreStampedEscapedAndAppended)
{
    LocalTime t{2026, 12, 22, 2, 0, 7};
    EXPECT_EQ(log_line(t, "CLIENTS.db: copied"), "2026-12-22 02:00:07 CLIENTS.db: copied\r\n");
    // A line end at the end of the message is dropped, while one inside it becomes \x0A, so one
    // message is one line. A backslash stays as it is, unlike in the manifest: the log is there to
    // be read, and its text cannot be turned back without doubt.
    EXPECT_EQ(log_line(t, "summary\n"), "2026-12-22 02:00:07 summary\r\n");
    EXPECT_EQ(log_line(t, "A\nB.db: copied into D:\\b"),
              "2026-12-22 02:00:07 A\\x0AB.db: copied into D:\\b\r\n");
    TempDir d;
    /* its folder is made, one level, as the backup folder is */
    const std::string log = os::join(os::join(d.path, "backups"), "night.log");
    {
        LogFile f;
        ASSERT_TRUE(f.open(log));
        ASSERT_TRUE(f.append(t, "one"));
    }
    {
        // A second LogFile on the same path adds to the end and writes no second mark: the
        // expected text has the mark once, followed by both lines.
        LogFile f;
        ASSERT_TRUE(f.open(log));
        ASSERT_TRUE(f.append(t, "two"));
    }
    EXPECT_EQ(get(log), "\xEF\xBB\xBF" "2026-12-22 02:00:07 one\r\n2026-12-22 02:00:07 two\r\n");
    LogFile f;
    // Two folders are missing here, "no" and "such", and open makes one level at most. A folder in
    // the place of the log is refused with an error of its own, and after a failed open append
    // fails too.
    EXPECT_FALSE(f.open(os::join(d.path, "no/such/folder.log")));
    EXPECT_EQ(f.open(d.path).err, os::Err::not_file);
    EXPECT_FALSE(f.append(t, "x"));
#ifndef _WIN32
    put(d.file("theirs"), "private");
    ASSERT_EQ(symlink(d.file("theirs").c_str(), d.file("link.log").c_str()), 0);
    // A log path that is a link is refused, not followed. The file it names keeps its exact
    // contents, so open has neither emptied it nor put a mark in it.
    EXPECT_EQ(f.open(d.file("link.log")).err, os::Err::link);
    EXPECT_EQ(get(d.file("theirs")), "private");
#endif
}

/* ---- retention --------------------------------------------------------- */

/* A backup folder with dated backups made to order: each table sound
 * ('s'), copied but damaged ('d') or failed ('f'). */
struct BackupSet : TempDir {
    struct T {
        std::string base;
        // Sound unless said otherwise, so {"A"} in the tests below stands for a sound table and
        // {"B", 'f'} for a failed one.
        char state = 's';
    };
    // Makes the folder, its files and its manifest, and returns the folder's path. The start is
    // read out of the folder's name, so name and manifest agree; a test that needs them to differ
    // writes the manifest again afterwards.
    std::string backup(const std::string &name, const std::vector<T> &tables,
                       const std::string &alias = "DATA")
    {
        std::string dir = os::join(path, name);
        os::make_dir(dir);
        Manifest m;
        m.alias = alias;
        is_dated_folder_name(name, &m.started);
        m.finished = m.started;
        for (const T &t : tables) {
            ManifestTable mt = table(t.base + ".db", "copied");
            // A failed table gets neither files nor members, as the parser refuses a manifest in
            // which a failed table lists some.
            if (t.state == 'f') {
                mt.result = "failed: busy: in use by another program";
            } else {
                // The contents of each file are its own extension, which gives the size of 3 in
                // the member entry.
                for (const char *ext : {".DB", ".PX"}) {
                    put(os::join(dir, t.base + ext), ext);
                    mt.members.push_back({t.base + ext, 3, digest});
                }
                mt.damaged = t.state == 'd';
                mt.damage = mt.damaged ? "bad block" : "";
            }
            m.tables.push_back(mt);
        }
        // An EXPECT, because an ASSERT can be used only in a function that returns void.
        EXPECT_TRUE(write_manifest(dir, m));
        return dir;
    }
    bool has(const std::string &name) const { return os::exists(os::join(path, name)); }
    // Prunes as the run that made the backup named own would. Its start is taken from that name,
    // so own need not exist in the set, and one test relies on that. The alias is DATA throughout,
    // which is also what backup() uses by default.
    std::vector<PruneStep> prune(const std::string &own, unsigned keep)
    {
        Retention r;
        r.alias = "DATA";
        r.own = own;
        is_dated_folder_name(own, &r.started);
        r.keep = keep;
        return prune_backups(path, r);
    }
};

// Turns the steps into one line each, so that a single comparison covers what was done, to which
// folder, why and in which order.
std::string said(const std::vector<PruneStep> &steps)
{
    std::string s;
    for (const PruneStep &p : steps)
        s += (p.what == PruneStep::What::removed ? "removed " :
              p.what == PruneStep::What::kept    ? "kept "
                                                 : "warning ") +
             p.name + (p.why.empty() ? "" : ": " + p.why) + "\n";
    return s;
}

TEST(Prune, RemovesOnlyTheOldestCountedBackupsOfItsAliasBeyondKeep)
{
    BackupSet s;
    s.backup("2026-12-01_020000", {{"A"}, {"B"}});
    s.backup("2026-12-02_020000", {{"A"}});
    s.backup("2026-12-03_020000", {{"A"}, {"B"}});
    s.backup("2026-12-03_020000-2", {{"A"}, {"B"}});
    s.backup("2026-12-04_020000", {{"A"}, {"B"}});
    /* A backup of version 1, which lists no members: its tables' families
     * go. */
    const std::string v1 = s.sub("2026-11-30_020000");
    put(os::join(v1, "A.DB"), "a");
    put(os::join(v1, "a.MB"), "a");
    // The alias is "data" and one file is a.MB, while the prune is for DATA and the table is A.db:
    // both are matched without regard to case. B.db is listed but has no files here, which does
    // not keep the folder from being removed.
    put(os::join(v1, manifest_name), "pdxkeep backup 1\nalias: data\ntable: A.db: copied\n"
                                      "table: B.db: copied\nresult: complete\n");
    /* Never candidates: a dated name without a manifest, with another
     * program's file of that name; a text of that name that is no
     * manifest; a manifest under another name; another alias's backups. */
    const std::string bare = s.sub("2026-11-01_020000");
    put(os::join(bare, "A.DB"), "mine");
    put(os::join(s.sub("2026-11-02_020000"), manifest_name), "notes\ntable: A.db: copied\n");
    put(os::join(s.sub("before-upgrade"), manifest_name), manifest_text(Manifest{}));
    s.backup("2026-11-03_020000", {{"A"}}, "OTHER");
    // An alias that merely begins with DATA is another alias; the names are compared whole.
    s.backup("2026-12-02_030000", {{"A"}}, "DATA2");

    // With keep 2, 12-04 and the second backup of 12-03 are the newest two and stay. The four
    // older ones of the alias go, oldest first, and tables A and B both have sound copies in what
    // stays. The unreadable manifest gives a warning, while the folder without a manifest is
    // passed over in silence.
    EXPECT_EQ(said(s.prune("2026-12-04_020000", 2)),
              "warning 2026-11-02_020000: its manifest does not read (damaged, or of a later "
              "pdxtool); left alone\n"
              "removed 2026-11-30_020000\n"
              "removed 2026-12-01_020000\n"
              "removed 2026-12-02_020000\n"
              "removed 2026-12-03_020000\n");
    for (const char *gone : {"2026-11-30_020000", "2026-12-01_020000", "2026-12-02_020000",
                             "2026-12-03_020000"})
        EXPECT_FALSE(s.has(gone)) << gone;
    for (const char *stays : {"2026-12-03_020000-2", "2026-12-04_020000", "2026-11-03_020000",
                              "2026-12-02_030000", "before-upgrade"})
        EXPECT_TRUE(s.has(os::join(stays, manifest_name))) << stays;
    EXPECT_EQ(get(os::join(bare, "A.DB")), "mine");
    EXPECT_TRUE(s.has(os::join("2026-11-02_020000", manifest_name)));
    /* Nothing more to do. */
    EXPECT_EQ(said(s.prune("2026-12-04_020000", 2)),
              "warning 2026-11-02_020000: its manifest does not read (damaged, or of a later "
              "pdxtool); left alone\n");
}

/* A run that does not count itself (a table failed or damaged, no table,
 * no manifest) removes nothing: the older backups are what there is. */
TEST(Prune, NothingAtAllWhenThisRunDoesNotCount)
{
    for (const std::vector<BackupSet::T> &own :
         {std::vector<BackupSet::T>{{"A"}, {"B", 'f'}}, {{"A"}, {"B", 'd'}}, {}}) {
        // A new set for each case, so what one case might wrongly remove cannot hide in the next.
        BackupSet s;
        for (const char *name : {"2026-12-01_020000", "2026-12-02_020000", "2026-12-03_020000"})
            s.backup(name, {{"A"}, {"B"}});
        s.backup("2026-12-04_020000", own);
        // With keep 1 the three older backups would be over the number, so an empty list shows
        // that the run's own state is looked at before anything is removed.
        EXPECT_EQ(said(s.prune("2026-12-04_020000", 1)), "");
        EXPECT_EQ(said(s.prune("2026-12-05_020000", 1)), ""); /* not there at all */
        for (const char *name : {"2026-12-01_020000", "2026-12-02_020000", "2026-12-03_020000"})
            EXPECT_TRUE(s.has(os::join(name, "A.DB"))) << name;
    }
}

TEST(Prune, FilesTheManifestDoesNotListAreKeptWithTheirFolder)
{
    BackupSet s;
    std::string old = s.backup("2026-12-01_020000", {{"A"}});
    put(os::join(old, "readme.txt"), "the user's own note");
    put(os::join(old, "Z.DB"), "a table the manifest does not list");
    put(os::join(old, "A.X02"), "a member the manifest does not list");
    /* a manifest that lists a file of no family of its tables */
    Manifest m;
    ASSERT_TRUE(parse_manifest(get(os::join(old, manifest_name)), &m));
    // A file goes only if the manifest lists it and it also belongs to the family of one of its
    // tables. readme.txt is now listed but is of no family, A.X02 is of A's family but not listed,
    // and Z.DB is neither; all three stay.
    m.tables[0].members.push_back({"readme.txt", 19, digest});
    ASSERT_TRUE(write_manifest(old, m));
    s.backup("2026-12-02_020000", {{"A"}});
    // Here "kept" speaks of the folder and its other files only: A.DB, A.PX and the manifest are
    // gone, as the checks below show.
    EXPECT_EQ(said(s.prune("2026-12-02_020000", 1)),
              "kept 2026-12-01_020000: other files are in it, which are kept\n");
    EXPECT_FALSE(os::exists(os::join(old, "A.DB")));
    EXPECT_FALSE(os::exists(os::join(old, "A.PX")));
    EXPECT_FALSE(os::exists(os::join(old, manifest_name)));
    EXPECT_EQ(get(os::join(old, "readme.txt")), "the user's own note");
    EXPECT_TRUE(os::exists(os::join(old, "Z.DB")));
    EXPECT_TRUE(os::exists(os::join(old, "A.X02")));
    /* Without its manifest it is no candidate any more. */
    EXPECT_EQ(said(s.prune("2026-12-02_020000", 1)), "");
}

#ifndef _WIN32
/* A dated name that is a link to a folder with a backup of the alias:
 * not counted and not followed, and what it names stays whole. */
TEST(Prune, ALinkNamedAsABackupIsNotFollowed)
{
    BackupSet s, elsewhere;
    const std::string target = elsewhere.backup("2026-11-01_020000", {{"A"}});
    ASSERT_EQ(symlink(target.c_str(), s.file("2026-11-01_020000").c_str()), 0);
    s.backup("2026-12-01_020000", {{"A"}});
    s.backup("2026-12-02_020000", {{"A"}});
    EXPECT_EQ(said(s.prune("2026-12-02_020000", 1)),
              "warning 2026-11-01_020000: a link, not a folder of this backup set; not followed\n"
              "removed 2026-12-01_020000\n");
    EXPECT_EQ(os::kind_of(s.file("2026-11-01_020000")), os::Kind::link);
    for (const char *name : {"A.DB", "A.PX", manifest_name})
        EXPECT_TRUE(os::exists(os::join(target, name))) << name;
    /* and keep 1 does not take the link for one of the two */
    EXPECT_TRUE(s.has("2026-12-02_020000"));
}

/* The old backup's folder is swapped for a link to a backup elsewhere
 * between the look at the set and its removal: at the removal's open of
 * the folder, or once it is open, before its first file goes. */
std::string g_swap_folder, g_swap_at_path, g_swap_target;
// The hook has no parameter for a test's state, so it reads these. g_swap_seen counts the calls
// for g_swap_at_path, and the swap happens at the call numbered g_swap_at.
int g_swap_seen = 0, g_swap_at = 0;

void swap_for_link(uint64_t, const std::string &path)
{
    // The count goes up only when the path matches, as || stops at the first true part.
    if (path != g_swap_at_path || ++g_swap_seen != g_swap_at)
        return;
    // The real folder is moved aside, not deleted, so the test can look afterwards at what was
    // removed in it. Its old name must be free before the link can take it.
    ASSERT_EQ(rename(g_swap_folder.c_str(), (g_swap_folder + ".moved").c_str()), 0);
    ASSERT_EQ(symlink(g_swap_target.c_str(), g_swap_folder.c_str()), 0);
}

TEST(Prune, AFolderSwappedForALinkMeanwhileIsNotFollowed)
{
    for (const bool opened : {false, true}) {
        BackupSet s, elsewhere;
        g_swap_target = elsewhere.backup("2026-11-01_020000", {{"A"}});
        g_swap_folder = s.backup("2026-12-01_020000", {{"A"}});
        s.backup("2026-12-02_020000", {{"A"}});
        /* the folder is opened by the look (1) and by the removal (2) */
        g_swap_at_path = opened ? os::join(g_swap_folder, "A.DB") : g_swap_folder;
        g_swap_at = opened ? 1 : 2;
        g_swap_seen = 0;
        os::set_fault_hook(swap_for_link);
        os::inject_fault(0, os::Fault::none);
        // Put into a string while the hook is set; the hook is taken off before the checks, which
        // touch the same paths and would otherwise run it again.
        const std::string got = said(s.prune("2026-12-02_020000", 1));
        os::set_fault_hook(nullptr);
        ASSERT_EQ(g_swap_seen, g_swap_at) << opened;
        // For the opened case this is only the beginning of the output, with no line end, so the
        // comparison below takes just as many characters of what was said.
        const std::string want = opened ? "kept 2026-12-01_020000: remove " + g_swap_folder +
                                              ": a symbolic link, which is not followed"
                                        : "kept 2026-12-01_020000: it is a link now, which is "
                                          "not followed\n";
        EXPECT_EQ(got.substr(0, want.size()), want);
        for (const char *name : {"A.DB", "A.PX", manifest_name})
            EXPECT_TRUE(os::exists(os::join(g_swap_target, name))) << opened << " " << name;
        EXPECT_EQ(os::kind_of(g_swap_folder), os::Kind::link);
        /* what was removed was removed in the folder the look had found */
        EXPECT_EQ(os::exists(os::join(g_swap_folder + ".moved", "A.DB")), !opened);
        unlink(g_swap_folder.c_str());
    }
}
#endif

/* A folder dated later than this run's start (a clock that was once
 * wrong) is neither counted nor removed, and this run's own backup stays
 * whatever the names say. */
TEST(Prune, AFolderDatedLaterThanThisRunIsReportedAndThisRunsBackupStays)
{
    BackupSet s;
    s.backup("2031-01-01_020000", {{"A"}});
    s.backup("2026-12-01_020000", {{"A"}});
    /* a name in the past, but a manifest from the future */
    std::string odd = s.backup("2026-12-02_020000", {{"A"}});
    Manifest m;
    ASSERT_TRUE(parse_manifest(get(os::join(odd, manifest_name)), &m));
    // By its name this folder is older than the run and would be one to remove with keep 1. The
    // start in the manifest is enough to take it out of the count.
    m.started = {2030, 5, 5, 0, 0, 0};
    ASSERT_TRUE(write_manifest(odd, m));
    s.backup("2026-12-03_020000", {{"A"}});
    EXPECT_EQ(said(s.prune("2026-12-03_020000", 1)),
              "warning 2026-12-02_020000: dated later than this backup's start (2026-12-03 "
              "02:00:00); neither counted nor removed\n"
              "warning 2031-01-01_020000: dated later than this backup's start (2026-12-03 "
              "02:00:00); neither counted nor removed\n"
              "removed 2026-12-01_020000\n");
    for (const char *name : {"2026-12-03_020000", "2026-12-02_020000", "2031-01-01_020000"})
        EXPECT_TRUE(s.has(os::join(name, manifest_name))) << name;
}

/* ORDERS has been damaged in the source since 12-02: each backup after
 * that has a damaged copy, until the table was dropped from the alias on
 * 12-06.  Its last sound copy, 12-01's, stays; so does B's, which only
 * 12-03 had sound (a case twin of it, b, is another table where case
 * counts). */
TEST(Prune, TheNewestSoundCopyOfEachTableStays)
{
    BackupSet s;
    s.backup("2026-12-01_020000", {{"A"}, {"ORDERS"}});
    s.backup("2026-12-02_020000", {{"A"}, {"ORDERS", 'd'}, {"B", 'f'}});
    s.backup("2026-12-03_020000", {{"A"}, {"ORDERS", 'd'}, {"B"}});
    s.backup("2026-12-04_020000", {{"A"}, {"ORDERS", 'd'}, {"B", 'd'}});
    s.backup("2026-12-05_020000", {{"A"}, {"ORDERS", 'd'}, {"B", 'd'}});
    s.backup("2026-12-06_020000", {{"A"}});
    s.backup("2026-12-07_020000", {{"A"}, {"b"}});
#ifdef _WIN32
    const char *b_kept = "";
#else
    const char *b_kept = "kept 2026-12-03_020000: it holds the newest sound copy of B.db\n";
#endif
    // With keep 2, 12-07 and 12-06 are the two that count. The older ones with failed or damaged
    // tables do not count, yet they are removed as well, unless one holds the newest sound copy of
    // a table. That is 12-01 for ORDERS and, where b is not B, 12-03 for B, whose copies of 12-04
    // and 12-05 are damaged.
    EXPECT_EQ(said(s.prune("2026-12-07_020000", 2)),
              "kept 2026-12-01_020000: it holds the newest sound copy of ORDERS.db\n"
              "removed 2026-12-02_020000\n" +
                  std::string(b_kept[0] ? b_kept : "removed 2026-12-03_020000\n") +
                  "removed 2026-12-04_020000\n"
                  "removed 2026-12-05_020000\n");
    EXPECT_TRUE(s.has(os::join("2026-12-01_020000", "ORDERS.DB")));
}

/* Ten backups within one second: "-10" is the newest. */
TEST(Prune, TenBackupsOfOneSecondInTheirOrder)
{
    BackupSet s;
    s.backup("2026-12-01_020000", {{"A"}});
    // Starts at 2, since the folder without a number is the first of its second.
    for (int n = 2; n <= 10; n++)
        s.backup("2026-12-01_020000-" + std::to_string(n), {{"A"}});
    // The ten share one start time, so only the number orders them: with keep 3, "-8", "-9" and
    // "-10" stay. Compared as strings, "-10" would rank below "-2" and the run's own backup would
    // pass for one of the oldest.
    EXPECT_EQ(said(s.prune("2026-12-01_020000-10", 3)),
              "removed 2026-12-01_020000\n"
              "removed 2026-12-01_020000-2\n"
              "removed 2026-12-01_020000-3\n"
              "removed 2026-12-01_020000-4\n"
              "removed 2026-12-01_020000-5\n"
              "removed 2026-12-01_020000-6\n"
              "removed 2026-12-01_020000-7\n");
    for (const char *name : {"2026-12-01_020000-8", "2026-12-01_020000-9", "2026-12-01_020000-10"})
        EXPECT_TRUE(s.has(name)) << name;
}

/* A dated folder without a manifest, with what its replacements left,
 * is an unfinished backup; one with only other files in it is not. */
TEST(Unfinished, FoldersWithoutAManifestAndTheirLeftovers)
{
    BackupSet s;
    s.backup("2026-12-01_020000", {{"A"}});
    const std::string killed = s.sub("2026-12-02_020000");
    put(os::join(killed, "A.DB"), "in place");
    // B has two leftovers but is one base, and C is known from its journal alone. A.DB is already
    // in place and notes.txt is no leftover, so neither adds a base.
    put(os::join(killed, "B.DB.pdxkeep-new"), "half");
    put(os::join(killed, "B.PX.pdxkeep-new"), "half");
    put(os::join(killed, "C.pdxkeep-journal"), "j");
    put(os::join(killed, "notes.txt"), "x");
    s.sub("2026-12-03_020000");                                    /* empty */
    put(os::join(s.sub("2026-12-04_020000"), "readme.txt"), "x");  /* only a user's file */
    put(os::join(s.sub("undated"), "D.DB.pdxkeep-new"), "x");
    std::vector<UnfinishedBackup> found;
    ASSERT_TRUE(unfinished_backups(s.path, &found));
    // An ASSERT, as the lines below index both entries. The complete backup, the folder with only
    // a user's file and the undated one are not among them, while the empty dated folder is.
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].name, "2026-12-02_020000");
    // Sorted in a copy, so the test does not depend on the order in which the bases were found.
    std::vector<std::string> bases = found[0].bases;
    std::sort(bases.begin(), bases.end());
    EXPECT_EQ(bases, (std::vector<std::string>{"B", "C"}));
    EXPECT_EQ(found[0].dir.path(), killed);
    EXPECT_EQ(found[1].name, "2026-12-03_020000");
    EXPECT_TRUE(found[1].bases.empty());
}

} // namespace
