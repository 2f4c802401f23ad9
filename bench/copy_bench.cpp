/*
 * bench/copy_bench.cpp - DbiCopyTable against cp, side by side.
 *
 *   copy_bench WORKDIR [small-tables,...] [large-MiB] [rounds]
 *
 * Makes aliases under WORKDIR: SMALL<n> for each size n of the list
 * (default "1000,3000"), n tables of three members each in one folder,
 * and LARGE, four tables of large-MiB (default 1280) in all.  Then, for
 * each alias, rounds (default 5; 3 for LARGE) of: the engine's copy of
 * every table (DbiOpenTableList + DbiCopyTable, as the backup command
 * does), `cp` of the same files, and `cp` followed by `sync` (the engine
 * flushes every file it writes to the disk, cp does not).  Destinations
 * are on the same disk as the sources and empty before each run: the
 * first backup into a folder.  Prints the median times, the ratios, and
 * how each grows from one size to the next beside how cp+sync grows.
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

void write_file(const std::string &path, size_t size, char fill)
{
    std::ofstream f(path, std::ios::binary);
    std::vector<char> block(1 << 20, fill);
    /* a .DB header: record size, header size 0x800, unkeyed, 4 KiB blocks */
    if (size >= 0x800 && path.size() > 3 && path.compare(path.size() - 3, 3, ".DB") == 0) {
        std::vector<char> h(0x800, 0);
        h[0] = 64;
        h[2] = 0x00;
        h[3] = 0x08;
        h[4] = 2;
        h[5] = 4;
        h[0x39] = 12;
        f.write(h.data(), h.size());
        size -= h.size();
    }
    while (size > 0) {
        size_t n = std::min(size, block.size());
        f.write(block.data(), std::streamsize(n));
        size -= n;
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
        te.push_back(engine_copy(alias, de, '/'));
        run("sync");
        tc.push_back(shell_time("cp '" + src + "'/* '" + dc + "'/"));
        run("rm -rf '" + dc + "' && mkdir '" + dc + "' && sync");
        ts.push_back(shell_time("cp '" + src + "'/* '" + dc + "'/ && sync"));
    }
    double e = median(te), c = median(tc), s = median(ts);
    std::printf("%-9s engine %8.3f s   cp %8.3f s (x%.2f)   cp+sync %8.3f s (x%.2f)\n", alias,
                e, c, e / c, s, e / s);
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
    run("rm -rf '" + work + "' && mkdir -p '" + work + "/large'");
    std::ofstream cat(work + "/aliases.ini");
    for (int n : sizes) {
        std::string dir = work + "/small" + std::to_string(n);
        run("mkdir -p '" + dir + "'");
        for (int i = 0; i < n; i++) {
            std::string base = dir + "/T" + std::to_string(i);
            write_file(base + ".DB", 8192 + 2048 * size_t(i % 5), 'd');
            write_file(base + ".PX", 2048 + 1024 * size_t(i % 3), 'p');
            write_file(base + ".VAL", 600, 'v');
        }
        cat << "[SMALL" << n << "]\nTYPE=STANDARD\nPATH=" << dir << "\n";
    }
    for (int i = 0; i < 4; i++) {
        std::string base = work + "/large/BIG" + std::to_string(i);
        size_t mib = large_mib / 4;
        write_file(base + ".DB", (mib - mib / 8) << 20, 'D');
        write_file(base + ".PX", (mib / 8) << 20, 'P');
    }
    cat << "[LARGE]\nTYPE=STANDARD\nPATH=" << work << "/large\n";
    cat.close();
    run("sync");
    setenv("PDXKEEP_ALIASES", (work + "/aliases.ini").c_str(), 1);
    DbiInitFn(DBIINTFVER, nullptr);
    ProgressCost cost;
    const char *progress = std::getenv("COPY_BENCH_PROGRESS");
    if (progress && std::string(progress) == "1")
        DbiRegisterProgressCallback(progress_like_the_dialog, &cost);
    std::printf("small tables: 3 files each, one folder per size; 4 large tables, %zu MiB in all\n",
                large_mib);
    std::vector<Times> small;
    for (int n : sizes) {
        std::string alias = "SMALL" + std::to_string(n);
        small.push_back(bench(alias.c_str(), work + "/small" + std::to_string(n), work, rounds_small));
    }
    for (size_t i = 1; i < sizes.size(); i++)
        std::printf("growth %d -> %d tables: engine x%.2f, cp+sync x%.2f\n", sizes[i - 1],
                    sizes[i], small[i].engine / small[i - 1].engine,
                    small[i].cp_sync / small[i - 1].cp_sync);
    bench("LARGE", work + "/large", work, rounds_large);
    if (cost.calls)
        std::printf("progress callback: %llu calls, %llu looks at the queue\n",
                    (unsigned long long)cost.calls, (unsigned long long)cost.looks);
    DbiExit();
    run("rm -rf '" + work + "'");
    return 0;
}
