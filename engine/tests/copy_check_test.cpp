/*
 * copy_check_test.cpp - the check of each copy in place
 * (DbiRegisterCopyCheck): every copy checked once where it lies and
 * reported in order, a group's on the checker's thread while the next
 * copies are written, and never a later copy's files under a check.
 */
#include "engine/replace.h"
#include "helpers.h"
#include "os/fault_injection.h"
#include "tests/support/table_writer.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

using namespace testutil;
namespace fmt = paradox::fmt;

namespace {

/* A sound keyed table of a few blocks (its .DB and .PX). */
paradox::testing::Written write_sound(const std::string &dir, const std::string &name)
{
    paradox::testing::TableSpec t;
    t.name = name;
    t.block_kib = 2;
    t.fields = {{fmt::ft_long, 4, "Id"}, {fmt::ft_alpha, 60, "Name"}};
    t.key_fields = 1;
    t.fill = 31;
    t.generated_records = 31 * 4;
    t.generate = [](uint64_t r, std::vector<std::string> &v) {
        v[0] = std::to_string(r + 1);
        v[1] = "name " + std::to_string(r);
    };
    return paradox::testing::write_table(dir, t);
}

/* A table that copies but does not verify: its header counts more
 * records than its blocks hold. */
void write_damaged(const std::string &dir, const std::string &name)
{
    paradox::testing::Written w = write_sound(dir, name);
    std::string db = read_file(w.db);
    db[0x06] = char(db[0x06] + 7);
    write_file(w.db, db);
}

struct Report {
    std::string dest, path;
    DBIResult result;
    std::string text;
};

struct Reports {
    std::vector<Report> got;
    static void note(const char *dest, const char *path, DBIResult r, uint32_t, const char *text,
                     void *data)
    {
        static_cast<Reports *>(data)->got.push_back({dest, path, r, text});
    }
};

DBIResult copy(hDBIDb db, const std::string &src, const std::string &dest)
{
    return DbiCopyTable(db, DBI_TRUE16, src.c_str(), nullptr, dest.c_str());
}

/* Grouped or alone, every copy in place is checked where it lies and
 * reported once, in the order it went in place: a sound one as sound, a
 * damaged one with the engine's words on its copy; a copy that never went
 * in place is not reported.  A copy alone is reported before its call
 * returns; a group's when it ends.  Without the callback nothing is
 * checked. */
TEST(CopyCheck, EveryCopyInPlaceIsCheckedWhereItLiesAndReportedInOrder)
{
    for (const bool grouped : {true, false}) {
        SCOPED_TRACE(grouped ? "grouped" : "alone");
        DbSession s;
        const std::string out = s.sub("out");
        write_sound(s.data, "A");
        write_damaged(s.data, "B");
        write_sound(s.data, "C");
        Reports r;
        ASSERT_EQ(DbiRegisterCopyCheck(s.db, Reports::note, &r), DBIERR_NONE);
        if (grouped) {
            ASSERT_EQ(DbiBeginCopyGroup(s.db), DBIERR_NONE);
        }
        for (const char *t : {"A", "B", "C"}) {
            ASSERT_EQ(copy(s.db, std::string(t) + ".db", os::join(out, std::string(t) + ".db")),
                      DBIERR_NONE)
                << s.last_error();
            EXPECT_EQ(r.got.size(), grouped ? 0u : size_t(t[0] - 'A' + 1)) << t;
        }
        EXPECT_EQ(copy(s.db, "none.db", os::join(out, "none.db")), DBIERR_NOSUCHTABLE);
        if (grouped) {
            ASSERT_EQ(DbiEndCopyGroup(s.db, nullptr, nullptr), DBIERR_NONE);
        }
        ASSERT_EQ(r.got.size(), 3u);
        for (size_t i = 0; i < 3; i++) {
            const std::string t(1, char('A' + i));
            EXPECT_EQ(r.got[i].dest, os::join(out, t + ".db"));
            EXPECT_EQ(r.got[i].path, os::join(out, t + ".DB"));
            EXPECT_EQ(r.got[i].result, t == "B" ? DBIERR_CORRUPT : DBIERR_NONE) << r.got[i].text;
            EXPECT_EQ(r.got[i].text.empty(), t != "B") << r.got[i].text;
        }
        EXPECT_NE(r.got[1].text.find(os::join(out, "B.DB")), std::string::npos) << r.got[1].text;
        EXPECT_NE(r.got[1].text.find("[record-count]"), std::string::npos) << r.got[1].text;
        /* what verify says of the copy where it lies */
        EXPECT_EQ(DbiCheckTable(os::join(out, "B.DB").c_str(), nullptr), DBIERR_CORRUPT);
        EXPECT_EQ(DbiCheckTable(os::join(out, "A.DB").c_str(), nullptr), DBIERR_NONE);

        ASSERT_EQ(DbiRegisterCopyCheck(s.db, nullptr, nullptr), DBIERR_NONE);
        if (grouped) {
            ASSERT_EQ(DbiBeginCopyGroup(s.db), DBIERR_NONE);
        }
        ASSERT_EQ(copy(s.db, "B.db", os::join(out, "B.db")), DBIERR_NONE);
        if (grouped) {
            ASSERT_EQ(DbiEndCopyGroup(s.db, nullptr, nullptr), DBIERR_NONE);
        }
        EXPECT_EQ(r.got.size(), 3u) << "no check asked for";
        EXPECT_EQ(DbiRegisterCopyCheck(0, Reports::note, nullptr), DBIERR_INVALIDHANDLE);
    }
}

/* The checker's thread, held up at its first look at a copy's .DB. */
std::thread::id g_caller;
std::string g_held_path;
std::atomic<bool> g_held{false}, g_check_went_on{false};

void hold_the_check(uint64_t, const std::string &path)
{
    if (std::this_thread::get_id() == g_caller || path != g_held_path || g_held.exchange(true))
        return;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    g_check_went_on = true;
}

/* A group's copies are checked while the caller goes on: a copy of other
 * tables is written, and returns, while the check of one put in place
 * earlier is held up.  A later copy to that same destination waits for
 * its check: the check reads the first copy's files, never the second's
 * renamed over them (the first copy is sound, the second damaged). */
TEST(CopyCheck, AGroupChecksWhileTheNextCopiesAreWrittenAndNeverUnderALaterOne)
{
    DbSession s;
    const std::string out = s.sub("out");
    write_sound(s.data, "A");
    write_damaged(s.data, "B");
    write_sound(s.data, "X");
    Reports r;
    ASSERT_EQ(DbiRegisterCopyCheck(s.db, Reports::note, &r), DBIERR_NONE);
    ASSERT_EQ(DbiBeginCopyGroup(s.db), DBIERR_NONE);
    g_caller = std::this_thread::get_id();
    g_held_path = os::join(out, "X.DB");
    g_held = false;
    g_check_went_on = false;
    os::set_fault_hook(hold_the_check);
    ASSERT_EQ(copy(s.db, "A.db", os::join(out, "X.db")), DBIERR_NONE) << s.last_error();
    /* the source X is the family of the waiting copy's destination's
     * name: that copy goes in place first, and its check begins */
    ASSERT_EQ(copy(s.db, "X.db", os::join(out, "Y.db")), DBIERR_NONE) << s.last_error();
    EXPECT_FALSE(g_check_went_on) << "the copy waited for the check of another table";
    ASSERT_EQ(copy(s.db, "B.db", os::join(out, "X.db")), DBIERR_NONE) << s.last_error();
    EXPECT_TRUE(g_check_went_on) << "a copy renamed its files over a check under way";
    ASSERT_EQ(DbiEndCopyGroup(s.db, nullptr, nullptr), DBIERR_NONE);
    os::set_fault_hook(nullptr);
    EXPECT_TRUE(g_held);
    ASSERT_EQ(r.got.size(), 3u);
    EXPECT_EQ(r.got[0].path, os::join(out, "X.DB"));
    EXPECT_EQ(r.got[0].result, DBIERR_NONE) << r.got[0].text;
    EXPECT_EQ(r.got[1].path, os::join(out, "Y.DB"));
    EXPECT_EQ(r.got[1].result, DBIERR_NONE) << r.got[1].text;
    EXPECT_EQ(r.got[2].path, os::join(out, "X.DB"));
    EXPECT_EQ(r.got[2].result, DBIERR_CORRUPT) << r.got[2].text;
}

/* Which thread looked at each copy's .DB in the destination folder for
 * its check; the caller held up at its first until the checker's thread
 * has made one, so that each surely takes some. */
std::mutex g_seen_m;
std::map<std::string, std::set<std::thread::id>> g_seen;
std::map<std::string, int> g_renamed;   /* the caller's first op on a .DB is its rename in */
std::string g_seen_dir;
std::atomic<bool> g_checker_checked{false};

void note_the_checks(uint64_t, const std::string &path)
{
    std::string dir = os::dir_part(path);
    while (!dir.empty() && os::is_separator(dir.back()))
        dir.pop_back();
    if (dir != g_seen_dir)
        return;
    const std::string name = os::file_part(path);
    if (name.size() < 3 || name.substr(name.size() - 3) != ".DB")
        return;
    const bool caller = std::this_thread::get_id() == g_caller;
    {
        std::lock_guard<std::mutex> lock(g_seen_m);
        if (caller && g_renamed[name]++ == 0)
            return;
        g_seen[name].insert(std::this_thread::get_id());
    }
    if (!caller)
        g_checker_checked = true;
    /* the caller waits (2 s at most) until the checker's thread checks */
    for (int i = 0; caller && !g_checker_checked && i < 200; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

/* A group committed at its end: the calling thread checks what is still
 * queued too, from the back, while the checker's thread goes on from the
 * front; each copy is checked once, on one thread, and the reports come
 * in the order the copies went in place, damaged ones at both ends
 * included. */
TEST(CopyCheck, AtTheGroupsEndTheCallerChecksTooAndTheReportsKeepTheirOrder)
{
    DbSession s;
    const std::string out = s.sub("out");
    const int n = 12;
    auto damaged = [](int i) { return i == 0 || i == 7 || i == n - 1; };
    for (int i = 0; i < n; i++) {
        const std::string t = "T" + std::to_string(i);
        if (damaged(i))
            write_damaged(s.data, t);
        else
            write_sound(s.data, t);
    }
    Reports r;
    ASSERT_EQ(DbiRegisterCopyCheck(s.db, Reports::note, &r), DBIERR_NONE);
    ASSERT_EQ(DbiBeginCopyGroup(s.db), DBIERR_NONE);
    for (int i = 0; i < n; i++) {
        const std::string t = "T" + std::to_string(i);
        ASSERT_EQ(copy(s.db, t + ".db", os::join(out, t + ".db")), DBIERR_NONE) << s.last_error();
    }
    g_caller = std::this_thread::get_id();
    g_seen.clear();
    g_renamed.clear();
    g_checker_checked = false;
    g_seen_dir = out;
    os::set_fault_hook(note_the_checks);
    ASSERT_EQ(DbiEndCopyGroup(s.db, nullptr, nullptr), DBIERR_NONE) << s.last_error();
    os::set_fault_hook(nullptr);
    ASSERT_EQ(r.got.size(), size_t(n));
    for (int i = 0; i < n; i++) {
        const std::string t = "T" + std::to_string(i);
        EXPECT_EQ(r.got[size_t(i)].path, os::join(out, t + ".DB"));
        EXPECT_EQ(r.got[size_t(i)].result, damaged(i) ? DBIERR_CORRUPT : DBIERR_NONE)
            << t << ": " << r.got[size_t(i)].text;
    }
    size_t by_caller = 0, by_checker = 0;
    for (int i = 0; i < n; i++) {
        const std::string name = "T" + std::to_string(i) + ".DB";
        ASSERT_EQ(g_seen[name].size(), 1u) << name << " was checked on no thread, or on both";
        (*g_seen[name].begin() == g_caller ? by_caller : by_checker)++;
    }
    EXPECT_GT(by_caller, 0u);
    EXPECT_GT(by_checker, 0u);
}

/* A group left open when its database closes: its copies go in place and
 * are checked (nothing is left reading them), but nobody is told. */
TEST(CopyCheck, AGroupEndedByTheCloseIsCheckedButNotReported)
{
    DbSession s;
    const std::string out = s.sub("out");
    write_sound(s.data, "A");
    Reports r;
    ASSERT_EQ(DbiRegisterCopyCheck(s.db, Reports::note, &r), DBIERR_NONE);
    ASSERT_EQ(DbiBeginCopyGroup(s.db), DBIERR_NONE);
    ASSERT_EQ(copy(s.db, "A.db", os::join(out, "A.db")), DBIERR_NONE);
    ASSERT_EQ(DbiCloseDatabase(&s.db), DBIERR_NONE);
    EXPECT_TRUE(r.got.empty());
    EXPECT_EQ(DbiCheckTable(os::join(out, "A.DB").c_str(), nullptr), DBIERR_NONE);
}

} // namespace
