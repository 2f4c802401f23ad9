/*
 * bench/wine_copy_bench.cpp - the engine's copy of a folder of small
 * tables against the least a Win32 program must do for the same result,
 * side by side (Windows build; run under Wine by wine_copy_bench.sh).
 *
 *   wine_copy_bench WORKDIR [small-tables,...] [rounds]
 *
 * For each shape (tables of three members: keyed, with .PX and .VAL; and
 * one-file tables: unkeyed, no index) and each size n of the list (default
 * "1000,3000"): n such tables in one folder, then rounds (default 3) of
 *  - loop: list the folder once (FindFirstFileA "*"), then for each file
 *    read it whole, write it under a temporary name in the destination,
 *    FlushFileBuffers, and MoveFileExA it to its name: a copy that is on
 *    the disk and never shows a half-written file, with nothing more;
 *  - engine: the copy command over the alias (RunCopyCommand, as
 *    "Копировать" runs it: one copy group, then every copy in place
 *    checked), the tables sound ones made by copy_alias.h.
 * Destinations start empty.  Prints each round (both sides and their
 * ratio), the median of the rounds' ratios, the median times with their
 * spread and their ratio, and how each grows from one size to the next.
 * WINE_COPY_BENCH_KEEP=1 keeps the tables for the next run and takes those
 * it finds (WORKDIR\aliases.ini), so that two builds can run in turns;
 * rounds 0 makes the tables and times nothing.  WINE_COPY_BENCH_ONLY=engine
 * (or loop) runs that side alone, for a profile, or for the rounds of
 * wine_copy_rounds.sh, which runs each side in a process of its own.
 */
#include "bench/copy_alias.h"
#include "engine/dbi.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using copybench::engine_copy;
using copybench::median;
using copybench::now_s;
using copybench::spread;

void write_file(const std::string &path, const std::string &data)
{
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD w = 0;
    if (h == INVALID_HANDLE_VALUE || !WriteFile(h, data.data(), DWORD(data.size()), &w, nullptr)) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
    CloseHandle(h);
}

std::vector<std::string> list(const std::string &dir)
{
    std::vector<std::string> out;
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA((dir + "\\*").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE)
        return out;
    do
        if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            out.push_back(fd.cFileName);
    while (FindNextFileA(h, &fd));
    FindClose(h);
    return out;
}

void empty_folder(const std::string &dir)
{
    for (const std::string &n : list(dir))
        DeleteFileA((dir + "\\" + n).c_str());
    RemoveDirectoryA(dir.c_str());
    CreateDirectoryA(dir.c_str(), nullptr);
}

double loop_copy(const std::string &src, const std::string &dst)
{
    double t0 = now_s();
    std::vector<char> buf;
    for (const std::string &n : list(src)) {
        HANDLE in = CreateFileA((src + "\\" + n).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
        DWORD size = GetFileSize(in, nullptr), got = 0, put = 0;
        buf.resize(size);
        ReadFile(in, buf.data(), size, &got, nullptr);
        CloseHandle(in);
        std::string tmp = dst + "\\" + n + ".tmp";
        HANDLE out = CreateFileA(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
        WriteFile(out, buf.data(), got, &put, nullptr);
        FlushFileBuffers(out);
        CloseHandle(out);
        MoveFileExA(tmp.c_str(), (dst + "\\" + n).c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    }
    return now_s() - t0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: wine_copy_bench WORKDIR [small-tables,...] [rounds]\n");
        return 2;
    }
    std::string work = argv[1];
    std::string sizes_arg = argc > 2 ? argv[2] : "1000,3000";
    int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
    /* For a profile of one side: WINE_COPY_BENCH_ONLY=engine or loop. */
    const char *only_env = std::getenv("WINE_COPY_BENCH_ONLY");
    const std::string only = only_env ? only_env : "";
    std::vector<int> sizes;
    for (size_t at = 0; at < sizes_arg.size();) {
        size_t comma = sizes_arg.find(',', at);
        if (comma == std::string::npos)
            comma = sizes_arg.size();
        sizes.push_back(std::atoi(sizes_arg.substr(at, comma - at).c_str()));
        at = comma + 1;
    }
    CreateDirectoryA(work.c_str(), nullptr);
    /* The shapes: tables of three files (keyed, .PX and .VAL) and of one
     * (unkeyed, no index), a folder of each size for each. */
    struct Shape {
        const char *alias, *folder, *what;
        void (*make)(const std::string &, int);
    };
    const Shape shapes[] = {
        {"SMALL", "small", "3-file tables", copybench::make_small_table},
        {"ONE", "one", "1-file tables", copybench::make_one_file_table},
    };
    const char *keep_env = std::getenv("WINE_COPY_BENCH_KEEP");
    const bool keep = keep_env && std::string(keep_env) == "1";
    const auto folder_of = [&](const Shape &sh, int n) {
        return work + "\\" + sh.folder + std::to_string(n);
    };
    bool found = GetFileAttributesA((work + "\\aliases.ini").c_str()) != INVALID_FILE_ATTRIBUTES;
    for (const Shape &sh : shapes)
        for (int n : sizes)
            found = found && GetFileAttributesA(folder_of(sh, n).c_str()) != INVALID_FILE_ATTRIBUTES;
    if (!keep || !found) {
        std::string catalogue;
        for (const Shape &sh : shapes)
            for (int n : sizes) {
                const std::string dir = folder_of(sh, n);
                empty_folder(dir);
                for (int i = 0; i < n; i++)
                    sh.make(dir, i);
                catalogue += "[" + std::string(sh.alias) + std::to_string(n) +
                             "]\r\nTYPE=STANDARD\r\nPATH=" + dir + "\r\n";
            }
        write_file(work + "\\aliases.ini", catalogue);
    }
    if (rounds <= 0)
        return 0; /* the tables made, for wine_copy_rounds.sh */
    SetEnvironmentVariableA("PDXKEEP_ALIASES", (work + "\\aliases.ini").c_str());
    _putenv_s("PDXKEEP_ALIASES", (work + "\\aliases.ini").c_str());
    DbiInitFn(DBIINTFVER, nullptr);
    for (const Shape &sh : shapes) {
        std::vector<double> loops, engines;
        for (int n : sizes) {
            const std::string src = folder_of(sh, n);
            const std::string dl = work + "\\dest-loop", de = work + "\\dest-engine";
            const std::string alias = sh.alias + std::to_string(n);
            std::vector<double> tl, te;
            for (int r = 0; r < rounds; r++) {
                empty_folder(dl);
                tl.push_back(only != "engine" ? loop_copy(src, dl) : 1);
                empty_folder(de);
                te.push_back(only != "loop" ? engine_copy(alias, de) : 1);
            }
            const std::string what = std::to_string(n) + " " + sh.what;
            copybench::print_rounds(what.c_str(), "engine", te, "loop", tl);
            loops.push_back(median(tl));
            engines.push_back(median(te));
            std::printf("%5d %s: engine %8.3f s (spread %4.1f%%)   loop %8.3f s   (x%.2f)\n", n,
                        sh.what, engines.back(), 100 * spread(te), loops.back(),
                        engines.back() / loops.back());
            std::fflush(stdout);
            empty_folder(dl);
            empty_folder(de);
            RemoveDirectoryA(dl.c_str());
            RemoveDirectoryA(de.c_str());
        }
        for (size_t i = 1; i < sizes.size(); i++)
            std::printf("growth %d -> %d %s: engine x%.2f, loop x%.2f\n", sizes[i - 1], sizes[i],
                        sh.what, engines[i] / engines[i - 1], loops[i] / loops[i - 1]);
    }
    DbiExit();
    return 0;
}
