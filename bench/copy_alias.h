/*
 * bench/copy_alias.h - what the two copy benchmarks (copy_bench natively,
 * wine_copy_bench under Wine) share: the clock, the median and spread of
 * rounds, the tables they copy, and the copy of every table of an alias
 * as the dialog's "Копировать" makes it (RunCopyCommand: one copy group,
 * then every copy in place checked).
 */
#ifndef PDXKEEP_BENCH_COPY_ALIAS_H
#define PDXKEEP_BENCH_COPY_ALIAS_H

#include "engine/dbi.h"
#include "maintenance/copy_command.h"
#include "maintenance/table_batch.h"
#include "tests/support/table_writer.h"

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

/* The spread of rounds: (slowest - fastest) / median. */
inline double spread(const std::vector<double> &v)
{
    return (*std::max_element(v.begin(), v.end()) - *std::min_element(v.begin(), v.end())) /
           median(v);
}

/* The records of small table i of a folder of many: 64-byte records in
 * 2 KiB blocks, a .DB of 3 to 7 blocks, under the name `prefix` and i. */
inline paradox::testing::TableSpec small_table_spec(const char *prefix, int i)
{
    namespace fmt = paradox::fmt;
    paradox::testing::TableSpec t;
    t.name = prefix;
    t.name += std::to_string(i); /* not prefix + ...: GCC 12 at -O3 warns of an overlap (-Wrestrict) */
    t.block_kib = 2;
    t.fields = {{fmt::ft_long, 4, "Id"}, {fmt::ft_alpha, 60, "Name"}};
    t.fill = 31;
    t.generated_records = uint64_t(31) * (3 + i % 5);
    t.generate = [](uint64_t r, std::vector<std::string> &v) {
        v[0] = std::to_string(r + 1);
        v[1] = "name " + std::to_string(r);
    };
    return t;
}

/* Small table i, keyed: its .DB, its .PX and a .VAL beside them. */
inline void make_small_table(const std::string &dir, int i)
{
    paradox::testing::TableSpec t = small_table_spec("T", i);
    t.key_fields = 1;
    paradox::testing::write_table(dir, t);
    paradox::testing::write_file(dir + "/" + t.name + ".VAL", std::vector<uint8_t>(600, 'v'));
}

/* One-file table i: unkeyed (no .PX, no .VAL), so a folder of n tables is
 * n files: the shape whose cost is all in the operations on names. */
inline void make_one_file_table(const std::string &dir, int i)
{
    paradox::testing::write_table(dir, small_table_spec("U", i));
}

/* The rounds of two sides timed in turns: each round's times and their
 * ratio, then the median of the ratios (what a claim of "x times" is). */
inline double print_rounds(const char *what, const char *a, const std::vector<double> &ta,
                           const char *b, const std::vector<double> &tb)
{
    std::vector<double> ratios;
    for (size_t r = 0; r < ta.size(); r++) {
        ratios.push_back(ta[r] / tb[r]);
        std::printf("  %s round %zu: %s %.3f s, %s %.3f s, x%.2f\n", what, r + 1, a, ta[r], b,
                    tb[r], ratios.back());
    }
    const double m = median(ratios);
    std::printf("  %s: median of %zu rounds x%.2f (%s / %s)\n", what, ratios.size(), m, a, b);
    return m;
}

/* A large table of about mib MiB: 200-byte keyed records, 32 KiB blocks. */
inline void make_large_table(const std::string &dir, const std::string &name, size_t mib)
{
    namespace fmt = paradox::fmt;
    paradox::testing::TableSpec t;
    t.name = name;
    t.block_kib = 32;
    t.px_block_kib = 4;
    t.fields = {{fmt::ft_long, 4, "Id"}, {fmt::ft_long, 4, "Code"}, {fmt::ft_number, 8, "Amount"},
                {fmt::ft_alpha, 184, "Text"}};
    t.key_fields = 1;
    t.fill = 160;
    t.generated_records = uint64_t(mib) * 32 * t.fill;   /* 32 blocks a MiB */
    t.generate = [](uint64_t r, std::vector<std::string> &v) {
        v[0] = std::to_string(r + 1);
        v[1] = std::to_string(2 * r + 7);
        v[2] = std::to_string(double(r % 1000) / 4);
        v[3] = "record " + std::to_string(r) + " of the copy benchmark";
    };
    paradox::testing::write_table(dir, t);
}

/* A view that shows nothing: the batch's own work is what is timed. */
class SilentView : public BatchView {
public:
    void ShowStatus(const std::string &) override {}
    void SetProgressPosition(size_t) override {}
    void SetProgressRange(size_t) override {}
    void StepProgress() override {}
    void ShowFailureReport(const std::string &) override {}
};

/* Copies every table of the alias into dest as the copy command does, in
 * seconds; any failure ends the program. */
inline double engine_copy(const std::string &alias, const std::string &dest)
{
    double t0 = now_s();
    SilentView view;
    BatchOutcome outcome = RunCopyCommand(alias, dest, view);
    double t = now_s() - t0;
    if (!outcome.failures.empty() || outcome.tables.empty()) {
        char text[256];
        DbiGetLastErrorText(text, sizeof text);
        std::fprintf(stderr, "%zu copies of %s failed: %s\n", outcome.failures.size(),
                     alias.c_str(), text);
        std::exit(1);
    }
    return t;
}

} // namespace copybench

#endif
