/*
 * bench/bench_util.h - what the benchmarks that time a table's work against
 * a copy of its files share: the copy itself, the clock and the peak memory
 * of a child process.  Linux only (/proc).
 */
#ifndef PDXKEEP_BENCH_UTIL_H
#define PDXKEEP_BENCH_UTIL_H

#include "os/file.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace bench {

inline double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

/* Copies a file a megabyte at a time and flushes it: what a durable copy
 * costs, the measure the work is held against.  Its bytes. */
inline uint64_t copy_file(const std::string &from, const std::string &to)
{
    os::File in, out;
    if (!in.open(from, os::Mode::read, os::Share::share_all) ||
        !out.open(to, os::Mode::create_always, os::Share::exclusive)) {
        std::fprintf(stderr, "cannot copy %s\n", from.c_str());
        std::exit(1);
    }
    std::vector<char> buf(size_t(1) << 20);
    uint64_t off = 0;
    for (;;) {
        size_t got = 0;
        in.read_some(off, buf.data(), buf.size(), &got);
        if (got == 0)
            break;
        out.write_at(off, buf.data(), got);
        off += got;
    }
    out.flush();
    return off;
}

/* The peak resident memory of this process image in KiB (VmHWM: counted
 * from the exec, unlike the rusage figure, which keeps the parent's). */
inline long peak_kib()
{
    std::FILE *f = std::fopen("/proc/self/status", "r");
    char line[256];
    long kib = -1;
    while (f && std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1)
            break;
    if (f)
        std::fclose(f);
    return kib;
}

} // namespace bench

#endif
