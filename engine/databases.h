/*
 * engine/databases.h - an open database: an alias's folder, or the
 * working folder of a database without an alias (internal).
 */
#ifndef PDXKEEP_ENGINE_DATABASES_H
#define PDXKEEP_ENGINE_DATABASES_H

#include "engine/dbi.h"

#include <memory>
#include <string>

namespace engine {

struct CopyGroup;       /* the copy module's (engine/copy.cpp) */
struct CopyRecord;      /* engine/copy.h */

/* What a close hook has to report: the first failure of the work it
 * finished, or DBIERR_NONE. */
struct CloseReport {
    DBIResult result = DBIERR_NONE;
    std::string text;
};

struct Database {
    std::string alias;
    std::string folder;             /* the alias's PATH, as the catalogue gives it */
    /* Work that a module left waiting on the database, finished when it
     * closes (DbiCloseDatabase, DbiExit) before anything else of it goes:
     * the copy module sets it while a copy group is open, so that the
     * group's copies are put in place.  Unset: nothing waits. */
    CloseReport (*on_close)(Database &db) = nullptr;
    /* The copy module's own (engine/copy.cpp); nothing else looks in. */
    std::shared_ptr<CopyGroup> copy_group;  /* DbiBeginCopyGroup */
    std::shared_ptr<CopyRecord> copies;     /* what its copies put in place */
    pfDBICopyChecked copy_checked = nullptr;    /* DbiRegisterCopyCheck */
    void *copy_checked_data = nullptr;
};

} // namespace engine

#endif
