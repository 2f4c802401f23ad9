/*
 * engine/lists.h - the list cursors: the database list, a folder's
 * table list, a database's copy list (internal).
 */
#ifndef PDXKEEP_ENGINE_LISTS_H
#define PDXKEEP_ENGINE_LISTS_H

#include "engine/dbi.h"
#include "os/file.h"

#include <memory>
#include <string>
#include <vector>

namespace engine {

struct ListCursor {
    std::vector<DBDesc> databases;          /* DbiOpenDatabaseList */
    std::vector<TBLBaseDesc> tables;        /* DbiOpenTableList */
    std::vector<COPYMemberDesc> copies;     /* DbiOpenCopyList */
    bool of_tables = false;
    bool of_copies = false;
    size_t next = 0;
};

/* The table list of a folder's entries: one record per .DB file whose
 * name matches wild (a wildcard without a dot is matched against the table
 * name, one with a dot against the file name), in name order without
 * regard to case.  A name too long for szName is left out, not cut. */
std::vector<TBLBaseDesc> tables_of(const std::vector<os::DirEntry> &entries,
                                   const std::string &wild);

/* A new list cursor of database db (0 for none) into *out: DBIERR_NONE, or
 * DBIERR_TOOMANYHANDLES with the last error text set. */
DBIResult add_list_cursor(hDBIDb db, std::unique_ptr<ListCursor> list, hDBICur *out);

} // namespace engine

#endif
