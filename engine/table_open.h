/*
 * engine/table_open.h - an open table's cursor (DbiOpenTable), and the
 * lock files of the older engine that a table's exclusive use holds
 * (internal).
 */
#ifndef PDXKEEP_ENGINE_TABLE_OPEN_H
#define PDXKEEP_ENGINE_TABLE_OPEN_H

#include "engine/dbi.h"
#include "os/file.h"

#include <string>
#include <vector>

namespace engine {

/* An open table (DbiOpenTable): every family member held open. */
struct TableCursor {
    std::string folder;
    std::string base;               /* table name: no folder, no extension */
    std::vector<std::string> member_names;  /* as in the folder, .DB first */
    std::vector<os::File> members;  /* same order; Share::exclusive with dbiOPENEXCL */
    std::vector<os::File> lock_files; /* with dbiOPENEXCL: the folder's lock files, held */
    bool exclusive = false;
    bool writable = false;
    CURProps props{};
};

/* Whether another program holds open a lock file of the table among the
 * folder's file names: PARADOX.LCK, PDOXUSRS.LCK or <base>.LCK.  *which
 * gets the name of the held one.  Each lock file is tried with an
 * exclusive open; when none is held, those opens are kept in *held and the
 * caller keeps them for as long as it has the table to itself.  An
 * exclusive open denies every other open while it lasts, so a probe that
 * let go at once would make a program of the other engine that opens a
 * lock file at that moment fail for nothing, and let it in a moment later
 * while the table is still ours; held throughout, the lock files say
 * "in use" for exactly as long as the table is. */
bool lock_file_held(const std::string &folder, const std::vector<std::string> &names,
                    const std::string &base, std::string *which, std::vector<os::File> *held);
/* Whether name is one of the lock files above of table base. */
bool is_lock_file_of(const std::string &name, const std::string &base);

} // namespace engine

#endif
