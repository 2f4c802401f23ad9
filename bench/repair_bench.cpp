/*
 * repair_bench - repairing a large damaged table against packing it sound.
 *
 *   repair_bench WORKDIR [MEGABYTES]
 *
 * Generates in WORKDIR the pack benchmark's table (about MEGABYTES, default
 * 520: 16 KiB blocks filled to two thirds, a two-level .PX, a maintained
 * secondary index with its .Y) with its chain in random order, as in a
 * table that has lived long.  Then, in each of REPAIR_BENCH_ROUNDS rounds
 * (3): the sound table copied and that copy packed in place (DbiDoRestructure
 * with the pack flag), then copied again, damaged as a power cut leaves a
 * table (its .PX gone, the chain broken in its middle by a link out of
 * range, the header's record count wrong) and repaired in place
 * (DbiRepairTable), each in a process of its own; it prints both times,
 * their ratio and the repair's peak memory, at the end the median of the
 * rounds' ratios.  Linux only (posix_spawn, wait).
 */
#include "engine/dbi.h"
#include "os/file.h"
#include "paradox/table.h"
#include "paradox/testing/writer.h"
#include "bench_util.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

using namespace paradox::testing;
namespace fmt = paradox::fmt;

/* "--pack DB" / "--repair DB": the work alone, in a process of its own,
 * through the engine's calls as the program makes them. */
static int work_only(bool repair, const std::string &db)
{
    DbiInitFn(DBIINTFVER, nullptr);
    const std::string dir = os::dir_part(db), file = os::file_part(db);
    hDBIDb h = 0;
    DBIResult r = DbiOpenDatabase(nullptr, nullptr, dbiREADWRITE, dbiOPENSHARED, nullptr, 0,
                                  nullptr, nullptr, &h);
    if (r == DBIERR_NONE)
        r = DbiSetDirectory(h, dir.empty() ? "." : dir.c_str());
    DBIRepairState state = dbiREPAIRSOUND;
    if (r == DBIERR_NONE && repair) {
        r = DbiRepairTable(h, file.c_str(), DBI_FALSE16, &state, nullptr, nullptr);
    } else if (r == DBIERR_NONE) {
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
    const long kib = bench::peak_kib();
    const bool ok = r == DBIERR_NONE && (!repair || state == dbiREPAIRREPAIRED);
    std::printf("  %s: %s, peak memory %.1f MiB (%s 64 MiB)\n", repair ? "repair" : "pack",
                ok ? (repair ? "repaired" : "packed") : text, kib / 1024.0,
                kib < 64 * 1024 ? "under" : "NOT under");
    return ok && kib < 64 * 1024 ? 0 : 1;
}

/* Runs this program with "--pack" or "--repair" on db; its time. */
static double spawn_work(char *argv0, const char *mode, const std::string &db, bool *ok)
{
    std::fflush(stdout);
    sync();
    const double t0 = bench::now();
    pid_t pid = 0;
    std::string self = "/proc/self/exe", m = mode, d = db;
    char *child_argv[] = {argv0, m.data(), d.data(), nullptr};
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, child_argv, environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", mode);
        std::exit(1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    *ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return bench::now() - t0;
}

int main(int argc, char **argv)
{
    if (argc == 3 && (std::string(argv[1]) == "--pack" || std::string(argv[1]) == "--repair"))
        return work_only(std::string(argv[1]) == "--repair", argv[2]);
    if (argc < 2) {
        std::fprintf(stderr, "usage: repair_bench WORKDIR [MEGABYTES]\n");
        return 2;
    }
    const std::string work = argv[1];
    const uint64_t megabytes = argc > 2 ? std::stoull(argv[2]) : 520;
    os::make_dir(work);
    const std::string src = os::join(work, "table"), run = os::join(work, "run");
    remove_tree(src);
    remove_tree(run);
    os::make_dir(src);

    /* The pack benchmark's table: 200-byte records, 54 to a 16 KiB block. */
    TableSpec t;
    t.name = "BIG";
    t.block_kib = 16;
    t.px_block_kib = 2;
    t.fields = {{fmt::ft_long, 4, "Id"}, {fmt::ft_long, 4, "Code"}, {fmt::ft_number, 8, "Amount"},
                {fmt::ft_alpha, 184, "Text"}};
    t.key_fields = 1;
    const uint64_t blocks = megabytes * 1024 * 1024 / (16 * 1024);
    t.fill = 54;
    t.generated_records = blocks * t.fill;
    t.generate = [](uint64_t i, std::vector<std::string> &v) {
        v[0] = std::to_string(i + 1);
        v[1] = std::to_string(2 * i + 7);
        v[2] = std::to_string(double(i % 1000) / 4);
        v[3] = "record " + std::to_string(i) + " of the repair benchmark";
    };
    t.secondary = {index_on({2})};
    t.chain.resize(size_t(blocks));
    for (size_t i = 0; i < t.chain.size(); i++)
        t.chain[i] = uint16_t(i + 1);
    std::mt19937 rng(42);
    std::shuffle(t.chain.begin() + 1, t.chain.end(), rng);
    const double g0 = bench::now();
    Written w = write_table(src, t);
    std::printf("generated %s: %llu records in %u blocks (%.1f s)\n", w.db.c_str(),
                (unsigned long long)t.generated_records, unsigned(w.blocks), bench::now() - g0);
    std::vector<os::DirEntry> es;
    os::list_dir(src, &es);
    auto fresh_copy = [&]() {
        remove_tree(run);
        os::make_dir(run);
        for (const auto &e : es)
            bench::copy_file(os::join(src, e.name), os::join(run, e.name));
        return os::join(run, os::file_part(w.db));
    };

    const char *rounds_env = std::getenv("REPAIR_BENCH_ROUNDS");
    const int rounds = std::max(1, rounds_env ? std::atoi(rounds_env) : 3);
    std::vector<double> ratios;
    bool ok = true;
    for (int round = 1; round <= rounds && ok; round++) {
        std::string db = fresh_copy();
        bool pack_ok = false, repair_ok = false;
        const double pack_s = spawn_work(argv[0], "--pack", db, &pack_ok);
        db = fresh_copy();
        /* The damage: no .PX, a link out of range half way along the chain,
         * a record count that disagrees. */
        os::remove_file(os::join(run, os::file_part(w.px)));
        patch_u16(db, w.block_offset(t.chain[t.chain.size() / 2]) + fmt::block_next, 65000);
        patch_u32(db, fmt::h_records, 12345);
        const double repair_s = spawn_work(argv[0], "--repair", db, &repair_ok);
        ok = pack_ok && repair_ok;
        ratios.push_back(repair_s / pack_s);
        std::printf("round %d: pack of the sound table %.2f s, repair of the damaged one %.2f s: "
                    "%.2f x the pack%s\n",
                    round, pack_s, repair_s, ratios.back(), ok ? "" : "; FAILED");
    }
    remove_tree(run);
    remove_tree(src);
    std::sort(ratios.begin(), ratios.end());
    const double m = ratios.size() % 2 ? ratios[ratios.size() / 2]
                                       : (ratios[ratios.size() / 2 - 1] + ratios[ratios.size() / 2]) / 2;
    std::printf("repair (%llu MB), median of %zu rounds: %.2f x the pack (at most 1.5: %s)\n",
                (unsigned long long)megabytes, ratios.size(), m, m <= 1.5 ? "yes" : "NO");
    return ok ? 0 : 1;
}
