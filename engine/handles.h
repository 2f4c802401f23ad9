/*
 * engine/handles.h - the table of the engine's open objects (internal).
 *
 * The engine keeps every open object in one table of slots.  A handle is a
 * checked value, never a pointer:
 *
 *   bits 31..28  kind (handle_database, handle_cursor); 0 is never a handle
 *   bits 27..16  generation of the slot (1..4095), moved on every close
 *   bits 15..0   slot index
 *
 * so a null handle, one of another kind, a closed one (its slot's
 * generation has moved on), one of an earlier session (every slot is closed
 * at DbiExit) or a made-up number is found out and refused.  One mutex
 * guards the table; every entry point holds it for the whole call (the
 * program has one thread, the tests have more).
 * The session's mutex guards the table (engine/session.h): every
 * function here wants a Call held (engine/call.h).
 */
#ifndef PDXKEEP_ENGINE_HANDLES_H
#define PDXKEEP_ENGINE_HANDLES_H

#include "engine/dbi.h"

#include <memory>
#include <vector>

namespace engine {

struct Database;        /* engine/databases.h */
struct ListCursor;      /* engine/lists.h */
struct TableCursor;     /* engine/table_open.h */

/* A cursor: a list (DbiOpenDatabaseList, DbiOpenTableList,
 * DbiOpenCopyList) or an open table (DbiOpenTable). */
struct Cursor {
    hDBIDb db = 0;                  /* 0 for the database list */
    std::unique_ptr<ListCursor> list;
    std::unique_ptr<TableCursor> table;
    Cursor();                       /* both in handles.cpp, where the list */
    ~Cursor();                      /* and the table are whole types */
};

/* Lookups: null for any handle that is not a live one of that kind. */
Database *find_database(hDBIDb h);
Cursor *find_cursor(hDBICur h);
/* The table internals of a cursor from DbiOpenTable, or null. */
TableCursor *find_table_cursor(hDBICur h);

/* New handles; 0 when the table is full (DBIERR_TOOMANYHANDLES). */
hDBIDb add_database(std::unique_ptr<Database> db);
hDBICur add_cursor(std::unique_ptr<Cursor> cur);
/* Closes a cursor (its files too); false for a handle that is not one. */
bool close_cursor(hDBICur h);
/* Frees a database's slot, nothing else (DbiCloseDatabase closes its
 * cursors and runs its close hook first); false for a handle that is not
 * one. */
bool close_database(hDBIDb h);
/* The live cursors opened on a database. */
std::vector<hDBICur> cursors_of(hDBIDb db);
/* DbiExit: every open database's close hook run (as DbiCloseDatabase runs
 * it: a copy group left open is put in place), then every object closed. */
void close_all();

} // namespace engine

#endif
