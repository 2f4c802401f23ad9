/*
 * alloc_failure_test.cpp - no C++ exception leaves the engine.
 *
 * This program replaces the global operator new with one that can be made
 * to throw std::bad_alloc at its n-th call.  A whole session of the
 * program's two commands (the alias list, the database, both table lists,
 * the exclusive open with its properties, the copy and the pack) runs once
 * for every n until it gets through: every engine call must come back with
 * a result (gtest reports an exception that escapes it), and the table
 * must afterwards be exactly the original or exactly the packed one.
 */
#include "engine/replace.h"
#include "paradox/table.h"
#include "tests/support/table_writer.h"

#include "helpers.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>

namespace {

/* Atomic: the pack copies a table's blocks on a thread of its own. */
std::atomic<long> g_countdown{0};   /* 0: off; else the allocations left before the failing one */
std::atomic<unsigned long> g_allocations{0};

void *allocate(std::size_t n)
{
    ++g_allocations;
    long left = g_countdown.load();
    while (left > 0 && !g_countdown.compare_exchange_weak(left, left - 1)) {
    }
    if (left == 1)
        throw std::bad_alloc();
    void *p = std::malloc(n ? n : 1);
    if (!p)
        throw std::bad_alloc();
    return p;
}

} // namespace

void *operator new(std::size_t n) { return allocate(n); }
void *operator new[](std::size_t n) { return allocate(n); }
void *operator new(std::size_t n, const std::nothrow_t &) noexcept
{
    try {
        return allocate(n);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}
void *operator new[](std::size_t n, const std::nothrow_t &t) noexcept { return operator new(n, t); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }

using namespace paradox::testing;
namespace fmt = paradox::fmt;

namespace {

using testutil::restore;
using testutil::Snapshot;
using testutil::snapshot;

/* With blobs the pack checks the table before it writes; without, it
 * checks it as it copies the blocks, on a thread of its own. */
TableSpec small_table(bool blobs)
{
    TableSpec t;
    t.name = "Orders";
    t.fields = {{fmt::ft_long, 4, "Id"}, {fmt::ft_alpha, 24, "Customer"}, {fmt::ft_memo, 12, "Note"}};
    t.key_fields = 1;
    for (int i = 0; i < 12; i++)
        t.records.push_back({std::to_string(10 + i * 7), "customer " + std::to_string(i % 5),
                             i % 3 ? std::string(30 + i * 13, char('a' + i)) : ""});
    if (!blobs) {
        /* Records long enough that the copying thread fills blocks (and
         * allocates) before the walk ends. */
        t.fields = {{fmt::ft_long, 4, "Id"}, {fmt::ft_alpha, 200, "Customer"}};
        for (auto &r : t.records)
            r.pop_back();
    }
    t.block_counts = {3, 1, 4, 2, 2};
    t.chain = {1, 2, 4, 5, 6};
    t.free_blocks = {3};
    t.secondary = {index_on({2})};
    return t;
}

/* The calls of a copy and a pack of every table, as the program makes
 * them.  Each result is whatever the engine gives; only an exception
 * would end this early. */
void run_session(const std::string &backup, bool *all_succeeded)
{
    bool ok = DbiInitFn(DBIINTFVER, nullptr) == DBIERR_NONE;
    hDBICur list = 0;
    ok = DbiOpenDatabaseList(&list) == DBIERR_NONE && ok;
    DBDesc alias;
    while (DbiGetNextRecord(list, dbiNOLOCK, &alias, nullptr) == DBIERR_NONE) {
    }
    ok = DbiCloseCursor(&list) == DBIERR_NONE && ok;
    hDBIDb db = 0;
    ok = DbiOpenDatabase("DATA", nullptr, dbiREADWRITE, dbiOPENSHARED, nullptr, 0, nullptr,
                         nullptr, &db) == DBIERR_NONE && ok;
    hDBICur tables = 0;
    ok = DbiOpenTableList(db, DBI_FALSE16, DBI_FALSE16, "*.DB", &tables) == DBIERR_NONE && ok;
    TBLBaseDesc table;
    while (DbiGetNextRecord(tables, dbiNOLOCK, &table, nullptr) == DBIERR_NONE) {
    }
    char dest[1024];
    std::snprintf(dest, sizeof dest, "%s/Orders.db", backup.c_str());
    ok = DbiCopyTable(db, DBI_TRUE16, "Orders.db", nullptr, dest) == DBIERR_NONE && ok;
    hDBICur cursor = 0;
    ok = DbiOpenTable(db, "Orders", "PARADOX", nullptr, nullptr, 0, dbiREADWRITE, dbiOPENEXCL,
                      xltFIELD, DBI_FALSE16, nullptr, &cursor) == DBIERR_NONE && ok;
    CURProps props;
    ok = DbiGetCursorProps(cursor, &props) == DBIERR_NONE && ok;
    hDBIObj owner = 0;
    ok = DbiGetObjFromObj(cursor, objDATABASE, &owner) == DBIERR_NONE && ok;
    ok = DbiCloseCursor(&cursor) == DBIERR_NONE && ok;
    CRTblDesc desc;
    std::memset(&desc, 0, sizeof desc);
    std::strcpy(desc.szTblName, "Orders.db");
    std::strcpy(desc.szTblType, "PARADOX");
    desc.bPack = DBI_TRUE16;
    ok = DbiDoRestructure(db, 1, &desc, nullptr, nullptr, nullptr, DBI_FALSE16) == DBIERR_NONE && ok;
    char text[256];
    DbiGetLastErrorText(text, sizeof text);
    ok = DbiCloseDatabase(&db) == DBIERR_NONE && ok;
    ok = DbiExit() == DBIERR_NONE && ok;
    *all_succeeded = ok;
}

TEST(AllocationFailure, NoEngineCallLetsAnExceptionOutAndTheTableStaysWhole)
{
  for (bool blobs : {true, false}) {
    SCOPED_TRACE(blobs ? "with blobs" : "without blobs");
    testutil::Session s;
    std::string data = s.sub("data"), backup = s.sub("backup");
    testutil::write_file(s.file("aliases.ini"), "[DATA]\nTYPE=STANDARD\nPATH=" + data + "\n");
    DbiExit(); /* each round opens its own session */
    write_table(data, small_table(blobs));
    const Snapshot original = snapshot(data);

    bool ok = false;
    run_session(backup, &ok);
    ASSERT_TRUE(ok) << "the session does not get through without a failure";
    const Snapshot packed = snapshot(data);
    ASSERT_NE(packed, original);

    unsigned failed_rounds = 0;
    for (long n = 1;; n++) {
        SCOPED_TRACE(n);
        restore(data, original);
        g_countdown = n;
        run_session(backup, &ok);
        bool reached = g_countdown == 0;
        g_countdown = 0;
        const engine::FolderRecovery rec = engine::recover_folder_families(data);
        ASSERT_TRUE(rec.listing.ok() && rec.problems.empty());
        Snapshot now = snapshot(data);
        ASSERT_TRUE(now == original || now == packed);
        if (!reached) {
            EXPECT_TRUE(ok);
            break;
        }
        failed_rounds += !ok;
        ASSERT_LT(n, 200000);
    }
    EXPECT_GT(failed_rounds, 100u);
  }
}

} // namespace
