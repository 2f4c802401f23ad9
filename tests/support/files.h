/*
 * tests/support/files.h - a whole file read or written at once: the one
 * place the tests, the benchmarks and the table writer do it.
 *
 * Names are as the file layer takes them (os/file.h): bytes on POSIX, the
 * ANSI code page on Windows.  The helpers say whether they succeeded and
 * leave what to do about a failure to the caller: an engine test compares
 * a missing file's text, the table writer stops.
 */
#ifndef PDXKEEP_TESTS_SUPPORT_FILES_H
#define PDXKEEP_TESTS_SUPPORT_FILES_H

#include "os/file.h"

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

namespace testsupport {

/* Every byte of the file at path into *out; false when it cannot be opened
 * or read. */
inline bool read_whole_file(const std::string &path, std::string *out)
{
#ifdef _WIN32
    /* Through the file layer: its long paths (\\?\) and its ANSI names. */
    os::File f;
    uint64_t n = 0;
    if (!f.open(path, os::Mode::read, os::Share::share_all) || !f.size(&n))
        return false;
    out->assign(size_t(n), '\0');
    size_t got = 0;
    if (!f.read_some(0, out->data(), out->size(), &got))
        return false;
    out->resize(got);
    return true;
#else
    /* Not through the file layer: its opens take flock() locks here, and a
     * test looks at the bytes of files that the code under test holds
     * locked (a table held elsewhere during a pack). */
    std::ifstream f(path, std::ios::binary);
    if (!f)
        return false;
    out->assign(std::istreambuf_iterator<char>(f), {});
    return !f.bad();
#endif
}

/* The file at path made (or cut) to be exactly these n bytes; false when
 * it cannot. */
inline bool write_whole_file(const std::string &path, const void *data, size_t n)
{
#ifdef _WIN32
    os::File f;
    return f.open(path, os::Mode::create_always, os::Share::share_all) &&
           f.write_at(0, data, n);
#else
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(static_cast<const char *>(data), std::streamsize(n));
    f.close();
    return !f.fail();
#endif
}

} // namespace testsupport

#endif
