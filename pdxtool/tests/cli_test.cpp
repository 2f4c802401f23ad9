/*
 * pdxtool as a program: exit statuses, the verify lines, the CSV of dump,
 * and dump against an independent reader (pxlib) over the shared tables.
 */
#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "tests/support/shared_data.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "engine/replace.h"
#include "os/file.h"
#include "paradox/family.h"
#include "tests/support/files.h"
#include "tests/support/table_writer.h"

namespace {

using namespace paradox;
using namespace paradox::testing;
namespace fs = std::filesystem;

struct Outcome {
    int status = -1;
    std::string out, err;
};

std::string quote(const std::string &s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

Outcome run(const std::string &program, const std::vector<std::string> &args)
{
    static int n = 0;
    const std::string errfile = fs::temp_directory_path().string() + "/pdxtool-test-err-" +
                                std::to_string(::getpid()) + "-" + std::to_string(n++);
    std::string cmd = quote(program);
    for (const std::string &a : args)
        cmd += " " + quote(a);
    cmd += " 2>" + quote(errfile);
    Outcome r;
    FILE *p = ::popen(cmd.c_str(), "r");
    if (!p)
        return r;
    char buf[65536];
    size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, p)) > 0)
        r.out.append(buf, got);
    const int st = ::pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    std::ifstream e(errfile, std::ios::binary);
    std::stringstream ss;
    ss << e.rdbuf();
    r.err = ss.str();
    fs::remove(errfile);
    return r;
}

Outcome pdxtool(const std::vector<std::string> &args) { return run(PDXTOOL_PATH, args); }

using testsupport::TempDir;

std::string file_bytes(const std::string &path)
{
    std::string s;
    EXPECT_TRUE(testsupport::read_whole_file(path, &s)) << path;
    return s;
}

std::vector<std::string> files_in(const std::string &dir)
{
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(dir))
        if (e.is_regular_file())
            names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}


TableSpec small_table()
{
    TableSpec t;
    t.name = "Small";
    t.code_page = 1251;
    t.fields = {{fmt::ft_long, 4, "Id"}, {fmt::ft_alpha, 30, "Имя"}, {fmt::ft_logical, 1, "Ok"},
                {fmt::ft_number, 8, "N"}};
    t.key_fields = 1;
    t.records = {{"1", "Иван, \"Ваня\"", "true", "0.1"},
                 {"2", "", "false", "-40"},
                 {"3", "line\r\nbreak", "", ""}};
    return t;
}

TEST(Usage, BadCommandLinesExit2)
{
    const std::vector<std::vector<std::string>> cases = {
        {}, {"frobnicate"}, {"verify"}, {"info"}, {"info", "a.db", "b.db"}, {"dump"},
        {"pack"}, {"pack", "--alias"}, {"aliases", "x"}, {"backup"}, {"backup", "DATA"},
        {"backup", "DATA", "/b", "--keep", "3"}, {"verify", "--alias"},
        {"verify", "--alias", "A", "B"}, {"verify", "a.db", "--frob"}, {"recover"},
        {"recover", "--set-aside"}, {"recover", "--frob", "a.db"},
        {"dump", "a.db", "--encoding", "1250"}, {"dump", "a.db", "--encoding"},
        {"dump", "a.db", "--separator", ";;"}, {"dump", "a.db", "--separator", "\""},
        {"verify", "--alias", "A", "--log"}, {"pack", "a.db", "--quiet=yes"},
        {"recover", "a.db", "--log"}, {"backup", "DATA", "/b", "--quiet", "--quiet"},
        {"help", "frobnicate"}, {"help", "info", "dump"},
    };
    for (const auto &args : cases) {
        Outcome r = pdxtool(args);
        EXPECT_EQ(r.status, 2) << (args.empty() ? "" : args[0]);
        EXPECT_NE(r.err.find("usage"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "") << r.out;
    }
    Outcome v = pdxtool({"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, "pdxtool " PDXKEEP_VERSION "\n");
}

TEST(Verify, OneLinePerTableAndStatusOnlyZeroWhenAllSound)
{
    TempDir d;
    Written w = write_table(d.path, small_table());
    TableSpec bad = small_table();
    bad.name = "Bad";
    Written wb = write_table(d.path, bad);
    patch_u32(wb.db, 0x06, 4);

    Outcome ok = pdxtool({"verify", w.db});
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(ok.out, "ok: " + w.db + "\n1 table: 1 ok\n");

    Outcome both = pdxtool({"verify", w.db, wb.db});
    EXPECT_EQ(both.status, 1);
    EXPECT_NE(both.out.find("ok: " + w.db + "\n"), std::string::npos);
    EXPECT_NE(both.out.find("damaged: " + wb.db + ": offset 0x6: "), std::string::npos) << both.out;
    EXPECT_NE(both.out.find("[record-count]"), std::string::npos) << both.out;
    EXPECT_NE(both.out.find("\n2 tables: 1 ok, 1 damaged\n"), std::string::npos) << both.out;

    Outcome missing = pdxtool({"verify", d.path + "/NONE.DB"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out.rfind("failed: " + d.path + "/NONE.DB: cannot be opened: no such file", 0),
              0u) << missing.out;
}

TEST(Verify, EncryptedTableIsNamedAsSuch)
{
    TempDir d;
    TableSpec t = small_table();
    t.encrypted = true;
    Written w = write_table(d.path, t);
    Outcome r = pdxtool({"verify", w.db});
    EXPECT_EQ(r.status, 1);     /* not verified whole, so not reported sound */
    EXPECT_NE(r.out.find("encrypted"), std::string::npos) << r.out;
    Outcome dump = pdxtool({"dump", w.db});
    EXPECT_EQ(dump.status, 1);
    EXPECT_NE(dump.err.find("encrypted"), std::string::npos) << dump.err;
}

/* A pack or copy that stopped half way leaves a mixture of old and new
 * members: verify says so instead of checking it, and names the command
 * that finishes it; one at work is named as such. */
TEST(Verify, AnUnfinishedReplacementIsNamedWithTheCommandThatFinishesIt)
{
    TempDir d;
    Written w = write_table(d.path, small_table());
    fs::copy_file(w.db, w.db + engine::temp_suffix);
    std::vector<uint8_t> j =
        engine::encode_journal("Small", {{engine::JournalStep::rename_new, "Small.DB"}});
    std::ofstream(d.path + "/" + engine::journal_name_for("Small"), std::ios::binary)
        .write(reinterpret_cast<const char *>(j.data()), std::streamsize(j.size()));
    Outcome r = pdxtool({"verify", w.db});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.rfind("refused: " + w.db + ": ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("stopped while it was replacing"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("'pdxtool recover " + w.db + "'"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("ok:"), std::string::npos) << r.out;
    {
        os::FamilyLock owner;
        ASSERT_TRUE(engine::take_family_lock(&owner, d.path, "Small"));
        Outcome busy = pdxtool({"verify", w.db});
        EXPECT_EQ(busy.status, 1);
        EXPECT_EQ(busy.out.rfind("busy: " + w.db + ": ", 0), 0u) << busy.out;
        EXPECT_NE(busy.out.find("is replacing its files now"), std::string::npos) << busy.out;
        Outcome wait = pdxtool({"recover", w.db});
        EXPECT_EQ(wait.status, 1);
        EXPECT_NE(wait.out.find("busy"), std::string::npos) << wait.out;
    }
    Outcome rec = pdxtool({"recover", w.db});
    EXPECT_EQ(rec.status, 0) << rec.out;
    EXPECT_EQ(rec.out, "ok: " + w.db + ": finished\n1 table: 1 ok\n");
    EXPECT_EQ(pdxtool({"verify", w.db}).out, "ok: " + w.db + "\n1 table: 1 ok\n");
    EXPECT_EQ(pdxtool({"recover", w.db}).out, "ok: " + w.db + ": nothing to finish\n1 table: 1 ok\n");
}

/* A lock file left by a program killed while it held the table's lock (as
 * a copy or pack killed in the middle): recover says that it removed it,
 * and then that nothing is left to finish. */
TEST(Recover, RemovesALockFileLeftByAKilledCopy)
{
    TempDir d;
    Written w = write_table(d.path, small_table());
    const std::string lock = d.path + "/" + engine::lock_name_for("Small");
    pid_t pid = ::fork();
    if (pid == 0) {
        os::LockFile held;
        if (!held.take(lock))
            ::_exit(1);
        for (;;)
            ::pause();
    }
    for (int i = 0; i < 500 && !os::LockFile::held_by_another(lock); i++)
        ::usleep(2000);
    ::kill(pid, SIGKILL);
    int st = 0;
    ::waitpid(pid, &st, 0);
    ASSERT_EQ(os::kind_of(lock), os::Kind::file);
    Outcome rec = pdxtool({"recover", w.db});
    EXPECT_EQ(rec.status, 0) << rec.out;
    EXPECT_EQ(rec.out, "ok: " + w.db + ": removed the lock file " + lock +
                           ", left by a pack or copy that stopped\n1 table: 1 ok\n");
    EXPECT_EQ(os::kind_of(lock), os::Kind::missing);
    EXPECT_EQ(pdxtool({"recover", w.db}).out, "ok: " + w.db + ": nothing to finish\n1 table: 1 ok\n");
}

/* A FIFO named like a table: every command refuses it at once. */
TEST(Verify, FifoNamedLikeATableIsRefusedAtOnce)
{
    TempDir d;
    const std::string fifo = d.path + "/F.db";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const char *cmd : {"verify", "info", "dump", "pack"}) {
        Outcome r = run("timeout", {"20", PDXTOOL_PATH, cmd, fifo});
        EXPECT_EQ(r.status, 1) << cmd << " " << r.out << r.err;
        EXPECT_NE((r.out + r.err).find("not a regular file"), std::string::npos) << cmd << " " << r.out << r.err;
    }
}

/* A journal beside the table (a swap that stopped half way), with its
 * temporary: dump and info refuse with verify's words, as verify does. */
void stop_a_swap_half_way(const std::string &dir, const Written &w)
{
    fs::copy_file(w.db, w.db + engine::temp_suffix);
    std::vector<uint8_t> j =
        engine::encode_journal("Small", {{engine::JournalStep::rename_new, "Small.DB"}});
    std::ofstream(dir + "/" + engine::journal_name_for("Small"), std::ios::binary)
        .write(reinterpret_cast<const char *>(j.data()), std::streamsize(j.size()));
}

TEST(DumpAndInfo, AHalfSwappedFamilyIsRefusedWithVerifysWords)
{
    TempDir d;
    Written w = write_table(d.path, small_table());
    stop_a_swap_half_way(d.path, w);
    const std::string verified = pdxtool({"verify", w.db}).out;
    const std::string said = verified.substr(0, verified.find('\n') + 1);
    ASSERT_NE(said.find("stopped while it was replacing"), std::string::npos) << said;
    for (const char *cmd : {"dump", "info"}) {
        Outcome r = pdxtool({cmd, w.db});
        EXPECT_EQ(r.status, 1) << cmd;
        EXPECT_EQ(r.out, "") << cmd;
        EXPECT_EQ(r.err, std::string("pdxtool ") + cmd + ": " + said) << cmd;
    }
    /* And while a pack or copy is at work on it. */
    os::FamilyLock owner;
    ASSERT_TRUE(engine::take_family_lock(&owner, d.path, "Small"));
    const std::string busy_verified = pdxtool({"verify", w.db}).out;
    const std::string busy = busy_verified.substr(0, busy_verified.find('\n') + 1);
    ASSERT_NE(busy.find("is replacing its files now"), std::string::npos) << busy;
    for (const char *cmd : {"dump", "info"}) {
        Outcome r = pdxtool({cmd, w.db});
        EXPECT_EQ(r.status, 1) << cmd;
        EXPECT_EQ(r.err, std::string("pdxtool ") + cmd + ": " + busy) << cmd;
    }
    owner.release();
    ASSERT_EQ(pdxtool({"recover", w.db}).status, 0);
    EXPECT_EQ(pdxtool({"dump", w.db}).status, 0);
    EXPECT_EQ(pdxtool({"info", w.db}).status, 0);
}

/* A journal that cannot be carried out: recover says which, why and what
 * is beside it, and names the way out; --set-aside moves exactly the
 * table's own journal and temporaries, byte for byte, into a kept folder
 * that it names, and the table is then checked as it stands. */
TEST(Recover, ADamagedJournalIsDescribedAndSetAside)
{
    TempDir d;
    Written w = write_table(d.path, small_table());
    stop_a_swap_half_way(d.path, w);
    const std::string journal = d.path + "/" + engine::journal_name_for("Small");
    std::vector<uint8_t> j = read_file(journal);
    j[j.size() - 1] ^= 0xFF;    /* its check sum */
    write_file(journal, j);
    TableSpec other = small_table();
    other.name = "Other";
    write_table(d.path, other);
    for (const char *n : {"Other.DB.pdxkeep-new", "notes.txt.pdxkeep-new"})
        std::ofstream(d.path + "/" + n) << "not the table's";
    const std::string temp = file_bytes(w.db + engine::temp_suffix);

    Outcome rec = pdxtool({"recover", w.db});
    EXPECT_EQ(rec.status, 1);
    for (const std::string &says :
         {journal, std::string("check sum"), std::string("Small.DB.pdxkeep-new"),
          "'pdxtool recover --set-aside " + w.db + "'", "'pdxtool verify " + w.db + "'"})
        EXPECT_NE(rec.out.find(says), std::string::npos) << says << "\n" << rec.out;

    /* Not while a pack or copy holds the family's lock. */
    {
        os::FamilyLock owner;
        ASSERT_TRUE(engine::take_family_lock(&owner, d.path, "Small"));
        Outcome busy = pdxtool({"recover", "--set-aside", w.db});
        EXPECT_EQ(busy.status, 1);
        EXPECT_NE(busy.out.find("busy"), std::string::npos) << busy.out;
        EXPECT_FALSE(fs::exists(d.path + "/pdxkeep-kept"));
    }

    Outcome aside = pdxtool({"recover", "--set-aside", w.db});
    EXPECT_EQ(aside.status, 0) << aside.out;
    std::vector<std::string> kept;
    for (const auto &e : fs::directory_iterator(d.path + "/pdxkeep-kept"))
        kept.push_back(e.path().string());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(aside.out, "ok: " + w.db + ": set aside into " + kept[0] + ": Small.DB.pdxkeep-new, " +
                             engine::journal_name_for("Small") + "; check the table with "
                             "'pdxtool verify " + w.db + "'\n1 table: 1 ok\n");
    EXPECT_EQ(files_in(kept[0]),
              (std::vector<std::string>{"Small.DB.pdxkeep-new", engine::journal_name_for("Small")}));
    EXPECT_EQ(read_file(kept[0] + "/" + engine::journal_name_for("Small")), j);
    EXPECT_EQ(file_bytes(kept[0] + "/Small.DB.pdxkeep-new"), temp);
    EXPECT_EQ(files_in(d.path), (std::vector<std::string>{"Other.DB", "Other.DB.pdxkeep-new",
                                                          "Other.PX", "Small.DB", "Small.PX",
                                                          "notes.txt.pdxkeep-new"}));
    Outcome v = pdxtool({"verify", w.db});
    EXPECT_EQ(v.status, 0) << v.out;
    EXPECT_EQ(pdxtool({"recover", w.db}).out, "ok: " + w.db + ": nothing to finish\n1 table: 1 ok\n");
    EXPECT_EQ(pdxtool({"recover", "--set-aside", w.db}).out,
              "ok: " + w.db + ": nothing to set aside\n1 table: 1 ok\n");

    /* A journal that recovery can carry out is not set aside. */
    stop_a_swap_half_way(d.path, w);
    Outcome whole = pdxtool({"recover", "--set-aside", w.db});
    EXPECT_EQ(whole.status, 1);
    EXPECT_NE(whole.out.find("not set aside"), std::string::npos) << whole.out;
    EXPECT_TRUE(fs::exists(journal));
}

TEST(Dump, Rfc4180InUtf8)
{
    TempDir d;
    Written w = write_table(d.path, small_table());
    Outcome r = pdxtool({"dump", w.db});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "Id,Имя,Ok,N\r\n"
              "1,\"Иван, \"\"Ваня\"\"\",true,0.1\r\n"
              "2,,false,-40\r\n"
              "3,\"line\r\nbreak\",,\r\n");
}

/* A table with a memo, some values in the blob file and one in its leader. */
TableSpec memo_table()
{
    TableSpec t;
    t.name = "Memo";
    t.fields = {{fmt::ft_long, 4, "Id"}, {fmt::ft_memo, 15, "Note"}};
    t.key_fields = 1;
    t.records = {{"1", std::string(300, 'a')}, {"2", "abc"}, {"3", std::string(5000, 'c')}};
    t.mb_free_block = true;
    return t;
}

TEST(Dump, MissingBlobFileLeavesItsCellsEmptyAndFails)
{
    TempDir d;
    Written w = write_table(d.path, memo_table());
    std::remove(w.mb.c_str());
    Outcome r = pdxtool({"dump", w.db});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(".MB) is missing"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.substr(0, 8), "Id,Note\r");
    /* the memo kept in its record's leader is there as its text */
    EXPECT_NE(r.out.find("\r\n1,\r\n2,abc\r\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\r\n3,\r\n"), std::string::npos) << r.out;
}

TEST(Verify, WarningsAloneExitZero)
{
    TempDir d;
    TableSpec t = small_table();
    t.block_counts = {1, 0, 2};     /* an empty block in mid-chain */
    Written w = write_table(d.path, t);
    Outcome r = pdxtool({"verify", w.db});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.rfind("warning: " + w.db + ": 1 empty block", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\n1 table: 1 with warnings\n"), std::string::npos) << r.out;
}

TEST(Pack, ReportsWhatEachMemberGaveBack)
{
    TempDir d;
    TableSpec t = memo_table();
    t.fill = 1;
    t.free_blocks = {4};
    Written w = write_table(d.path, t);
    Outcome info = pdxtool({"info", w.db});
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("  .DB:        4 -> 1 blocks"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("  .MB 20480 -> 16384 bytes"), std::string::npos) << info.out;
    Outcome r = pdxtool({"pack", w.db});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "packed: " + w.db + ": 4 -> 1 block; .MB 20480 -> 16384 bytes\n"
                     "1 table: 1 packed\n");
    Outcome again = pdxtool({"pack", w.db});
    EXPECT_NE(again.out.find("packed: " + w.db + ": 1 -> 1 block; .MB 16384 bytes, unchanged\n"),
              std::string::npos)
        << again.out;
}

TEST(Dump, DamageStopsWithAPlainError)
{
    TempDir d;
    Written w = write_table(d.path, small_table());
    patch_u16(w.db, w.block_offset(1), 5);
    Outcome r = pdxtool({"dump", w.db});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("chain"), std::string::npos) << r.err;
}

TEST(Info, ShowsHeaderFieldsAndFamily)
{
    TempDir d;
    TableSpec t = small_table();
    t.fill = 1;
    t.free_blocks = {4};
    Written w = write_table(d.path, t);
    Outcome r = pdxtool({"info", w.db});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const char *s : {"version:      12 (7.x)", "records:      3", "3 in use, 4 in the file, 1 free",
                          "pack gives back: 6144 bytes", "code page:    1251", "Имя", "(key)",
                          "Small.DB", "Small.PX"})
        EXPECT_NE(r.out.find(s), std::string::npos) << s << "\n" << r.out;
}

/* ---- against pxlib ---------------------------------------------------- */

/* Minimal RFC 4180 reader: rows of cells. */
std::vector<std::vector<std::string>> parse_csv(const std::string &s)
{
    std::vector<std::vector<std::string>> rows(1);
    std::string cell;
    bool quoted = false;
    for (size_t i = 0; i < s.size(); i++) {
        const char c = s[i];
        if (quoted) {
            if (c == '"' && i + 1 < s.size() && s[i + 1] == '"') {
                cell += '"';
                i++;
            } else if (c == '"') {
                quoted = false;
            } else {
                cell += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            rows.back().push_back(cell);
            cell.clear();
        } else if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
            rows.back().push_back(cell);
            cell.clear();
            rows.emplace_back();
            i++;
        } else {
            cell += c;
        }
    }
    if (rows.back().empty())
        rows.pop_back();
    return rows;
}

/* Where the two readers may differ, by design:
 *  - pxlib cannot read blobs here ("?blob"): those are checked in the
 *    Paradox tests against their leaders;
 *  - pdxtool marks bytes that are no value of their type ("?...") where
 *    pxlib prints whatever it makes of them (bcd.db's 32-decimal column);
 *  - dates before year 1: pxlib counts years without a year 0;
 *  - the blank BCD form (06 + zeros) that pxlib reads as digits. */
bool acceptable(const std::string &mine, const std::string &theirs)
{
    if (mine == theirs || theirs == "?blob" || mine.starts_with("?"))
        return true;
    if (mine.starts_with("-0") && theirs.starts_with("-0"))
        return true;
    return mine.empty() && theirs.find("??") != std::string::npos;
}

TEST(AgainstPxlib, DecodedValuesAgreeOnEverySharedTable)
{
    const fs::path shared = fs::path(PDXKEEP_SHARED_DIR) / "testdata" / "paradox";
    std::error_code ec;
    if (!fs::is_directory(shared, ec))
        PDXKEEP_SKIP_WITHOUT_SHARED_DATA(shared.string());
    int tables = 0, cells = 0, tolerated = 0;
    for (auto it = fs::recursive_directory_iterator(shared, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec || !it->is_regular_file() || !os::iequals_ascii(it->path().extension().string(), ".db"))
            continue;
        const std::string db = it->path().string();
        Outcome mine = pdxtool({"dump", db});
        if (mine.status != 0)
            continue;       /* damaged or encrypted: covered by the verify tests */
        Outcome info = pdxtool({"info", db});
        std::string cp = "437";
        const size_t at = info.out.find("code page:    ");
        if (at != std::string::npos && std::isdigit(uint8_t(info.out[at + 14]))) {
            cp = info.out.substr(at + 14, info.out.find_first_not_of("0123456789", at + 14) - at - 14);
            if (cp == "0")
                cp = "437";
        }
        Outcome theirs = run(PXLIB_DUMP_PATH, {db, cp});
        ASSERT_EQ(theirs.status, 0) << db << ": " << theirs.err;
        auto a = parse_csv(mine.out), b = parse_csv(theirs.out);
        ASSERT_EQ(a.size(), b.size()) << db;
        for (size_t r = 0; r < a.size(); r++) {
            ASSERT_EQ(a[r].size(), b[r].size()) << db << " row " << r;
            for (size_t c = 0; c < a[r].size(); c++) {
                cells++;
                if (a[r][c] != b[r][c])
                    tolerated++;
                EXPECT_TRUE(acceptable(a[r][c], b[r][c]))
                    << db << " row " << r << " column " << c << ": pdxtool \"" << a[r][c]
                    << "\", pxlib \"" << b[r][c] << "\"";
            }
        }
        tables++;
    }
    EXPECT_GT(tables, 100);
    std::printf("compared %d tables, %d cells, %d differing where expected\n", tables, cells,
                tolerated);
}

} // namespace

namespace {

TEST(Demo, DemoDatabaseIsSound)
{
    TempDir d;
    Outcome made = run(PDX_MAKE_DEMO_PATH, {d.path});
    ASSERT_EQ(made.status, 0) << made.err;
    std::vector<std::string> args = {"verify"};
    std::istringstream lines(made.out);
    for (std::string line; std::getline(lines, line);)
        args.push_back(line);
    ASSERT_EQ(args.size(), 5u);
    Outcome v = pdxtool(args);
    EXPECT_EQ(v.status, 0) << v.out;
    EXPECT_EQ(v.out.find("warning"), std::string::npos) << v.out;
}

} // namespace

namespace {

/* ---- over an alias ------------------------------------------------------ */

/* The demo tables under the alias DEMO, with a catalogue of their own. */
struct DemoAlias : TempDir {
    std::string data = path + "/data";
    std::string catalogue = path + "/aliases.ini";
    DemoAlias()
    {
        fs::create_directory(data);
        Outcome made = run(PDX_MAKE_DEMO_PATH, {data});
        EXPECT_EQ(made.status, 0) << made.err;
        std::ofstream(catalogue) << "[DEMO]\nTYPE=STANDARD\nPATH=" << data << "\n";
        ::setenv("PDXKEEP_ALIASES", catalogue.c_str(), 1);
    }
    ~DemoAlias() { ::unsetenv("PDXKEEP_ALIASES"); }
};

/* verify FOLDER takes every .DB of the folder as the table list takes
 * them (a folder named like a table is none), verify --alias the tables
 * of the alias's folder through the catalogue: one line a table, exit 0
 * only when all hold, and a folder without tables is no success. */
TEST(Verify, EveryTableOfAFolderOrOfAnAlias)
{
    DemoAlias a;
    fs::create_directory(a.data + "/SUB.DB");
    std::ofstream(a.data + "/notes.txt") << "not a table";
    std::string all;
    for (const char *t : {"CLIENTS", "GOODS", "NOTES", "ORDERS"})
        all += "ok: " + a.data + "/" + t + ".DB\n";
    all += "4 tables: 4 ok\n";
    Outcome folder = pdxtool({"verify", a.data});
    EXPECT_EQ(folder.status, 0) << folder.out;
    EXPECT_EQ(folder.out, all);
    Outcome alias = pdxtool({"verify", "--alias", "DEMO"});
    EXPECT_EQ(alias.status, 0) << alias.out;
    EXPECT_EQ(alias.out, all.substr(0, all.rfind("4 tables")) + "DEMO: 4 tables: 4 ok\n");

    patch_u32(a.data + "/GOODS.DB", 0x06, 99);
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"verify", a.data},
          std::vector<std::string>{"verify", "--alias", "DEMO"}}) {
        Outcome r = pdxtool(args);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find("damaged: " + a.data + "/GOODS.DB: offset 0x6: "), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("[record-count]"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("ok: " + a.data + "/ORDERS.DB\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("4 tables: 3 ok, 1 damaged\n"), std::string::npos) << r.out;
    }

    const std::string empty = a.path + "/empty";
    fs::create_directory(empty);
    Outcome none = pdxtool({"verify", empty, a.data + "/ORDERS.DB"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out, "failed: " + empty + ": no tables\nok: " + a.data + "/ORDERS.DB\n"
                        "1 table: 1 ok\n");
    Outcome unknown = pdxtool({"verify", "--alias", "NOPE"});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_NE(unknown.err.find("no alias NOPE in " + a.catalogue), std::string::npos) << unknown.err;

    /* A name from the folder is outside input: one that holds a line feed
     * makes no line of its own. */
    TableSpec forged = small_table();
    forged.name = "x.DB: ok\nForged";
    write_table(empty, forged);
    Outcome one = pdxtool({"verify", empty});
    EXPECT_EQ(one.status, 0) << one.out;
    EXPECT_EQ(one.out, "ok: " + empty + "/x.DB: ok\\x0AForged.DB\n1 table: 1 ok\n");
}

TEST(Backup, DatedCopiesAreByteIdenticalAndMarked)
{
    DemoAlias a;
    const std::string backups = a.path + "/backups";
    Outcome r = pdxtool({"backup", "DEMO", backups, "--dated", "--log", a.path + "/night.log"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> dated = files_in(backups);
    ASSERT_TRUE(dated.empty());
    std::vector<std::string> subs;
    for (const auto &e : fs::directory_iterator(backups))
        subs.push_back(e.path().string());
    ASSERT_EQ(subs.size(), 1u);
    std::vector<std::string> copied = files_in(subs[0]);
    std::vector<std::string> want = files_in(a.data);
    want.push_back("pdxkeep-backup.txt");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(copied, want);
    for (const std::string &name : files_in(a.data))
        EXPECT_EQ(file_bytes(subs[0] + "/" + name), file_bytes(a.data + "/" + name)) << name;
    EXPECT_NE(r.out.find("copied: ORDERS.db\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("DEMO: 4 of 4 tables copied into " + subs[0] + "\n"), std::string::npos)
        << r.out;
    /* The log (UTF-8 with its mark, CRLF) says first which run it is,
     * then holds the same lines, each after a time stamp. */
    const std::string logged = file_bytes(a.path + "/night.log");
    ASSERT_EQ(logged.substr(0, 3), "\xEF\xBB\xBF");
    std::istringstream log(logged.substr(3));
    std::string first;
    ASSERT_TRUE(std::getline(log, first));
    EXPECT_EQ(first.substr(19), " pdxtool " PDXKEEP_VERSION ": backup DEMO " + backups +
                                    " --dated --log " + a.path + "/night.log\r");
    std::istringstream out(r.out);
    for (std::string l, o; std::getline(out, o);) {
        ASSERT_TRUE(std::getline(log, l)) << o;
        ASSERT_GT(l.size(), 21u);
        EXPECT_EQ(l.substr(20), o + "\r");
        EXPECT_EQ(l[4], '-');
        EXPECT_EQ(l[19], ' ');
    }
    std::string more;
    EXPECT_FALSE(std::getline(log, more)) << more;
}

/* Over the recording engine, whose copies of a group are put in place
 * only when the group ends: a table is said copied only after that, a copy
 * that could not be put in place then is said failed, counted in the exit
 * status and the manifest.  The engine's calls and pdxtool's lines go to
 * the same log file, so their order shows. */
TEST(Backup, ATableIsCopiedOnlyOnceItsGroupPutItInPlace)
{
    for (const bool late : {false, true}) {
        TempDir t;
        const std::string log = t.path + "/run.log";
        ::setenv("PDXKEEP_FAKE_ALIASES", "DATA=STANDARD", 1);
        ::setenv("PDXKEEP_FAKE_LOG", log.c_str(), 1);
        if (late)
            ::setenv("PDXKEEP_FAKE_LATE_FAIL", "B", 1);
        Outcome r = run(PDXTOOL_RECORDING_PATH, {"backup", "DATA", t.path + "/b", "--dated",
                                                 "--log", log});
        ::unsetenv("PDXKEEP_FAKE_ALIASES");
        ::unsetenv("PDXKEEP_FAKE_LOG");
        ::unsetenv("PDXKEEP_FAKE_LATE_FAIL");
        const std::string b = late ? "failed: B.db: could not be put in place" : "copied: B.db";
        EXPECT_EQ(r.status, late ? 1 : 0) << r.out << r.err;
        ASSERT_EQ(r.out.rfind("copied: A.db\n" + b + "\nDATA: ", 0), 0u) << r.out;
        EXPECT_NE(r.out.find(late ? "1 of 2 tables copied" : "2 of 2 tables copied"),
                  std::string::npos) << r.out;
        EXPECT_EQ(r.out.find(", 1 failed\n") != std::string::npos, late) << r.out;
        const std::string logged = file_bytes(log);
        const size_t ended = logged.find("DbiEndCopyGroup(");
        ASSERT_NE(ended, std::string::npos) << logged;
        EXPECT_LT(logged.find("DbiCopyTable("), ended) << logged;
        EXPECT_LT(ended, logged.find("DbiCloseDatabase(", ended)) << logged;
        EXPECT_LT(ended, logged.find("copied: A.db")) << logged;
        std::vector<std::string> subs;
        for (const auto &e : fs::directory_iterator(t.path + "/b"))
            subs.push_back(e.path().string());
        ASSERT_EQ(subs.size(), 1u);
        const std::string manifest = file_bytes(subs[0] + "/pdxkeep-backup.txt");
        /* each copy in place with its member as the engine's copy list gives it */
        const std::string member = "  member: 2048 xxh128:00000000000000000000000000000800 ";
        const std::string b_result = late ? "failed: could not be put in place" : "copied";
        EXPECT_NE(manifest.find("table: A.db\r\n  result: copied\r\n" + member +
                                "A.DB\r\ntable: B.db\r\n  result: " + b_result + "\r\n" +
                                (late ? "finished: " : member + "B.DB\r\n")),
                  std::string::npos) << manifest;
    }
}

/* A folder where case counts, with A.DB/A.PX beside a.DB/a.PX and
 * Клиенты/клиенты likewise: four tables, each copied under its own names,
 * every file byte for byte. */
TEST(Backup, CaseTwinsAreEachCopiedUnderTheirOwnNames)
{
    TempDir t;
    const std::string data = t.path + "/data", out = t.path + "/out";
    fs::create_directory(data);
    int n = 0;
    for (const char *name : {"A", "a", "Клиенты", "клиенты"}) {
        TableSpec spec = small_table();
        spec.name = name;
        spec.records = {{std::to_string(++n), name, "true", "1"}};
        write_table(data, spec);
    }
    const std::string catalogue = t.path + "/aliases.ini";
    std::ofstream(catalogue) << "[TWINS]\nTYPE=STANDARD\nPATH=" << data << "\n";
    ::setenv("PDXKEEP_ALIASES", catalogue.c_str(), 1);
    Outcome r = pdxtool({"backup", "TWINS", out});
    ::unsetenv("PDXKEEP_ALIASES");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (const char *name : {"A", "a", "Клиенты", "клиенты"})
        EXPECT_NE(r.out.find("copied: " + std::string(name) + ".db\n"), std::string::npos) << r.out;
    EXPECT_EQ(files_in(out), files_in(data));
    for (const std::string &name : files_in(data))
        EXPECT_EQ(file_bytes(out + "/" + name), file_bytes(data + "/" + name)) << name;
}

/* A table that copies but whose copy does not verify: the copy stays in
 * place, its line says so with the engine's words, and the run exits 1;
 * the other tables are copied as ever. */
TEST(Backup, ADamagedTableIsCopiedKeptAndNamed)
{
    DemoAlias a;
    TableSpec broken = small_table();
    broken.name = "Broken";
    Written w = write_table(a.data, broken);
    patch_u32(w.db, 0x06, 7); /* the header's record count: 7, the blocks hold 3 */
    const std::string out = a.path + "/out";
    Outcome r = pdxtool({"backup", "DEMO", out});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const size_t at = r.out.find("damaged: Broken.db: copied, but the copy's checks found damage: ");
    ASSERT_NE(at, std::string::npos) << r.out;
    const std::string line = r.out.substr(at, r.out.find('\n', at) - at);
    EXPECT_NE(line.find("[record-count]"), std::string::npos) << line;
    EXPECT_NE(line.find("Broken.DB"), std::string::npos) << line;
    EXPECT_NE(r.out.find("copied: ORDERS.db\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("DEMO: 4 of 5 tables copied into " + out + ", 1 damaged\n"),
              std::string::npos) << r.out;
    EXPECT_EQ(files_in(out), files_in(a.data));
    for (const std::string &name : files_in(a.data))
        EXPECT_EQ(file_bytes(out + "/" + name), file_bytes(a.data + "/" + name)) << name;
}

TEST(Backup, AnAliasThatDoesNotOpenExits2AndCreatesNothing)
{
    DemoAlias a;
    for (const char *alias : {"NOPE", "demo2"}) {
        Outcome r = pdxtool({"backup", alias, a.path + "/b", "--dated"});
        EXPECT_EQ(r.status, 2) << alias;
        EXPECT_NE(r.err.find(std::string("alias ") + alias), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(a.path + "/b")) << alias;
    }
    Outcome p = pdxtool({"pack", "--alias", "NOPE"});
    EXPECT_EQ(p.status, 2);
}

TEST(Backup, AFailedTableExits1NamesItAndKeepsEveryOldBackup)
{
    DemoAlias a;
    const std::string backups = a.path + "/backups";
    for (int i = 0; i < 2; i++)
        ASSERT_EQ(pdxtool({"backup", "DEMO", backups, "--dated"}).status, 0);
    /* A member that another program holds fails the copy of its table. */
    os::File held;
    ASSERT_TRUE(held.open(a.data + "/NOTES.MB", os::Mode::read, os::Share::exclusive));
    Outcome r = pdxtool({"backup", "DEMO", backups, "--dated", "--keep", "1"});
    held.close();
    EXPECT_EQ(r.status, 1) << r.out;
    /* its cause said once: the engine's words on the member held */
    const size_t at = r.out.find("busy: NOTES.db: copy " + a.data + "/NOTES.MB: in use by another "
                                 "program (system error ");
    EXPECT_NE(at, std::string::npos) << r.out;
    const std::string line = r.out.substr(at, r.out.find('\n', at) - at);
    EXPECT_EQ(line.find("in use"), line.rfind("in use")) << line;
    EXPECT_NE(r.out.find("3 of 4 tables copied"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("old backups kept"), std::string::npos) << r.out;
    size_t folders = 0;
    for (const auto &e : fs::directory_iterator(backups))
        folders += e.is_directory();
    EXPECT_EQ(folders, 3u);
}

TEST(PackAlias, ATableHeldElsewhereExits1AndIsNamedTheOthersArePacked)
{
    DemoAlias a;
    os::File held;
    ASSERT_TRUE(held.open(a.data + "/GOODS.DB", os::Mode::read, os::Share::exclusive));
    const std::string before = file_bytes(a.data + "/GOODS.DB");
    Outcome r = pdxtool({"pack", "--alias", "DEMO"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("busy: GOODS.db: open " + a.data + "/GOODS.DB: in use by another program"),
              std::string::npos) << r.out;
    EXPECT_NE(r.out.find("packed: ORDERS.db: 6 -> 1 block\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("DEMO: 4 tables: 3 packed, 1 busy\n"), std::string::npos) << r.out;
    held.close();
    EXPECT_EQ(file_bytes(a.data + "/GOODS.DB"), before);
}

TEST(Aliases, OneLinePerAliasWithTypeAndFolder)
{
    DemoAlias a;
    std::ofstream(a.catalogue, std::ios::app) << "[REMOTE]\nTYPE=ODBC\nPATH=/far\n";
    Outcome r = pdxtool({"aliases"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "DEMO    STANDARD  " + a.data + "\nREMOTE  ODBC      /far\n");
}


/* ---- the backup set, the log and the console ----------------------------- */

std::vector<std::string> folders_in(const std::string &dir)
{
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(dir))
        if (e.is_directory() && !e.is_symlink())
            names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

/* Whether the folder holds any of pdxkeep's replacement files. */
bool has_leftovers(const std::string &dir)
{
    for (const std::string &name : files_in(dir))
        if (name.find(".pdxkeep-") != std::string::npos)
            return true;
    return false;
}

/* pdxtool_faulty with a fault armed: "KIND N SUFFIX". */
Outcome faulty(const std::string &fault, const std::vector<std::string> &args)
{
    ::setenv("PDXKEEP_TEST_FAULT", fault.c_str(), 1);
    Outcome r = run(PDXTOOL_FAULTY_PATH, args);
    ::unsetenv("PDXKEEP_TEST_FAULT");
    return r;
}

/* pdxtool with its standard output a pipe whose reader has gone (or no
 * standard output at all), and SIGPIPE as a program gets it by default:
 * the exit status, or 128 + the signal that ended it. */
int run_without_console(const std::vector<std::string> &args, bool pipe_closed)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    ::close(fds[0]);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (pipe_closed)
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    else
        posix_spawn_file_actions_addclose(&fa, 1);
    posix_spawn_file_actions_addclose(&fa, fds[1]);
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    sigset_t def;
    sigemptyset(&def);
    sigaddset(&def, SIGPIPE);
    posix_spawnattr_setsigdefault(&at, &def);
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSIGDEF);
    std::vector<std::string> all = {PDXTOOL_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int r = posix_spawn(&pid, PDXTOOL_PATH, &fa, &at, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&at);
    ::close(fds[1]);
    int st = 0;
    if (r != 0 || waitpid(pid, &st, 0) != pid)
        return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

/* The one dated backup that a run made in backups (the newest). */
std::string newest_backup(const std::string &backups)
{
    std::vector<std::string> dated = folders_in(backups);
    return dated.empty() ? "" : backups + "/" + dated.back();
}

TEST(Backup, AClosedConsoleStopsNeitherTheManifestNorTheLog)
{
    for (const bool pipe_closed : {true, false}) {
        DemoAlias a;
        const std::string backups = a.path + "/backups", log = a.path + "/night.log";
        EXPECT_EQ(run_without_console({"backup", "DEMO", backups, "--dated", "--log", log},
                                      pipe_closed),
                  0);
        const std::string manifest = file_bytes(newest_backup(backups) + "/pdxkeep-backup.txt");
        EXPECT_NE(manifest.find("\r\nresult: complete\r\n"), std::string::npos) << manifest;
        const std::string logged = file_bytes(log);
        EXPECT_NE(logged.find(" DEMO: 4 of 4 tables copied into "), std::string::npos) << logged;
    }
}

/* README's nightly task: the log inside the backup folder, which its
 * first run has yet to make. */
TEST(Backup, TheNightlyTaskWorksOnItsFirstRun)
{
    DemoAlias a;
    const std::string backups = a.path + "/Sales", log = backups + "/backup.log";
    Outcome r = pdxtool({"backup", "DEMO", backups, "--dated", "--keep", "14", "--log", log});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(folders_in(backups).size(), 1u);
    const std::string logged = file_bytes(log);
    EXPECT_EQ(logged.rfind("\xEF\xBB\xBF", 0), 0u);
    EXPECT_NE(logged.find(" pdxtool " PDXKEEP_VERSION ": backup DEMO "), std::string::npos) << logged;
    EXPECT_NE(logged.find(" DEMO: 4 of 4 tables copied into "), std::string::npos) << logged;
    /* the folder was made, one level only */
    Outcome deep = pdxtool({"backup", "DEMO", backups, "--log", a.path + "/no/such/backup.log"});
    EXPECT_EQ(deep.status, 2);
    EXPECT_NE(deep.err.find("write the log"), std::string::npos) << deep.err;
}

TEST(Backup, ALogThatIsALinkIsRefusedAndWhatItNamesStays)
{
    DemoAlias a;
    const std::string secret = a.path + "/secret";
    std::ofstream(secret) << "private";
    ASSERT_EQ(::symlink(secret.c_str(), (a.path + "/night.log").c_str()), 0);
    Outcome r = pdxtool({"backup", "DEMO", a.path + "/b", "--log", a.path + "/night.log"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("symbolic link"), std::string::npos) << r.err;
    EXPECT_EQ(file_bytes(secret), "private");
    EXPECT_FALSE(fs::exists(a.path + "/b"));
}

/* The log's disk fills up: its first line (the probe) failing stops the
 * run before it touches a table; a later line failing is said on the
 * console and fails the run, whose backup is still whole. */
TEST(Backup, ALogLineThatCannotBeWrittenFailsTheRun)
{
    /* the log's operations: open (not there), create, the mark, the first
     * line, then one write a line */
    for (const int n : {4, 5}) {
        DemoAlias a;
        const std::string backups = a.path + "/backups", log = a.path + "/night.log";
        Outcome r = faulty("disk_full " + std::to_string(n) + " night.log",
                           {"backup", "DEMO", backups, "--dated", "--log", log});
        EXPECT_NE(r.err.find("write the log " + log + ": disk full"), std::string::npos) << r.err;
        if (n == 4) {
            EXPECT_EQ(r.status, 2) << r.out;
            EXPECT_FALSE(fs::exists(backups));
            continue;
        }
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find("DEMO: 4 of 4 tables copied"), std::string::npos) << r.out;
        const std::string manifest = file_bytes(newest_backup(backups) + "/pdxkeep-backup.txt");
        EXPECT_NE(manifest.find("\r\nresult: complete\r\n"), std::string::npos) << manifest;
    }
}

/* An alias whose folder is empty (a share that is not there tonight), and
 * a backup whose manifest cannot be written, are failures that remove no
 * old backup. */
TEST(Backup, NoTablesOrNoManifestExit1AndRemoveNothing)
{
    for (const bool no_tables : {true, false}) {
        DemoAlias a;
        const std::string backups = a.path + "/backups";
        for (int i = 0; i < 2; i++)
            ASSERT_EQ(pdxtool({"backup", "DEMO", backups, "--dated"}).status, 0);
        Outcome r;
        if (no_tables) {
            fs::rename(a.data, a.path + "/away");
            fs::create_directory(a.data);
            r = pdxtool({"backup", "DEMO", backups, "--dated", "--keep", "1"});
            EXPECT_NE(r.out.find("0 of 0 tables copied"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("the alias has no tables"), std::string::npos) << r.out;
        } else {
            r = faulty("io_error 1 pdxkeep-backup.txt.tmp",
                       {"backup", "DEMO", backups, "--dated", "--keep", "1"});
            EXPECT_NE(r.out.find("failed: the manifest: "), std::string::npos) << r.out;
        }
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.out.find("old backups kept: this backup is not complete"), std::string::npos)
            << r.out;
        EXPECT_EQ(r.out.find("removed"), std::string::npos) << r.out;
        const std::vector<std::string> dated = folders_in(backups);
        ASSERT_EQ(dated.size(), 3u);
        for (size_t i = 0; i < 2; i++)
            EXPECT_TRUE(fs::exists(backups + "/" + dated[i] + "/ORDERS.DB")) << dated[i];
    }
}

/* A table whose name holds a line end (the engine refuses to copy it)
 * writes no line of its own, on the console, in the log or in the
 * manifest. */
TEST(Backup, ANameWithALineFeedMakesNoLineOfItsOwn)
{
    DemoAlias a;
    fs::copy_file(a.data + "/GOODS.DB", a.data + "/X\ntable: FORGED.DB");
    const std::string backups = a.path + "/backups", log = a.path + "/night.log";
    Outcome r = pdxtool({"backup", "DEMO", backups, "--dated", "--log", log});
    const std::string manifest = file_bytes(newest_backup(backups) + "/pdxkeep-backup.txt");
    for (const std::string &text : {r.out, file_bytes(log), manifest}) {
        size_t named = 0;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            if (line.find("FORGED") == std::string::npos)
                continue;
            EXPECT_NE(line.find("X\\x0Atable: FORGED.db"), std::string::npos) << line;
            named++;
        }
        EXPECT_GT(named, 0u) << text;
    }
}

/* A backup with a later name than this run's (a clock that was once
 * wrong) is not taken for the newest: this run's backup stays. */
TEST(Backup, ALaterNamedFolderLeavesThisRunsBackupInPlace)
{
    DemoAlias a;
    const std::string backups = a.path + "/backups";
    ASSERT_EQ(pdxtool({"backup", "DEMO", backups, "--dated"}).status, 0);
    fs::rename(newest_backup(backups), backups + "/2099-01-01_000000");
    ASSERT_EQ(pdxtool({"backup", "DEMO", backups, "--dated"}).status, 0);
    Outcome r = pdxtool({"backup", "DEMO", backups, "--dated", "--keep", "1"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("warning: 2099-01-01_000000: dated later than this backup's start"),
              std::string::npos) << r.out;
    const std::vector<std::string> dated = folders_in(backups);
    ASSERT_EQ(dated.size(), 2u) << r.out;
    EXPECT_EQ(dated[1], "2099-01-01_000000");
    EXPECT_NE(r.out.find("copied into " + backups + "/" + dated[0]), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("removed the old backup "), std::string::npos) << r.out;
}

/* A dated backup killed in the middle: before its copies' journals (only
 * temporaries), and after its swaps (journals left).  The next dated run
 * cleans up after it through the engine's recovery and names it; it is
 * never counted nor removed. */
TEST(Backup, AKilledBackupIsCleanedUpByTheNextRunAndNeverRemoved)
{
    for (const char *kill : {"kill 1 .pdxkeep-journal.tmp", "kill 2 .pdxkeep-journal"}) {
        DemoAlias a;
        const std::string backups = a.path + "/backups";
        Outcome k = faulty(kill, {"backup", "DEMO", backups, "--dated"});
        ASSERT_EQ(k.status, 86) << kill << k.out << k.err;
        const std::string killed = newest_backup(backups);
        ASSERT_TRUE(has_leftovers(killed)) << kill;
        ASSERT_FALSE(fs::exists(killed + "/pdxkeep-backup.txt"));
        const std::string name = fs::path(killed).filename().string();

        for (int i = 0; i < 2; i++) {
            Outcome r = pdxtool({"backup", "DEMO", backups, "--dated", "--keep", "1"});
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_NE(r.out.find("unfinished backup " + name + ": it has no manifest"),
                      std::string::npos) << r.out;
            EXPECT_EQ(r.out.find("removed the old backup " + name + "\n"), std::string::npos)
                << r.out;
            EXPECT_EQ(r.out.find("cleaned up") != std::string::npos, i == 0) << r.out;
            EXPECT_FALSE(has_leftovers(killed)) << kill;
            EXPECT_TRUE(fs::exists(killed));
        }
        /* the kill and the newest backup; the first complete one went */
        EXPECT_EQ(folders_in(backups).size(), 2u);
    }
}

/* The leftovers of a replacement whose owner holds its lock (a backup at
 * work now, in another process) are not touched. */
TEST(Backup, AnUnfinishedBackupWhoseTableIsLockedIsLeftAlone)
{
    DemoAlias a;
    const std::string backups = a.path + "/backups", other = backups + "/2026-01-01_020000";
    fs::create_directories(other);
    std::ofstream(other + "/ORDERS.DB.pdxkeep-new") << "half a copy";
    os::FamilyLock lock;
    ASSERT_TRUE(engine::take_family_lock(&lock, other, "ORDERS"));
    Outcome r = pdxtool({"backup", "DEMO", backups, "--dated"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("unfinished backup 2026-01-01_020000: it has no manifest"),
              std::string::npos) << r.out;
    EXPECT_NE(r.out.find("1 table left alone: in use"), std::string::npos) << r.out;
    EXPECT_EQ(file_bytes(other + "/ORDERS.DB.pdxkeep-new"), "half a copy");
}

} // namespace

/* ---- repair -------------------------------------------------------------- */

/* One line a table, then what was done; a dry run changes nothing; exit 0
 * when the table ends sound with nothing lost, 1 when a value was lost. */
TEST(Repair, SaysWhatItDidAndExitsByWhatWasLost)
{
    TempDir d;
    Written w = write_table(d.path, memo_table());
    std::remove(w.px.c_str());
    patch_u32(w.db, fmt::h_records, 99);
    std::map<std::string, std::string> before;
    for (const std::string &n : files_in(d.path))
        before[n] = file_bytes(d.path + "/" + n);

    Outcome dry = pdxtool({"repair", "--dry-run", w.db});
    EXPECT_EQ(dry.status, 0) << dry.out;
    for (const std::string &s :
         {"repaired: " + w.db + "\n", "saved: " + w.db + ": 3 records\n",
          "rebuilt: " + w.db + ": Memo.PX (the table had none)\n",
          "kept: " + w.db + ": the original files would go into " + d.path + "/pdxkeep-kept/",
          "dry run: " + w.db + ": nothing was changed\n", std::string("1 table: 1 repaired\n")})
        EXPECT_NE(dry.out.find(s), std::string::npos) << s << "\n" << dry.out;
    EXPECT_FALSE(fs::exists(d.path + "/pdxkeep-kept"));
    std::map<std::string, std::string> now;
    for (const std::string &n : files_in(d.path))
        now[n] = file_bytes(d.path + "/" + n);
    EXPECT_EQ(now, before) << "a dry run changed the folder";

    Outcome r = pdxtool({"repair", w.db});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.rfind("repaired: " + w.db + "\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("fixed: " + w.db + ": header counts recomputed: 3 records"),
              std::string::npos)
        << r.out;
    const std::string kept_line = "kept: " + w.db + ": the original files are in ";
    const size_t at = r.out.find(kept_line);
    ASSERT_NE(at, std::string::npos) << r.out;
    const std::string kept = r.out.substr(at + kept_line.size(),
                                          r.out.find('\n', at) - at - kept_line.size());
    EXPECT_EQ(file_bytes(kept + "/Memo.DB"), before["Memo.DB"]);
    EXPECT_TRUE(fs::exists(d.path + "/Memo.PX"));

    Outcome again = pdxtool({"repair", w.db});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, "sound: " + w.db + "\n1 table: 1 sound\n");

    /* The third record's memo points where no blob is: blanked, named,
     * exit 1. */
    Written w2 = write_table(d.sub("two"), memo_table());
    patch_u32(w2.db, w2.block_offset(1) + 6 + 2 * 19 + 4 + 5, 0x7FFF00FF);
    Outcome b = pdxtool({"repair", w2.db});
    EXPECT_EQ(b.status, 1) << b.out;
    EXPECT_NE(b.out.find("repaired: " + w2.db + "\n"), std::string::npos) << b.out;
    EXPECT_NE(b.out.find("blanked: " + w2.db + ": "), std::string::npos) << b.out;
    EXPECT_NE(b.out.find("Note"), std::string::npos) << b.out;
    /* --quiet: the loss still shown, the rest not */
    Written w3 = write_table(d.sub("three"), memo_table());
    patch_u32(w3.db, w3.block_offset(1) + 6 + 2 * 19 + 4 + 5, 0x7FFF00FF);
    Outcome q = pdxtool({"repair", "--quiet", w3.db});
    EXPECT_EQ(q.status, 1) << q.out;
    EXPECT_NE(q.out.find("blanked: " + w3.db + ": "), std::string::npos) << q.out;
    EXPECT_EQ(q.out.find("saved: "), std::string::npos) << q.out;
}

/* A table held by another program is refused, named and untouched; the
 * others of the alias are repaired or found sound; usage errors exit 2. */
TEST(Repair, AnAliasWithATableHeldElsewhereAndBadCommandLines)
{
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"repair"}, {"repair", "--alias"}, {"repair", "--dry-run"},
          {"repair", "--alias", "DEMO", "x.db"}, {"repair", "--fast", "x.db"}}) {
        Outcome u = pdxtool(args);
        EXPECT_EQ(u.status, 2) << args.size();
        EXPECT_NE(u.err.find("usage: pdxtool repair"), std::string::npos) << u.err;
    }
    DemoAlias a;
    patch_u32(a.data + "/ORDERS.DB", fmt::h_records, 99);
    patch_u32(a.data + "/GOODS.DB", fmt::h_records, 99);
    os::File held;
    ASSERT_TRUE(held.open(a.data + "/GOODS.DB", os::Mode::read, os::Share::exclusive));
    const std::string goods = file_bytes(a.data + "/GOODS.DB");
    Outcome r = pdxtool({"repair", "--alias", "DEMO"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("cannot repair: GOODS.db: busy: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("repaired: ORDERS.db\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("sound: CLIENTS.db\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("DEMO: 4 tables: 1 repaired, 2 sound, 1 cannot repair\n"),
              std::string::npos)
        << r.out;
    held.close();
    EXPECT_EQ(file_bytes(a.data + "/GOODS.DB"), goods);
}

/* ---- help, exit statuses, summaries, --quiet, the words ------------------ */

namespace {

const std::vector<std::string> kCommands = {"info",    "verify",  "dump",   "pack",
                                            "backup",  "restore", "recover", "repair",
                                            "aliases", "help"};

/* Every way of asking for help answers on standard output with exit 0:
 * the list names every command, the exit statuses and the catalogue this
 * run reads; each command's help starts with the usage lines that its
 * usage errors print. */
TEST(Help, EveryWayOfAskingAnswersOnStandardOutput)
{
    TempDir d;
    const std::string catalogue = d.path + "/aliases.ini";
    ::setenv("PDXKEEP_ALIASES", catalogue.c_str(), 1);
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--help"}, {"-h"}, {"/?"}, {"help"}}) {
        Outcome r = pdxtool(args);
        EXPECT_EQ(r.status, 0) << args[0];
        EXPECT_EQ(r.err, "") << args[0];
        for (const std::string &c : kCommands)
            EXPECT_NE(r.out.find("  pdxtool " + c), std::string::npos) << args[0] << ": " << c;
        for (const char *says : {"pdxtool " PDXKEEP_VERSION, "--version", "exit status:", "\n  0  ",
                                 "\n  1  ", "\n  2  ", "PDXKEEP_ALIASES", "--quiet", "--log FILE"})
            EXPECT_NE(r.out.find(says), std::string::npos) << args[0] << ": " << says;
        EXPECT_NE(r.out.find("this run reads " + catalogue + " (missing"), std::string::npos)
            << r.out;
    }
    std::ofstream(catalogue) << "[A]\nTYPE=STANDARD\nPATH=/\n";
    EXPECT_NE(pdxtool({"help"}).out.find("this run reads " + catalogue + "\n"), std::string::npos);

    for (const std::string &c : kCommands) {
        const Outcome help = pdxtool({"help", c});
        EXPECT_EQ(help.status, 0) << c;
        EXPECT_EQ(help.out.rfind("usage: pdxtool " + c, 0), 0u) << c << ": " << help.out;
        EXPECT_NE(help.out.find("exit status:"), std::string::npos) << c;
        for (const char *flag : {"--help", "-h", "/?"}) {
            const Outcome asked = pdxtool({c, "x.db", flag});
            EXPECT_EQ(asked.status, 0) << c << " " << flag;
            EXPECT_EQ(asked.out, help.out) << c << " " << flag;
        }
        /* a usage error shows the same usage lines */
        const Outcome wrong = pdxtool({c, "--frob"});
        const std::string usage = help.out.substr(0, help.out.find("\n\n") + 1);
        EXPECT_NE(wrong.err.find(usage), std::string::npos) << c << ": " << wrong.err;
    }
    /* after "--" a help flag is a table's name */
    EXPECT_EQ(pdxtool({"verify", "--", "-h"}).status, 1);
    ::unsetenv("PDXKEEP_ALIASES");
}

/* The exit statuses as README and the help give them. */
TEST(ExitStatus, AsTheHelpGivesThem)
{
    DemoAlias a;
    const std::string file = a.path + "/a-file";
    std::ofstream(file) << "not a folder";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string says;           /* on standard output or error */
    } cases[] = {
        /* nothing could start: 2, and nothing is made */
        {{"backup", "DEMO", a.path + "/no/such/b"}, 2, "create the backup folder"},
        {{"backup", "DEMO", file}, 2, "create the backup folder"},
        {{"backup", "DEMO", file, "--dated"}, 2, "no table was copied"},
        {{"backup", "NOPE", a.path + "/b"}, 2, "no alias NOPE in " + a.catalogue},
        {{"verify", "--alias", "NOPE"}, 2, "no alias NOPE"},
        {{"pack", "--alias", "NOPE"}, 2, "no alias NOPE"},
        {{"verify", a.data, "--log", a.path + "/no/such/v.log"}, 2, "write the log"},
        /* a table that is not there: 1 */
        {{"recover", a.data + "/NONE.DB"}, 1, "failed: " + a.data + "/NONE.DB: no such table"},
        {{"recover", "--set-aside", a.data + "/NONE.DB"}, 1, "no such table"},
        {{"verify", a.data + "/NONE.DB"}, 1, "failed: " + a.data + "/NONE.DB: cannot be opened"},
        {{"pack", a.data + "/NONE.DB"}, 1, "NONE.DB: "},
        {{"dump", a.data + "/NONE.DB"}, 1, "no such file"},
        {{"info", a.data + "/NONE.DB"}, 1, "no such file"},
        /* done: 0 */
        {{"recover", a.data + "/ORDERS.DB"}, 0, "ok: " + a.data + "/ORDERS.DB: nothing to finish"},
        {{"verify", "--alias", "DEMO"}, 0, "DEMO: 4 tables: 4 ok"},
        {{"aliases"}, 0, "DEMO  STANDARD  " + a.data + "\n"},
        {{"info", a.data + "/ORDERS.DB"}, 0, "records:"},
        {{"--version"}, 0, PDXKEEP_VERSION},
    };
    for (const Case &c : cases) {
        Outcome r = pdxtool(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.args.back() << "\n" << r.out << r.err;
        EXPECT_NE((r.out + r.err).find(c.says), std::string::npos)
            << c.args[0] << ": " << c.says << "\n" << r.out << r.err;
    }
    EXPECT_FALSE(fs::exists(a.path + "/no"));
    EXPECT_FALSE(fs::exists(a.path + "/b"));

    /* The catalogue that is not there is said, not an empty list. */
    ::setenv("PDXKEEP_ALIASES", (a.path + "/none.ini").c_str(), 1);
    Outcome none = pdxtool({"aliases"});
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(none.out, "");
    EXPECT_NE(none.err.find("the alias catalogue " + a.path + "/none.ini does not exist"),
              std::string::npos) << none.err;
    Outcome unknown = pdxtool({"backup", "DEMO", a.path + "/b"});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_NE(unknown.err.find("/none.ini, which does not exist"), std::string::npos) << unknown.err;
}

/* Every line of a verify or a pack starts with its result word, and the
 * summary counts the tables by them: a table of every kind. */
TEST(Summary, EveryTableLineStartsWithItsWordAndTheSummaryCountsThem)
{
    TempDir d;
    auto table = [&](const std::string &name) {
        TableSpec t = small_table();
        t.name = name;
        return t;
    };
    Written ok = write_table(d.path, table("Ok"));
    TableSpec w = table("Warned");
    w.block_counts = {1, 0, 2};     /* an empty block in mid-chain */
    Written warned = write_table(d.path, w);
    Written damaged = write_table(d.path, table("Damaged"));
    patch_u32(damaged.db, 0x06, 4);
    TableSpec e = table("Secret");
    e.encrypted = true;
    Written secret = write_table(d.path, e);
    Written busy = write_table(d.path, table("Busy"));
    const std::string missing = d.path + "/Missing.DB";

    /* verify: a pack or copy of Busy is at work (its lock held) */
    {
        os::FamilyLock owner;
        ASSERT_TRUE(engine::take_family_lock(&owner, d.path, "Busy"));
        Outcome r = pdxtool({"verify", ok.db, warned.db, damaged.db, secret.db, busy.db, missing});
        EXPECT_EQ(r.status, 1);
        std::vector<std::string> lines;
        std::istringstream in(r.out);
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
        ASSERT_EQ(lines.size(), 7u) << r.out;
        const std::vector<std::pair<std::string, std::string>> want = {
            {"ok", ok.db}, {"warning", warned.db}, {"damaged", damaged.db},
            {"refused", secret.db}, {"busy", busy.db}, {"failed", missing}};
        for (size_t i = 0; i < want.size(); i++)
            EXPECT_EQ(lines[i].rfind(want[i].first + ": " + want[i].second, 0), 0u) << lines[i];
        EXPECT_EQ(lines[6], "6 tables: 1 ok, 1 with warnings, 1 damaged, 1 refused, 1 busy, "
                            "1 failed");
    }

    /* pack: another program holds Busy's .DB */
    os::File held;
    ASSERT_TRUE(held.open(busy.db, os::Mode::read, os::Share::exclusive));
    const std::string before = file_bytes(damaged.db);
    Outcome p = pdxtool({"pack", ok.db, busy.db, damaged.db, secret.db, missing});
    held.close();
    EXPECT_EQ(p.status, 1);
    std::istringstream in(p.out);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    ASSERT_EQ(lines.size(), 6u) << p.out;
    const std::vector<std::pair<std::string, std::string>> want = {
        {"packed", ok.db}, {"busy", busy.db}, {"damaged", damaged.db},
        {"refused", secret.db}, {"failed", missing}};
    for (size_t i = 0; i < want.size(); i++)
        EXPECT_EQ(lines[i].rfind(want[i].first + ": " + want[i].second + ": ", 0), 0u) << lines[i];
    EXPECT_NE(lines[2].find("; not packed, "), std::string::npos) << lines[2];
    EXPECT_EQ(lines[5], "5 tables: 1 packed, 1 busy, 1 damaged, 1 refused, 1 failed");
    EXPECT_EQ(file_bytes(damaged.db), before);
    /* each cause said once */
    for (const std::string &l : lines) {
        for (const char *twice : {"failed: failed", "busy: busy", "refused: refused"})
            EXPECT_EQ(l.find(twice), std::string::npos) << l;
        EXPECT_EQ(l.find("in use"), l.rfind("in use")) << l;
    }
}

/* --quiet: the console gets only the failures (and then the summary);
 * the log gets every line. */
TEST(Quiet, OnlyFailuresOnTheConsoleAndEverythingInTheLog)
{
    DemoAlias a;
    const std::string log = a.path + "/run.log";
    struct Case {
        std::vector<std::string> args;
        std::string logged;         /* a line the log holds and the console does not */
    } sound[] = {
        {{"verify", a.data, "--quiet", "--log", log}, "ok: " + a.data + "/ORDERS.DB"},
        {{"verify", "--alias", "DEMO", "--quiet", "--log", log}, "DEMO: 4 tables: 4 ok"},
        {{"pack", "--alias", "DEMO", "--quiet", "--log", log}, "packed: ORDERS.db"},
        {{"pack", a.data + "/GOODS.DB", "--quiet", "--log", log}, "1 table: 1 packed"},
        {{"recover", a.data + "/GOODS.DB", "--quiet", "--log", log}, "nothing to finish"},
        {{"backup", "DEMO", a.path + "/b", "--dated", "--quiet", "--log", log}, "copied: ORDERS.db"},
    };
    for (const Case &c : sound) {
        fs::remove(log);
        Outcome r = pdxtool(c.args);
        EXPECT_EQ(r.status, 0) << c.args[0] << r.out << r.err;
        EXPECT_EQ(r.out, "") << c.args[0];
        EXPECT_EQ(r.err, "") << c.args[0];
        EXPECT_NE(file_bytes(log).find(c.logged), std::string::npos) << c.args[0] << file_bytes(log);
    }
    /* the backup just made, restored */
    fs::remove(log);
    Outcome restored =
        pdxtool({"restore", "DEMO", newest_backup(a.path + "/b"), "--quiet", "--log", log});
    EXPECT_EQ(restored.status, 0) << restored.out << restored.err;
    EXPECT_EQ(restored.out + restored.err, "");
    EXPECT_NE(file_bytes(log).find("restored: ORDERS.db: replaced "), std::string::npos)
        << file_bytes(log);
    patch_u32(a.data + "/GOODS.DB", 0x06, 99);
    fs::remove(log);
    Outcome r = pdxtool({"verify", a.data, "--quiet", "--log", log});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.rfind("damaged: " + a.data + "/GOODS.DB: offset 0x6: ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("[record-count]\n4 tables: 3 ok, 1 damaged\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("ok: "), std::string::npos) << r.out;
    const std::string logged = file_bytes(log);
    for (const char *t : {"CLIENTS", "NOTES", "ORDERS"})
        EXPECT_NE(logged.find("ok: " + a.data + "/" + t + ".DB\r\n"), std::string::npos) << t;
}

/* A table whose memos hold Cyrillic text (in its code page, 1251 or 866):
 * dump writes that text, the same from the leader and from the .MB;
 * binary values stay length and digest; --encoding and --separator give
 * what Russian Excel opens. */
TEST(Dump, MemosAreWrittenAsTheirText)
{
    TempDir d;
    const std::string long_text = "\xCF\xF0\xE8\xE2\xE5\xF2, \xEC\xE8\xF0; " + std::string(3000, 'x');
    for (const uint16_t cp : {uint16_t(1251), uint16_t(866)}) {
        TableSpec t;
        t.name = "Memo" + std::to_string(cp);
        t.code_page = cp;
        t.fields = {{fmt::ft_long, 4, "Id"}, {fmt::ft_memo, 11, "Заметка"}, {fmt::ft_binary, 10, "Bin"}};
        t.key_fields = 1;
        /* Привет in the table's code page, kept in the leader, in a slot
         * and in a block of its own */
        const std::string hello = cp == 1251 ? "\xCF\xF0\xE8\xE2\xE5\xF2" : "\x8F\xE0\xA8\xA2\xA5\xE2";
        const std::string world = cp == 1251 ? "\xEC\xE8\xF0" : "\xAC\xA8\xE0";
        t.records = {{"1", hello, "ab"},
                     {"2", hello + ", " + world + "; " + std::string(300, 'y'), ""},
                     {"3", hello + ", " + world + "; " + std::string(3000, 'x'), ""},
                     {"4", "", ""}};
        Written w = write_table(d.path, t);
        Outcome r = pdxtool({"dump", w.db});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, "Id,Заметка,Bin\r\n"
                         "1,Привет,2:" + r.out.substr(r.out.find(",2:") + 3, 16) + "\r\n"
                         "2,\"Привет, мир; " + std::string(300, 'y') + "\",\r\n"
                         "3,\"Привет, мир; " + std::string(3000, 'x') + "\",\r\n"
                         "4,,\r\n") << cp;
        Outcome excel = pdxtool({"dump", "--encoding", "1251", "--separator", ";", w.db});
        EXPECT_EQ(excel.status, 0) << excel.err;
        EXPECT_EQ(excel.out.substr(0, excel.out.find("\r\n2;")),
                  "Id;\xC7\xE0\xEC\xE5\xF2\xEA\xE0;Bin\r\n1;\xCF\xF0\xE8\xE2\xE5\xF2;2:" +
                      excel.out.substr(excel.out.find(";2:") + 3, 16)) << cp;
        /* the text holds the separator: quoted */
        EXPECT_NE(excel.out.find("\r\n2;\"\xCF\xF0\xE8\xE2\xE5\xF2, \xEC\xE8\xF0; y"),
                  std::string::npos) << cp;
    }
}

/* A formatted memo is written as its text (the shared samples, which
 * Paradox wrote); a character that the chosen code page lacks is a '?'
 * and counted. */
TEST(Dump, FormattedMemosAreTheirTextAndMissingCharactersAreCounted)
{
    const fs::path fmemo = fs::path(PDXKEEP_SHARED_DIR) / "testdata" / "paradox" /
                           "leonhad_paradoxdriver" / "src" / "test" / "resources" / "fields" /
                           "fmemo.db";
    if (!fs::exists(fmemo))
        GTEST_SKIP() << "no shared test data";
    Outcome r = pdxtool({"dump", fmemo.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string five;
    for (int i = 0; i < 5; i++)
        five += std::string(i ? "\r\n" : "") +
                "01234567890012345678900123456789001234567890012345678900123456789001234567890"
                "012345678900123456789001234567890";
    EXPECT_EQ(r.out, "Id,FMEMO\r\n1,123\r\n2,\"" + five + "\r\n\"\r\n");

    TempDir d;
    TableSpec t;
    t.name = "Box";
    t.code_page = 866;
    t.fields = {{fmt::ft_alpha, 10, "Рамка"}};
    t.records = {{"─┼─ Ж"}};
    write_table(d.path, t);
    Outcome box = pdxtool({"dump", "--encoding", "1251", d.path + "/Box.DB"});
    EXPECT_EQ(box.status, 0);
    EXPECT_EQ(box.out, "\xD0\xE0\xEC\xEA\xE0\r\n??? \xC6\r\n");
    EXPECT_NE(box.err.find("3 characters have no place in code page 1251 and were written as ?"),
              std::string::npos) << box.err;
}

/* A damaged blob is named on standard error and its cell left empty; the
 * records after it are all there, and the exit status says so. */
TEST(Dump, ADamagedBlobIsNamedAndItsCellLeftEmpty)
{
    TempDir d;
    TableSpec t;
    t.name = "Notes";
    t.fields = {{fmt::ft_long, 4, "Id"}, {fmt::ft_memo, 11, "Note"}};
    t.key_fields = 1;
    t.blob_kind = BlobKind::single;
    t.records = {{"1", "first " + std::string(200, 'a')}, {"2", "second " + std::string(200, 'b')},
                 {"3", "third " + std::string(200, 'c')}};
    Written w = write_table(d.path, t);
    /* the second blob's block: its length field no longer what the
     * record's pointer says */
    std::vector<uint8_t> mb = read_file(w.mb);
    ASSERT_GE(mb.size(), 3u * 4096);
    mb[2 * 4096 + 3] ^= 0x01;
    write_file(w.mb, mb);
    Outcome r = pdxtool({"dump", w.db});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("\r\n1,first a"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\r\n2,\r\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\r\n3,third c"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("Notes.DB: record 2, field Note: the blob is damaged ("), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("its cell is left empty"), std::string::npos) << r.err;
}

/* A program out of file handles (a low limit, as under a tight ulimit)
 * says so, not "read or write error". */
TEST(Words, TooManyOpenFilesIsSaidAsSuch)
{
    DemoAlias a;
    Outcome r = run("sh", {"-c", "ulimit -n 6; exec " + quote(PDXTOOL_PATH) + " backup DEMO " +
                                      quote(a.path + "/b")});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("failed: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(": too many files open at once, the limit the system sets for one "
                         "program (system error 24)"),
              std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("read or write error"), std::string::npos) << r.out;
}

} // namespace

namespace {

/* ---- a backup's files against its manifest, restore --------------------- */

/* The demo alias and one dated backup of it. */
struct DatedBackup : DemoAlias {
    std::string backups = path + "/backups";
    std::string backup;
    DatedBackup()
    {
        Outcome r = pdxtool({"backup", "DEMO", backups, "--dated"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        backup = newest_backup(backups);
    }
};

/* One byte of a file flipped in place, its size unchanged. */
void flip_byte(const std::string &file, uint64_t offset)
{
    std::string bytes = file_bytes(file);
    ASSERT_LT(offset, bytes.size());
    patch_bytes(file, offset, {uint8_t(uint8_t(bytes[offset]) ^ 0x01)});
}

/* A change to a dated backup's folder that its manifest shows. */
struct BackupChange {
    const char *what;
    std::function<void(const std::string &backup)> change;
    std::string says;       /* the member's fault, after its name */
};

/* Each changed so that the table checks still pass: only the manifest
 * tells that the backup is not what was copied. */
std::vector<BackupChange> backup_changes()
{
    return {
        {"a changed byte",
         [](const std::string &b) { flip_byte(b + "/ORDERS.X02", 100); },
         "ORDERS.X02: changed: its digest is xxh128:"},
        {"another size",
         [](const std::string &b) {
             std::ofstream(b + "/NOTES.MB", std::ios::app | std::ios::binary) << "x";
         },
         "NOTES.MB: changed: "},
        {"a missing member",
         [](const std::string &b) { fs::remove(b + "/ORDERS.Y02"); fs::remove(b + "/ORDERS.X02"); },
         "ORDERS.X02: missing (the manifest records "},
        {"an extra member",
         [](const std::string &b) { std::ofstream(b + "/GOODS.VAL") << "later"; },
         "GOODS.VAL: not in the manifest"},
    };
}

/* verify FOLDER of a dated backup: every file against the size and digest
 * its manifest records, after the tables' own lines; each missing, extra
 * or changed file named on its own line, exit 0 only when all hold. */
TEST(Verify, ABackupsFilesAgainstItsManifest)
{
    {
        DatedBackup b;
        Outcome r = pdxtool({"verify", b.backup});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("ok: " + b.backup + "/ORDERS.DB\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("ok: " + b.backup + "/pdxkeep-backup.txt: 10 files as it records them\n"),
                  std::string::npos) << r.out;
    }
    std::vector<BackupChange> changes = backup_changes();
    changes.push_back({"a table the manifest does not list",
                       [](const std::string &b) {
                           fs::copy_file(b + "/GOODS.DB", b + "/EXTRA.DB");
                       },
                       "EXTRA.DB: not in the manifest"});
    for (const BackupChange &c : changes) {
        SCOPED_TRACE(c.what);
        DatedBackup b;
        c.change(b.backup);
        Outcome r = pdxtool({"verify", b.backup});
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find("damaged: " + b.backup + "/" + c.says), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("ok: " + b.backup + "/pdxkeep-backup.txt"), std::string::npos) << r.out;
        /* counted apart from the tables, and said in the summary */
        EXPECT_NE(r.out.find(" of a backup ", r.out.rfind("\n", r.out.size() - 2)),
                  std::string::npos) << r.out;
        /* the tables' own checks pass: the manifest alone tells */
        EXPECT_NE(r.out.find("ok: " + b.backup + "/GOODS.DB\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("ok: " + b.backup + "/ORDERS.DB\n"), std::string::npos) << r.out;
    }
    /* A manifest cut short reads as none of ours: named, and no success. */
    DatedBackup b;
    const std::string manifest = b.backup + "/pdxkeep-backup.txt";
    truncate_file(manifest, file_bytes(manifest).size() - 3);
    Outcome r = pdxtool({"verify", b.backup});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("damaged: " + manifest + ": does not read as a backup manifest\n"),
              std::string::npos)
        << r.out;
}

} // namespace

namespace {

/* Every file and folder below dir, by its path under dir: a folder as
 * "<dir>", a file as its bytes. */
std::map<std::string, std::string> tree_of(const std::string &dir)
{
    std::map<std::string, std::string> t;
    for (const auto &e : fs::recursive_directory_iterator(dir)) {
        const std::string rel = fs::relative(e.path(), dir).string();
        t[rel] = e.is_directory() ? "<dir>" : file_bytes(e.path().string());
    }
    return t;
}

/* Whether two trees are the same; the names that differ when not. */
::testing::AssertionResult same_tree(const std::map<std::string, std::string> &now,
                                   const std::map<std::string, std::string> &before)
{
    if (now == before)
        return ::testing::AssertionSuccess();
    std::string names;
    for (const auto &[name, bytes] : now)
        if (!before.count(name) || before.at(name) != bytes)
            names += " " + name;
    for (const auto &[name, bytes] : before)
        if (!now.count(name))
            names += " " + name + " (gone)";
    return ::testing::AssertionFailure() << "changed:" << names;
}

/* The kept folders of a folder's pdxkeep-kept, by name. */
std::vector<std::string> kept_in(const std::string &data)
{
    const std::string root = data + "/pdxkeep-kept";
    return fs::is_directory(root) ? folders_in(root) : std::vector<std::string>{};
}

/* The alias's tables changed since the backup: a byte of ORDERS.DB's
 * records, and a file of its family that the backup does not have. */
void change_since_backup(const DemoAlias &a)
{
    flip_byte(a.data + "/ORDERS.DB", file_bytes(a.data + "/ORDERS.DB").size() - 1);
    flip_byte(a.data + "/GOODS.DB", file_bytes(a.data + "/GOODS.DB").size() - 1);
    std::ofstream(a.data + "/ORDERS.VAL", std::ios::binary) << "validity checks added since";
}

/* The whole backup, then one table named: each table's files byte for
 * byte as the backup holds them, a file that the backup lacks removed, and
 * every file it replaced or removed kept in the folder its line names.
 * The log holds the same lines. */
TEST(Restore, ADatedBackupWholeOrOneTableWithTheFilesItReplacesKept)
{
    for (const bool whole : {true, false}) {
        SCOPED_TRACE(whole ? "the whole backup" : "one table");
        DatedBackup b;
        change_since_backup(b);
        const auto before = tree_of(b.data);
        const std::string log = b.path + "/restore.log";
        std::vector<std::string> args = {"restore", "DEMO", b.backup, "--log", log};
        if (!whole)
            args.push_back("ORDERS.db");
        Outcome r = pdxtool(args);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find(whole ? "DEMO: 4 of 4 tables restored from " + b.backup + "\n"
                                   : "DEMO: 1 of 1 table restored from " + b.backup + "\n"),
                  std::string::npos) << r.out;
        /* Every file of the backup's tables as the backup has it. */
        for (const std::string &name : files_in(b.backup)) {
            if (name == "pdxkeep-backup.txt" || (!whole && name.rfind("ORDERS.", 0) != 0))
                continue;
            EXPECT_EQ(file_bytes(b.data + "/" + name), file_bytes(b.backup + "/" + name)) << name;
        }
        if (!whole) {
            EXPECT_EQ(file_bytes(b.data + "/GOODS.DB"), before.at("GOODS.DB"));
        }
        EXPECT_FALSE(fs::exists(b.data + "/ORDERS.VAL"));
        EXPECT_EQ(pdxtool({"verify", b.data}).status, 0);

        /* ORDERS's line names its kept folder, which holds its files as
         * they were, the one removed too. */
        const std::vector<std::string> kept = kept_in(b.data);
        ASSERT_EQ(kept.size(), whole ? 4u : 1u);
        const auto orders = std::find_if(kept.begin(), kept.end(), [](const std::string &k) {
            return k.ends_with(" before-restore ORDERS");
        });
        ASSERT_NE(orders, kept.end());
        const std::string folder = b.data + "/pdxkeep-kept/" + *orders;
        EXPECT_NE(r.out.find("restored: ORDERS.db: replaced ORDERS.DB, ORDERS.PX, ORDERS.X02, "
                             "ORDERS.Y02; removed ORDERS.VAL; its files as they were are kept in " +
                             folder + "\n"),
                  std::string::npos) << r.out;
        EXPECT_EQ(files_in(folder), (std::vector<std::string>{"ORDERS.DB", "ORDERS.PX",
                                                               "ORDERS.VAL", "ORDERS.X02",
                                                               "ORDERS.Y02"}));
        for (const std::string &name : files_in(folder))
            EXPECT_EQ(file_bytes(folder + "/" + name), before.at(name)) << name;
        if (!whole) {
            /* And back again, as README says: the kept folder is a folder
             * to restore the table from. */
            Outcome back = pdxtool({"restore", "DEMO", folder, "ORDERS.db"});
            EXPECT_EQ(back.status, 0) << back.out << back.err;
            for (const std::string &name : files_in(folder))
                EXPECT_EQ(file_bytes(b.data + "/" + name), before.at(name)) << name;
        }

        /* The log: its first line the run's, then the same lines. */
        const std::string logged = file_bytes(log);
        ASSERT_EQ(logged.substr(0, 3), "\xEF\xBB\xBF");
        std::istringstream in(logged.substr(3));
        std::string first;
        ASSERT_TRUE(std::getline(in, first));
        EXPECT_NE(first.find(" pdxtool " PDXKEEP_VERSION ": restore DEMO " + b.backup),
                  std::string::npos) << first;
        std::istringstream out(r.out);
        for (std::string l, o; std::getline(out, o);) {
            ASSERT_TRUE(std::getline(in, l)) << o;
            ASSERT_GT(l.size(), 21u);
            EXPECT_EQ(l.substr(20), o + "\r");
        }
        std::string more;
        EXPECT_FALSE(std::getline(in, more)) << more;
    }
}

/* A backup whose files are not those its manifest records (each change
 * one the table checks pass) is refused, the file named, and the alias's
 * folder left byte for byte as it was, no kept folder made. */
TEST(Restore, ABackupNotAsItsManifestRecordsIsRefusedAndTheFileNamed)
{
    for (const BackupChange &c : backup_changes()) {
        SCOPED_TRACE(c.what);
        DatedBackup b;
        change_since_backup(b);
        c.change(b.backup);
        const std::string table = c.says.substr(0, c.says.find('.'));
        const auto before = tree_of(b.data);
        Outcome r = pdxtool({"restore", "DEMO", b.backup, table + ".db"});
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find("refused: " + table + ".db: its files in the backup are not as the "
                                     "manifest records them: " + c.says),
                  std::string::npos) << r.out;
        EXPECT_NE(r.out.find("DEMO: 0 of 1 table restored from " + b.backup + ", 1 refused\n"),
                  std::string::npos) << r.out;
        EXPECT_TRUE(same_tree(tree_of(b.data), before));
    }
}

/* A dry run says what would be restored, replaced, removed and kept, and
 * changes not a byte of either folder, nor makes one. */
TEST(Restore, ADryRunSaysWhatItWouldDoAndChangesNoByte)
{
    DatedBackup b;
    change_since_backup(b);
    const auto data = tree_of(b.data), backup = tree_of(b.backup);
    Outcome r = pdxtool({"restore", "DEMO", b.backup, "--dry-run"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(same_tree(tree_of(b.data), data));
    EXPECT_TRUE(same_tree(tree_of(b.backup), backup));
    EXPECT_NE(r.out.find("ok: ORDERS.db: would replace ORDERS.DB, ORDERS.PX, "
                         "ORDERS.X02, ORDERS.Y02; would remove ORDERS.VAL; would keep its files "
                         "as they are now in " + b.data + "/pdxkeep-kept/"),
              std::string::npos) << r.out;
    EXPECT_NE(r.out.find("DEMO: dry run: 4 of 4 tables would be restored from " + b.backup +
                         "; nothing was changed\n"),
              std::string::npos) << r.out;
    /* A refusal is said as the restore would say it. */
    flip_byte(b.backup + "/ORDERS.X02", 100);
    const auto changed = tree_of(b.backup);
    Outcome refused = pdxtool({"restore", "DEMO", b.backup, "--dry-run"});
    EXPECT_EQ(refused.status, 1) << refused.out;
    EXPECT_NE(refused.out.find("refused: ORDERS.db: its files in the backup are not as the "
                               "manifest records them: ORDERS.X02: changed"),
              std::string::npos) << refused.out;
    EXPECT_TRUE(same_tree(tree_of(b.data), data));
    EXPECT_TRUE(same_tree(tree_of(b.backup), changed));
}

/* Only tables that the manifest lists as copied and sound: a damaged copy
 * is left out of the whole backup (said, no failure) and refused when
 * named; so is a table that the manifest does not list. */
TEST(Restore, OnlyTablesTheManifestListsAsCopiedAndSound)
{
    DemoAlias a;
    TableSpec broken = small_table();
    broken.name = "Broken";
    Written w = write_table(a.data, broken);
    patch_u32(w.db, 0x06, 7);
    const std::string backups = a.path + "/backups";
    ASSERT_EQ(pdxtool({"backup", "DEMO", backups, "--dated"}).status, 1);
    const std::string backup = newest_backup(backups);

    Outcome all = pdxtool({"restore", "DEMO", backup});
    EXPECT_EQ(all.status, 0) << all.out;
    EXPECT_NE(all.out.find("skipped: Broken.db: the backup's copy of it is damaged: "),
              std::string::npos) << all.out;
    EXPECT_NE(all.out.find("DEMO: 4 of 4 tables restored"), std::string::npos) << all.out;
    const std::vector<std::string> kept = kept_in(a.data);
    EXPECT_EQ(kept.size(), 4u);
    EXPECT_TRUE(std::none_of(kept.begin(), kept.end(),
                             [](const std::string &k) { return k.ends_with(" Broken"); }));

    const auto before = tree_of(a.data);
    for (const char *name : {"Broken.db", "NOPE.db"}) {
        Outcome r = pdxtool({"restore", "DEMO", backup, name});
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find("refused: " + std::string(name) + ": " +
                             (name[0] == 'N' ? "the backup's manifest does not list it"
                                             : "the backup's copy of it is damaged: ")),
                  std::string::npos) << r.out;
        EXPECT_TRUE(same_tree(tree_of(a.data), before));
    }
}

/* A folder without a manifest (a backup made without --dated): only tables
 * named, by the table checks alone, and said so; a version 1 manifest's
 * copied tables by the table checks alone too.  Usage errors, an alias
 * that does not open and a backup of another alias exit 2, touching
 * nothing. */
TEST(Restore, WithoutAManifestOnlyNamedTablesAndUsageErrorsExit2)
{
    DemoAlias a;
    const std::string out = a.path + "/out";
    ASSERT_EQ(pdxtool({"backup", "DEMO", out}).status, 0);
    flip_byte(a.data + "/ORDERS.DB", file_bytes(a.data + "/ORDERS.DB").size() - 1);
    auto before = tree_of(a.data);
    Outcome none = pdxtool({"restore", "DEMO", out});
    EXPECT_EQ(none.status, 2) << none.out;
    EXPECT_NE(none.err.find("holds no backup manifest"), std::string::npos) << none.err;
    EXPECT_TRUE(same_tree(tree_of(a.data), before));

    Outcome named = pdxtool({"restore", "DEMO", out, "orders"});
    EXPECT_EQ(named.status, 0) << named.out << named.err;
    EXPECT_NE(named.out.find("warning: " + out + ": no backup manifest (pdxkeep-backup.txt) there: the tables "
                                   "are checked by the table checks alone\n"),
              std::string::npos) << named.out;
    EXPECT_NE(named.out.find("restored: orders.db: replaced ORDERS.DB"), std::string::npos)
        << named.out;
    EXPECT_EQ(file_bytes(a.data + "/ORDERS.DB"), file_bytes(out + "/ORDERS.DB"));

    /* A version 1 manifest records no files: its copied tables are taken,
     * checked by the table checks alone, and said so. */
    std::ofstream(out + "/pdxkeep-backup.txt", std::ios::binary)
        << "pdxkeep backup 1\nalias: DEMO\nstarted: 2025-01-01 02:00:00\n"
           "table: ORDERS.db: copied\ntable: GOODS.db: failed: busy\n"
           "finished: 2025-01-01 02:00:01\nresult: incomplete\n";
    flip_byte(a.data + "/ORDERS.DB", file_bytes(a.data + "/ORDERS.DB").size() - 1);
    Outcome v1 = pdxtool({"restore", "DEMO", out});
    EXPECT_EQ(v1.status, 0) << v1.out << v1.err;
    EXPECT_NE(v1.out.find("pdxkeep-backup.txt: a version 1 manifest records no sizes or digests"),
              std::string::npos) << v1.out;
    EXPECT_NE(v1.out.find("skipped: GOODS.db: the backup has no copy of it (failed: busy)\n"),
              std::string::npos) << v1.out;
    EXPECT_NE(v1.out.find("DEMO: 1 of 1 table restored"), std::string::npos) << v1.out;
    EXPECT_EQ(file_bytes(a.data + "/ORDERS.DB"), file_bytes(out + "/ORDERS.DB"));
    fs::remove(out + "/pdxkeep-backup.txt");

    const std::string backups = a.path + "/backups";
    ASSERT_EQ(pdxtool({"backup", "DEMO", backups, "--dated"}).status, 0);
    std::ofstream(a.catalogue, std::ios::app) << "[OTHER]\nTYPE=STANDARD\nPATH=" << out << "\n";
    before = tree_of(a.data);
    const auto other = tree_of(out);
    const std::vector<std::vector<std::string>> usage = {
        {"restore"}, {"restore", "DEMO"}, {"restore", "DEMO", backups, "--frob"},
        {"restore", "DEMO", backups, "a/ORDERS.db"}, {"restore", "DEMO", backups, "ORDERS.px"},
        {"restore", "NOPE", newest_backup(backups)}, {"restore", "DEMO", a.path + "/missing"},
        {"restore", "DEMO", a.data}, {"restore", "OTHER", newest_backup(backups)},
    };
    for (const auto &args : usage) {
        Outcome r = pdxtool(args);
        EXPECT_EQ(r.status, 2) << args.back() << r.out;
        EXPECT_FALSE(r.err.empty()) << args.back();
    }
    EXPECT_NE(pdxtool(usage.back()).err.find("is a backup of alias DEMO, not of OTHER"),
              std::string::npos);
    EXPECT_TRUE(same_tree(tree_of(a.data), before));
    EXPECT_TRUE(same_tree(tree_of(out), other));
}

/* A table that another program of pdxkeep holds (on POSIX an exclusive
 * open is the lock that pdxkeep's programs honour) is busy, named and
 * left as it is; the other tables are restored. */
TEST(Restore, ABusyTableIsRefusedAndNamedTheOthersAreRestored)
{
    DatedBackup b;
    change_since_backup(b);
    const std::string goods = file_bytes(b.data + "/GOODS.DB");
    os::File held;
    ASSERT_TRUE(held.open(b.data + "/GOODS.DB", os::Mode::read, os::Share::exclusive));
    Outcome r = pdxtool({"restore", "DEMO", b.backup});
    held.close();
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("busy: GOODS.db: " + b.data + "/GOODS.DB: in use by another program"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("DEMO: 3 of 4 tables restored from " + b.backup + ", 1 busy\n"),
              std::string::npos) << r.out;
    EXPECT_EQ(file_bytes(b.data + "/GOODS.DB"), goods);
    EXPECT_EQ(file_bytes(b.data + "/ORDERS.DB"), file_bytes(b.backup + "/ORDERS.DB"));
}

} // namespace
