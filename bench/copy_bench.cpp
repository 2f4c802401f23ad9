/*
 * bench/copy_bench.cpp - DbiCopyTable against cp, side by side.
 *
 *   copy_bench WORKDIR [small-tables,...] [large-MiB] [rounds]
 *
 * Makes aliases under WORKDIR: SMALL<n> for each size n of the list
 * (default "1000,3000"), n sound tables of three members each in one
 * folder, and LARGE, four sound tables of large-MiB (default 1280) in all
 * (copy_alias.h).  Then, for each alias, rounds (default 5; 3 for LARGE)
 * of: the copy command over every table (RunCopyCommand, as "Копировать"
 * and pdxtool backup run it: the copies, then the check of each copy in
 * place), `cp` of the same files, and `cp` followed by `sync` (the engine
 * flushes every file it writes to the disk, cp does not).  Destinations
 * are on the same disk as the sources and empty before each run: the
 * first backup into a folder.  Prints each round (the engine, cp+sync and
 * their ratio) and the median of the rounds' ratios, then the median times
 * with their spread ((slowest - fastest) / median), the ratios of the
 * medians, and how each grows from one size to the next beside how
 * cp+sync grows.
 *
 * COPY_BENCH_KEEP=1 keeps WORKDIR's tables for the next run and takes
 * those it finds there (WORKDIR/aliases.ini): so two builds (before and
 * after a change) can be run in turns over the same tables.
 */
#include "bench/copy_alias.h"
#include "engine/dbi.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

using copybench::engine_copy;
using copybench::median;
using copybench::now_s;
using copybench::spread;

/* The dialog's callback without a window: the clock on every call, the
 * rest every 20 ms. */
struct ProgressCost {
    uint64_t calls = 0, looks = 0;
    std::chrono::steady_clock::time_point last{};
};

void progress_like_the_dialog(const DBIProgressDesc *, void *data)
{
    ProgressCost *c = static_cast<ProgressCost *>(data);
    c->calls++;
    auto now = std::chrono::steady_clock::now();
    if (now - c->last >= std::chrono::milliseconds(20)) {
        c->last = now;
        c->looks++;
    }
}

void run(const std::string &cmd)
{
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", cmd.c_str());
        std::exit(1);
    }
}

double shell_time(const std::string &cmd)
{
    double t0 = now_s();
    run(cmd);
    return now_s() - t0;
}

struct Times {
    double engine, cp, cp_sync;
};

Times bench(const char *alias, const std::string &src, const std::string &work, int rounds)
{
    std::string de = work + "/dest-engine", dc = work + "/dest-cp";
    std::vector<double> te, tc, ts;
    for (int r = 0; r < rounds; r++) {
        run("rm -rf '" + de + "' '" + dc + "' && mkdir '" + de + "' '" + dc + "' && sync");
        te.push_back(engine_copy(alias, de));
        run("sync");
        tc.push_back(shell_time("cp '" + src + "'/* '" + dc + "'/"));
        run("rm -rf '" + dc + "' && mkdir '" + dc + "' && sync");
        ts.push_back(shell_time("cp '" + src + "'/* '" + dc + "'/ && sync"));
    }
    double e = median(te), c = median(tc), s = median(ts);
    copybench::print_rounds(alias, "engine", te, "cp+sync", ts);
    std::printf("%-9s engine %8.3f s (spread %4.1f%%)   cp %8.3f s (x%.2f)   cp+sync %8.3f s "
                "(x%.2f)\n",
                alias, e, 100 * spread(te), c, e / c, s, e / s);
    std::fflush(stdout);
    run("rm -rf '" + de + "' '" + dc + "'");
    return {e, c, s};
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: copy_bench WORKDIR [small-tables,...] [large-MiB] [rounds]\n");
        return 2;
    }
    std::string work = argv[1];
    std::vector<int> sizes;
    {
        std::string list = argc > 2 ? argv[2] : "1000,3000";
        for (size_t at = 0; at < list.size();) {
            size_t comma = list.find(',', at);
            if (comma == std::string::npos)
                comma = list.size();
            sizes.push_back(std::atoi(list.substr(at, comma - at).c_str()));
            at = comma + 1;
        }
    }
    size_t large_mib = argc > 3 ? size_t(std::atoll(argv[3])) : 1280;
    int rounds_small = argc > 4 ? std::atoi(argv[4]) : 5;
    int rounds_large = argc > 4 ? std::atoi(argv[4]) : 3;
    const char *keep_env = std::getenv("COPY_BENCH_KEEP");
    const bool keep = keep_env && std::string(keep_env) == "1";
    if (!keep || !std::ifstream(work + "/aliases.ini")) {
        run("rm -rf '" + work + "' && mkdir -p '" + work + "/large'");
        std::string cat;
        double g0 = now_s();
        for (int n : sizes) {
            std::string dir = work + "/small" + std::to_string(n);
            run("mkdir -p '" + dir + "'");
            for (int i = 0; i < n; i++)
                copybench::make_small_table(dir, i);
            cat += "[SMALL" + std::to_string(n) + "]\nTYPE=STANDARD\nPATH=" + dir + "\n";
        }
        for (int i = 0; i < 4; i++)
            copybench::make_large_table(work + "/large", "BIG" + std::to_string(i), large_mib / 4);
        cat += "[LARGE]\nTYPE=STANDARD\nPATH=" + work + "/large\n";
        std::ofstream(work + "/aliases.ini") << cat;
        run("sync");
        std::printf("tables made in %.1f s\n", now_s() - g0);
    }
    setenv("PDXKEEP_ALIASES", (work + "/aliases.ini").c_str(), 1);
    DbiInitFn(DBIINTFVER, nullptr);
    ProgressCost cost;
    const char *progress = std::getenv("COPY_BENCH_PROGRESS");
    if (progress && std::string(progress) == "1")
        DbiRegisterProgressCallback(progress_like_the_dialog, &cost);
    std::printf("small tables: 3 files each, one folder per size; 4 large tables, %zu MiB in all\n",
                large_mib);
    std::fflush(stdout);
    std::vector<Times> small;
    for (int n : sizes) {
        std::string alias = "SMALL" + std::to_string(n);
        small.push_back(bench(alias.c_str(), work + "/small" + std::to_string(n), work, rounds_small));
    }
    for (size_t i = 1; i < sizes.size(); i++)
        std::printf("growth %d -> %d tables: engine x%.2f, cp+sync x%.2f; the engine's added "
                    "time x%.2f of cp+sync's\n",
                    sizes[i - 1], sizes[i], small[i].engine / small[i - 1].engine,
                    small[i].cp_sync / small[i - 1].cp_sync,
                    (small[i].engine - small[i - 1].engine) /
                        (small[i].cp_sync - small[i - 1].cp_sync));
    bench("LARGE", work + "/large", work, rounds_large);
    if (cost.calls)
        std::printf("progress callback: %llu calls, %llu looks at the queue\n",
                    (unsigned long long)cost.calls, (unsigned long long)cost.looks);
    DbiExit();
    if (!keep)
        run("rm -rf '" + work + "'");
    return 0;
}
