/*
 * engine/check.h - DbiCheckTable's checks over names given (internal).
 */
#ifndef PDXKEEP_ENGINE_CHECK_H
#define PDXKEEP_ENGINE_CHECK_H

#include "engine/dbi.h"

#include <cstdint>
#include <string>
#include <vector>

namespace engine {

/* DbiCheckTable's checks of the table whose .DB is path (in dir, base
 * its name), over its family's names as list_family_names gives them:
 * the look at the family, then every check of the verifier.  The last
 * error text says what was found.  Holds no Call: the copy checker's
 * thread (engine/copy.h) runs it too, which is why the names are given,
 * never listed here.  look_at_lock: whether the family's lock is looked
 * at (look_at_family says when not). */
DBIResult check_table_at(const std::string &path, const std::string &dir,
                         const std::string &base, const std::vector<std::string> &listed,
                         uint32_t *warnings, bool look_at_lock = true);

} // namespace engine

#endif
