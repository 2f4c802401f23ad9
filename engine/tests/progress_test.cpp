/*
 * The session's progress callback: called often enough during a copy and a
 * pack of a table of several MiB, with a count that only grows, never
 * after it was removed or the session ended, and the engine refuses to be
 * called from inside it.
 */
#include "helpers.h"
#include "os/fault_injection.h"
#include "tests/support/table_writer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace testutil;

namespace {

struct Seen {
    std::vector<uint64_t> bytes;
    DBIResult nested = DBIERR_NONE;     /* an engine call made from inside */
    hDBIDb db = 0;
};

void record(const DBIProgressDesc *d, void *data)
{
    Seen *seen = static_cast<Seen *>(data);
    seen->bytes.push_back(uint64_t(d->iBytesHigh) << 32 | d->iBytesLow);
    if (seen->bytes.size() == 2) {
        hDBICur cur = 0;
        seen->nested = DbiOpenTableList(seen->db, DBI_FALSE16, DBI_FALSE16, "*", &cur);
    }
}

/* A table of about 8 MiB, every other record deleted so that the pack has
 * work to do. */
void write_big_table(const std::string &dir)
{
    paradox::testing::TableSpec t;
    t.name = "BIG";
    t.fields = {{paradox::fmt::ft_long, 4, "Id"}, {paradox::fmt::ft_alpha, 200, "Text"}};
    t.key_fields = 1;
    t.block_kib = 4;
    t.fill = 9;     /* half of a block's 19 records */
    t.generated_records = 20000;
    t.generate = [](uint64_t i, std::vector<std::string> &v) {
        v = {std::to_string(i), std::string(150, char('a' + i % 26))};
    };
    paradox::testing::write_table(dir, t);
}

void expect_growing(const std::vector<uint64_t> &bytes, uint64_t at_least, const char *what)
{
    /* One call a MiB at least: 16 MiB moved (read and written) gives 16. */
    EXPECT_GE(bytes.size(), at_least) << what;
    for (size_t i = 1; i < bytes.size(); i++)
        EXPECT_GE(bytes[i], bytes[i - 1]) << what << " call " << i;
    if (!bytes.empty()) {
        EXPECT_GE(bytes.back(), 8u << 20) << what;
    }
}

TEST(Progress, CopyAndPackCallTheCallbackEveryMiBAndNotAfterwards)
{
    DbSession s;
    write_big_table(s.data);
    std::string out = s.sub("out");
    Seen seen;
    seen.db = s.db;
    ASSERT_EQ(DbiRegisterProgressCallback(record, &seen), DBIERR_NONE);

    ASSERT_EQ(DbiCopyTable(s.db, DBI_TRUE16, "BIG.db", nullptr, os::join(out, "BIG.db").c_str()),
              DBIERR_NONE)
        << s.last_error();
    expect_growing(seen.bytes, 16, "copy");
    EXPECT_EQ(seen.nested, DBIERR_INCALLBACK);
    EXPECT_EQ(read_file(os::join(out, "BIG.DB")), read_file(os::join(s.data, "BIG.DB")));

    seen = Seen{};
    seen.db = s.db;
    CRTblDesc d{};
    std::snprintf(d.szTblName, sizeof d.szTblName, "BIG.db");
    std::snprintf(d.szTblType, sizeof d.szTblType, "PARADOX");
    d.bPack = DBI_TRUE16;
    ASSERT_EQ(DbiDoRestructure(s.db, 1, &d, nullptr, nullptr, nullptr, DBI_FALSE16), DBIERR_NONE)
        << s.last_error();
    expect_growing(seen.bytes, 8, "pack");
    EXPECT_EQ(seen.nested, DBIERR_INCALLBACK);

    /* Removed: the next copy reports nothing. */
    ASSERT_EQ(DbiRegisterProgressCallback(nullptr, nullptr), DBIERR_NONE);
    seen.bytes.clear();
    ASSERT_EQ(DbiCopyTable(s.db, DBI_TRUE16, "BIG.db", nullptr, os::join(out, "BIG.db").c_str()),
              DBIERR_NONE);
    EXPECT_TRUE(seen.bytes.empty());
}

/* The pack writes its new .DB on a thread of its own while it reads and
 * checks the table, and flushes it on another while it writes the indexes
 * and reads everything back, and it waits for each: a disk that is slow
 * there must not leave the callback uncalled.  The first operation of
 * each helper thread on the new .DB takes 400 ms. */
std::thread::id g_main_thread;
std::atomic<bool> g_slow_flush_seen{false};

void slow_background_file_op(uint64_t, const std::string &path)
{
    thread_local bool slowed = false;
    if (std::this_thread::get_id() != g_main_thread && !slowed &&
        path.find(".DB.pdxkeep-new") != std::string::npos) {
        slowed = true;
        g_slow_flush_seen = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
}

void count_calls(const DBIProgressDesc *, void *data)
{
    static_cast<std::vector<std::chrono::steady_clock::time_point> *>(data)->push_back(
        std::chrono::steady_clock::now());
}

TEST(Progress, PackWaitingForItsBackgroundFlushCallsTheCallback)
{
    DbSession s;
    write_big_table(s.data);
    std::vector<std::chrono::steady_clock::time_point> calls;
    ASSERT_EQ(DbiRegisterProgressCallback(count_calls, &calls), DBIERR_NONE);
    g_main_thread = std::this_thread::get_id();
    g_slow_flush_seen = false;
    os::set_fault_hook(slow_background_file_op);
    CRTblDesc d{};
    std::snprintf(d.szTblName, sizeof d.szTblName, "BIG.db");
    std::snprintf(d.szTblType, sizeof d.szTblType, "PARADOX");
    d.bPack = DBI_TRUE16;
    DBIResult r = DbiDoRestructure(s.db, 1, &d, nullptr, nullptr, nullptr, DBI_FALSE16);
    os::set_fault_hook(nullptr);
    DbiRegisterProgressCallback(nullptr, nullptr);
    ASSERT_EQ(r, DBIERR_NONE) << s.last_error();
    ASSERT_TRUE(g_slow_flush_seen);
    /* No gap of the 400 ms between two calls (or before the end). */
    auto longest = std::chrono::steady_clock::duration::zero();
    for (size_t i = 1; i < calls.size(); i++)
        longest = std::max(longest, calls[i] - calls[i - 1]);
    EXPECT_LT(longest, std::chrono::milliseconds(300))
        << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms";
}

TEST(Progress, TheSessionsEndRemovesTheCallback)
{
    Seen seen;
    {
        DbSession s;
        write_table(s.data, "SMALL", {"DB"});
        ASSERT_EQ(DbiRegisterProgressCallback(record, &seen), DBIERR_NONE);
    }
    ASSERT_EQ(DbiInitFn(DBIINTFVER, nullptr), DBIERR_NONE);
    hDBICur cur = 0;
    DbiOpenDatabaseList(&cur);  /* opens the catalogue file: a tick, were it registered */
    DbiCloseCursor(&cur);
    DbiExit();
    EXPECT_TRUE(seen.bytes.empty());
    EXPECT_EQ(DbiRegisterProgressCallback(record, &seen), DBIERR_NOTINITIALIZED);
}

} // namespace
