/*
 * bench/copy_alias.h - what the two copy benchmarks (copy_bench natively,
 * wine_copy_bench under Wine) share: the clock, the median of rounds, and
 * the copy of every table of an alias through the engine, as the dialog's
 * "Копировать" makes it.
 */
#ifndef PDXKEEP_BENCH_COPY_ALIAS_H
#define PDXKEEP_BENCH_COPY_ALIAS_H

#include "engine/dbi.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace copybench {

inline double now_s()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

inline double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

/* Copies every table of the alias into dest (names joined with sep), in
 * seconds; any failure ends the program. */
inline double engine_copy(const std::string &alias, const std::string &dest, char sep)
{
    double t0 = now_s();
    hDBIDb db = 0;
    if (DbiOpenDatabase(alias.c_str(), nullptr, dbiREADWRITE, dbiOPENSHARED, nullptr, 0, nullptr,
                        nullptr, &db) != DBIERR_NONE) {
        std::fprintf(stderr, "cannot open %s\n", alias.c_str());
        std::exit(1);
    }
    /* One group, as the copy command makes it: the copies go in place
     * together at its end. */
    DbiBeginCopyGroup(db);
    hDBICur cur = 0;
    DbiOpenTableList(db, DBI_FALSE16, DBI_FALSE16, "*.DB", &cur);
    TBLBaseDesc d;
    int failed = 0;
    while (DbiGetNextRecord(cur, dbiNOLOCK, &d, nullptr) == DBIERR_NONE) {
        std::string name = std::string(d.szName) + ".db";
        std::string to = dest + sep + name;
        if (DbiCopyTable(db, DBI_TRUE16, name.c_str(), nullptr, to.c_str()) != DBIERR_NONE)
            failed++;
    }
    if (DbiEndCopyGroup(db, nullptr, nullptr) != DBIERR_NONE)
        failed++;
    DbiCloseDatabase(&db);
    double t = now_s() - t0;
    if (failed) {
        char text[256];
        DbiGetLastErrorText(text, sizeof text);
        std::fprintf(stderr, "%d copies failed: %s\n", failed, text);
        std::exit(1);
    }
    return t;
}

} // namespace copybench

#endif
