/*
 * bench/lock_bench.cpp - the families' locks of a copy group, side by
 * side: one lock file per family (os::LockFile, a create and an unlink
 * each) against a byte each of the folder's lock file (os::FamilyLock).
 *
 *   lock_bench WORKDIR [families,...] [rounds]
 *
 * For each size (default "1000,3000"), rounds (default 7) of: take the
 * lock of every family of a folder, as a copy group holds them, then let
 * every one go.  The folder holds a table's three files per family, so
 * that each change of it costs what it costs in a backup folder.  Prints
 * each round, the medians, their ratio and how each grows.
 */
#include "os/file.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string base(size_t i) { return "T" + std::to_string(i); }

double own_files(const std::string &dir, size_t n)
{
    std::vector<std::unique_ptr<os::LockFile>> held;
    double t = now();
    for (size_t i = 0; i < n; i++) {
        held.push_back(std::make_unique<os::LockFile>());
        if (!held.back()->take(os::join(dir, os::fold_name(base(i)) + ".pdxkeep-lock")))
            std::exit(1);
    }
    held.clear();
    return now() - t;
}

double folder_file(const std::string &dir, size_t n)
{
    std::vector<std::unique_ptr<os::FamilyLock>> held;
    const std::string file = os::join(dir, ".pdxkeep-lock");
    double t = now();
    for (size_t i = 0; i < n; i++) {
        held.push_back(std::make_unique<os::FamilyLock>());
        const std::string key = os::fold_name(base(i));
        if (!held.back()->take(file, key, os::join(dir, key + ".pdxkeep-lock")))
            std::exit(1);
    }
    held.clear();
    return now() - t;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: lock_bench WORKDIR [families,...] [rounds]\n");
        return 2;
    }
    const std::string work = argv[1];
    std::vector<size_t> sizes;
    for (std::string list = argc > 2 ? argv[2] : "1000,3000"; !list.empty();) {
        size_t comma = list.find(',');
        sizes.push_back(size_t(std::atoll(list.substr(0, comma).c_str())));
        list = comma == std::string::npos ? "" : list.substr(comma + 1);
    }
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 7;
    os::make_dir(work);
    double prev_own = 0, prev_one = 0;
    for (size_t n : sizes) {
        const std::string dir = os::join(work, "F" + std::to_string(n));
        os::make_dir(dir);
        for (size_t i = 0; i < n; i++)
            for (const char *ext : {".DB", ".PX", ".MB"}) {
                os::File f;
                f.open(os::join(dir, base(i) + ext), os::Mode::create_always, os::Share::share_all);
            }
        std::vector<double> own, one;
        for (int r = 0; r < rounds; r++) { /* in turns, so that both see the same machine */
            own.push_back(own_files(dir, n));
            one.push_back(folder_file(dir, n));
            std::printf("  %zu families, round %d: own files %.4f s, folder's file %.4f s\n", n,
                        r + 1, own.back(), one.back());
        }
        const double mo = median(own), m1 = median(one);
        std::printf("%zu families: own lock files %.4f s (%.1f us each), folder's lock file "
                    "%.4f s (%.1f us each): x%.3f\n",
                    n, mo, mo / double(n) * 1e6, m1, m1 / double(n) * 1e6, m1 / mo);
        if (prev_own > 0)
            std::printf("growth: own files x%.2f, folder's file x%.2f\n", mo / prev_own,
                        m1 / prev_one);
        prev_own = mo;
        prev_one = m1;
    }
    return 0;
}
