/*
 * tests/support/files.h - a whole file read or written at once: the one
 * place the tests, the benchmarks and the table writer do it.
 *
 * Through the standard library, not the file layer: a test looks at the
 * bytes of a file that the code under test holds open without sharing (on
 * POSIX the file layer's opens take flock() locks, which would make the
 * look busy), and the file layer's own tests use these too.  Paths are
 * UTF-8, as everywhere in the project: on Windows they reach the wide
 * file functions through std::filesystem::path's char8_t form.
 * The helpers say whether they succeeded and leave what to do about a
 * failure to the caller: an engine test compares a missing file's text,
 * the table writer stops.
 */
#ifndef PDXKEEP_TESTS_SUPPORT_FILES_H
#define PDXKEEP_TESTS_SUPPORT_FILES_H

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace testsupport {

inline std::filesystem::path utf8_path(const std::string &path)
{
    return std::filesystem::path(std::u8string(path.begin(), path.end()));
}

/* Every byte of the file at path into *out; false when it cannot be opened
 * or read. */
inline bool read_whole_file(const std::string &path, std::string *out)
{
    std::ifstream f(utf8_path(path), std::ios::binary);
    if (!f)
        return false;
    out->assign(std::istreambuf_iterator<char>(f), {});
    return !f.bad();
}

/* The file at path made (or cut) to be exactly these n bytes; false when
 * it cannot. */
inline bool write_whole_file(const std::string &path, const void *data, size_t n)
{
    std::ofstream f(utf8_path(path), std::ios::binary | std::ios::trunc);
    f.write(static_cast<const char *>(data), std::streamsize(n));
    f.close();
    return !f.fail();
}

} // namespace testsupport

#endif
