/*
 * pack_bench - packing a large table against copying its files.
 *
 *   pack_bench WORKDIR [MEGABYTES] [sequential|random|blobs|memos|indexes]
 *
 * Generates in WORKDIR a table of about MEGABYTES (default 520) of the
 * kind named (bench_tables.h: chain ascending or in random order, a half
 * free .MB of large or of many small blobs, five secondary indexes beside a
 * .MB).  Then, in each of PACK_BENCH_ROUNDS
 * rounds (3), it copies the table's files (read, write, flush: the same
 * durability the pack gives) and packs that copy in place in a child
 * process, and prints both times, their ratio and the child's peak memory;
 * at the end the median of the rounds' ratios.  The disk of a shared
 * machine is faster at one moment than at the next, so each round's ratio
 * compares two runs made seconds apart.  With PACK_BENCH_PROGRESS=1 the pack
 * reports its progress as it does inside DbiDoRestructure with a callback
 * registered, to a sink that does what the dialog's callback does when it
 * has nothing to dispatch.  With PACK_BENCH_BASE=PATH (another build's
 * pack_bench) each round packs with that build too, in turns, and the end
 * gives both medians.  Linux only (posix_spawn, wait).
 */
#include "engine/dbi.h"
#include "os/file.h"
#include "paradox/family.h"
#include "paradox/table.h"
#include "paradox/testing/writer.h"
#include "bench_util.h"
#include "bench_tables.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <cstdio>
#include <string>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace paradox::testing;
namespace fmt = paradox::fmt;
using Bytes = std::vector<uint8_t>;

/* The dialog's progress callback without a window: the clock on every
 * call, a look at the queue every 20 ms. */
struct ProgressCost {
    uint64_t calls = 0, looks = 0;
    std::chrono::steady_clock::time_point last{};
};

static void progress_like_the_dialog(void *data, uint64_t)
{
    ProgressCost *c = static_cast<ProgressCost *>(data);
    c->calls++;
    auto t = std::chrono::steady_clock::now();
    if (t - c->last >= std::chrono::milliseconds(20)) {
        c->last = t;
        c->looks++;
    }
}

static void progress_callback(const DBIProgressDesc *d, void *data)
{
    progress_like_the_dialog(data, uint64_t(d->iBytesHigh) << 32 | d->iBytesLow);
}

/* The .DB's blocks in the file and the size of the .MB (0 without one),
 * through the format code. */
static void table_sizes(const std::string &db, unsigned *blocks, uint64_t *mb)
{
    *blocks = 0;
    *mb = 0;
    paradox::Table t;
    if (t.open(db))
        return;
    *blocks = t.header().blocks_file;
    std::vector<std::string> names;
    const std::string dir = os::dir_part(db), file = os::file_part(db);
    const std::string base = file.substr(0, file.rfind('.'));
    if (!os::list_file_names(dir.empty() ? "." : dir, &names))
        return;
    for (const paradox::FamilyMember &m : paradox::family_members(names, base)) {
        os::File f;
        if (m.kind == paradox::MemberKind::mb &&
            f.open(os::join(dir, m.file_name), os::Mode::read, os::Share::share_all))
            f.size(mb);
    }
}

/* "--pack DB": the pack alone, in a process of its own, through the
 * engine's calls as the program makes them. */
static int pack_only(const std::string &db)
{
    unsigned blocks_before, blocks_after;
    uint64_t mb_before, mb_after;
    table_sizes(db, &blocks_before, &mb_before);
    DbiInitFn(DBIINTFVER, nullptr);
    ProgressCost cost;
    const char *progress = std::getenv("PACK_BENCH_PROGRESS");
    if (progress && std::string(progress) == "1")
        DbiRegisterProgressCallback(progress_callback, &cost);
    const std::string dir = os::dir_part(db), file = os::file_part(db);
    hDBIDb h = 0;
    DBIResult r = DbiOpenDatabase(nullptr, nullptr, dbiREADWRITE, dbiOPENSHARED, nullptr, 0,
                                  nullptr, nullptr, &h);
    if (r == DBIERR_NONE)
        r = DbiSetDirectory(h, dir.empty() ? "." : dir.c_str());
    if (r == DBIERR_NONE) {
        CRTblDesc desc;
        std::memset(&desc, 0, sizeof desc);
        std::snprintf(desc.szTblName, sizeof desc.szTblName, "%s", file.c_str());
        std::snprintf(desc.szTblType, sizeof desc.szTblType, "PARADOX");
        desc.bPack = DBI_TRUE16;
        r = DbiDoRestructure(h, 1, &desc, nullptr, nullptr, nullptr, DBI_FALSE16);
    }
    char text[512];
    DbiGetLastErrorText(text, sizeof text);
    DbiCloseDatabase(&h);
    DbiExit();
    if (cost.calls)
        std::printf("progress: %llu calls, %llu looks at the queue\n",
                    (unsigned long long)cost.calls, (unsigned long long)cost.looks);
    long kib = bench::peak_kib();
    table_sizes(db, &blocks_after, &mb_after);
    std::printf("pack: %s, %u -> %u blocks; .MB %llu -> %llu bytes, peak memory %.1f MiB (%s 64 MiB)\n",
                r == DBIERR_NONE ? "packed" : text, blocks_before, blocks_after,
                (unsigned long long)mb_before, (unsigned long long)mb_after, kib / 1024.0,
                kib < 64 * 1024 ? "under" : "NOT under");
    return r == DBIERR_NONE ? 0 : 1;
}

int main(int argc, char **argv)
{
    if (argc == 3 && std::string(argv[1]) == "--pack")
        return pack_only(argv[2]);
    if (argc < 2) {
        std::fprintf(stderr, "usage: pack_bench WORKDIR [MEGABYTES]\n");
        return 2;
    }
    const std::string work = argv[1];
    const uint64_t megabytes = argc > 2 ? std::stoull(argv[2]) : 520;
    const std::string kind = argc > 3 ? argv[3] : "sequential";
    if (!bench::known_kind(kind)) {
        std::fprintf(stderr, "pack_bench: unknown table kind %s\n", kind.c_str());
        return 2;
    }
    os::make_dir(work);
    const std::string src = os::join(work, "table"), copy = os::join(work, "copy");
    remove_tree(src);
    remove_tree(copy);
    os::make_dir(src);
    os::make_dir(copy);

    TableSpec t = bench::bench_table(kind, megabytes);
    if (std::getenv("PACK_BENCH_NO_X"))
        t.secondary.clear();
    double g0 = bench::now();
    Written w = write_table(src, t);
    bench::finish_bench_table(kind, t, w);
    std::printf("generated %s: %llu records in %u blocks (%.1f s)\n", w.db.c_str(),
                (unsigned long long)t.generated_records, unsigned(w.blocks), bench::now() - g0);

    if (std::getenv("PACK_BENCH_GENERATE_ONLY"))
        return 0;

    /* Rounds side by side, each with the disk as it is at that moment:
     * the table's files copied into an empty folder, and again over that
     * copy, as a backup that replaces an older one does (the old files'
     * blocks are freed then, as the pack's swap frees the old table's);
     * then that copy, whose pages are in the cache as the generated
     * table's are, packed in place in a process of its own, so that its
     * peak memory is its own.  The copy is packed, not the generated
     * table: a fresh one is needed for each round, and the generator
     * writes each file in one piece, which the file system lays out as
     * one extent; freeing a 545 MB extent (with the discard that the
     * benchmark machine's mount asks for) took twice as long as freeing
     * the same file written a megabyte at a time, as a copy writes it (a
     * table that grew block by block lies in pieces too). */
    const char *rounds_env = std::getenv("PACK_BENCH_ROUNDS");
    const int rounds = std::max(1, rounds_env ? std::atoi(rounds_env) : 3);
    /* PACK_BENCH_BASE names another build's pack_bench: each round then
     * packs with both, in turns (which goes first changes each round), so
     * that a change is measured against what it changes on the disk and
     * load of the same minute. */
    const char *base_env = std::getenv("PACK_BENCH_BASE");
    std::vector<std::string> packers = {"/proc/self/exe"};
    if (base_env && *base_env)
        packers.push_back(base_env);
    std::vector<os::DirEntry> es;
    os::list_dir(src, &es);
    std::vector<std::vector<double>> over_copy(packers.size()), over_recopy(packers.size());
    bool ok = true;
    for (int round = 1; round <= rounds && ok; round++) {
        for (size_t turn = 0; turn < packers.size() && ok; turn++) {
            const size_t which = (turn + size_t(round) - 1) % packers.size();
            remove_tree(copy);
            os::make_dir(copy);
            double copy_s = 0, recopy_s = 0;
            uint64_t bytes = 0;
            for (double *t : {&copy_s, &recopy_s}) {
                sync();
                double c0 = bench::now();
                bytes = 0;
                for (const auto &e : es)
                    bytes += bench::copy_file(os::join(src, e.name), os::join(copy, e.name));
                *t = bench::now() - c0;
            }
            sync();
            std::fflush(stdout);
            double p0 = bench::now();
            /* posix_spawn, not fork: a forked child would count the
             * generator's pages as its own. */
            pid_t pid = 0;
            std::string mode = "--pack", db = os::join(copy, os::file_part(w.db));
            char *child_argv[] = {argv[0], mode.data(), db.data(), nullptr};
            if (posix_spawn(&pid, packers[which].c_str(), nullptr, nullptr, child_argv, environ) != 0) {
                std::fprintf(stderr, "cannot start the pack\n");
                return 1;
            }
            int status = 0;
            waitpid(pid, &status, 0);
            double pack_s = bench::now() - p0;
            ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
            over_copy[which].push_back(pack_s / copy_s);
            over_recopy[which].push_back(pack_s / recopy_s);
            std::printf("round %d%s: copy of %.1f MB %.2f s, over an older copy %.2f s; pack in place "
                        "%.2f s: %.2f x the copy, %.2f x the copy over an older copy%s\n",
                        round, which ? " (base)" : "", bytes / 1e6, copy_s, recopy_s, pack_s,
                        over_copy[which].back(), over_recopy[which].back(),
                        ok ? "" : "; PACK FAILED");
        }
    }
    remove_tree(copy);
    remove_tree(src);
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    for (size_t which = 0; which < packers.size(); which++) {
        const double m = median(over_copy[which]);
        std::printf("pack in place%s (%s, %llu MB), median of %zu rounds: %.2f x the copy (at most "
                    "1.0: %s), %.2f x the copy over an older copy\n",
                    which ? " (base)" : "", kind.c_str(), (unsigned long long)megabytes,
                    over_copy[which].size(), m, m <= 1.0 ? "yes" : "NO",
                    median(over_recopy[which]));
    }
    return ok ? 0 : 1;
}
