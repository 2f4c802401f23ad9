/*
 * The real tables of the shared test data, for the tests that read them:
 * where they are, and every .DB among them.  An empty list when the shared
 * folder is absent (a fresh clone): the tests then skip.
 */
#ifndef PDXKEEP_PARADOX_TESTS_SHARED_TABLES_H
#define PDXKEEP_PARADOX_TESTS_SHARED_TABLES_H

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "os/file.h"

namespace shared_data {

inline std::filesystem::path shared_tables()
{
    return std::filesystem::path(PDXKEEP_SHARED_DIR) / "testdata" / "paradox";
}

/* Every .DB below shared_tables(), sorted. */
inline std::vector<std::string> all_tables()
{
    namespace fs = std::filesystem;
    std::vector<std::string> out;
    std::error_code ec;
    if (!fs::is_directory(shared_tables(), ec))
        return out;
    for (auto it = fs::recursive_directory_iterator(shared_tables(), ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        if (it->is_regular_file() && os::iequals_ascii(it->path().extension().string(), ".db"))
            out.push_back(it->path().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace shared_data

#endif
