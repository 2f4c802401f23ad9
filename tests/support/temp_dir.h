/*
 * tests/support/temp_dir.h - the one temporary folder of the unit tests.
 *
 * Over the file layer only, so that the file layer's own tests can use it
 * as well as the engine's, the format code's and pdxtool's.
 */
#ifndef PDXKEEP_TESTS_SUPPORT_TEMP_DIR_H
#define PDXKEEP_TESTS_SUPPORT_TEMP_DIR_H

#include "os/file.h"

#include <atomic>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace testsupport {

inline int process_id()
{
#ifdef _WIN32
    return int(GetCurrentProcessId());
#else
    return int(getpid());
#endif
}

/* Removes dir and everything below it, at most `depth` levels of folders
 * down (a guard against a folder that lists itself).  A link to a folder
 * is removed as a link, never followed: a test's link may name a folder
 * outside. */
inline void remove_tree(const std::string &dir, int depth = 64)
{
    std::vector<os::DirEntry> es;
    os::list_dir(dir, &es);
    for (const os::DirEntry &e : es) {
        std::string p = os::join(dir, e.name);
        const os::Kind k = os::kind_of(p);
        if (k == os::Kind::dir && depth > 0)
            remove_tree(p, depth - 1);
        else if (k == os::Kind::link && e.is_dir && os::remove_dir(p))
            continue; /* Windows: a junction goes as a folder */
        else
            os::remove_file(p);
    }
    os::remove_dir(dir);
}

/* A fresh folder, removed with everything in it afterwards.  A death
 * test's child runs the test again from its start (always so on Windows),
 * so a test whose child must find the parent's folder gives it a fixed
 * name. */
struct TempDir {
    std::string path;
    explicit TempDir(const std::string &fixed_name = "")
    {
        static std::atomic<int> seq{0};
        std::string base = os::get_env("TMPDIR");
        if (base.empty())
            base = os::get_env("TEMP");
        if (base.empty())
            base = "/tmp";
        path = os::join(base, !fixed_name.empty()
                                  ? fixed_name
                                  : "pdxkeep-test-" + std::to_string(process_id()) + "-" +
                                        std::to_string(seq++));
        remove_tree(path);
        os::make_dir(path);
    }
    ~TempDir() { remove_tree(path); }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string file(const std::string &name) const { return os::join(path, name); }
    /* A folder in it, made. */
    std::string sub(const std::string &name) const
    {
        std::string p = file(name);
        os::make_dir(p);
        return p;
    }
};

} // namespace testsupport

#endif
