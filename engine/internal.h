/*
 * engine/internal.h - what the engine's own files share (not for callers).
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
 */
#ifndef PDXKEEP_ENGINE_INTERNAL_H
#define PDXKEEP_ENGINE_INTERNAL_H

#include "engine/dbi.h"
#include "os/file.h"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

/* ---- calls ------------------------------------------------------------- */

/* Held by every entry point for the whole call.  The outermost Call of a
 * thread sets the file layer's progress sink to the session's progress
 * callback (DbiRegisterProgressCallback) for as long as it lasts, so that
 * every copy, pack and recovery reports without code of its own. */
class Call {
public:
    Call();
    ~Call();
    Call(const Call &) = delete;
    Call &operator=(const Call &) = delete;
    /* DBIERR_NONE inside the session, else DBIERR_NOTINITIALIZED or, from
     * inside the progress callback, DBIERR_INCALLBACK (with the last error
     * text set). */
    DBIResult check() const { return state_; }

private:
    std::unique_lock<std::recursive_mutex> lock_;
    DBIResult state_;
    bool outermost_ = false;
};

/* Sets this thread's last error text and gives r back:
 *   return fail(DBIERR_NOSUCHTABLE, "no table CUSTOMER in /data"); */
DBIResult fail(DBIResult r, const std::string &text);
/* This thread's last error text (what fail() set last). */
const std::string &last_error_text();
/* The one mapping of a file operation's result to the engine's:
 * disk_full -> DBIERR_DISKFULL, access -> NOACCESS, busy -> LOCKED,
 * path_too_long -> PATHTOOLONG, invalid -> INVALIDPARAM, not_file (a
 * folder, FIFO or device where a table file should be) -> NOTSUPPORTED,
 * not_found -> `missing` (what is missing depends on the call), others
 * -> IO. */
DBIResult result_of(const os::Status &st, DBIResult missing);
/* result_of, with the operation's text as the last error. */
DBIResult fail_os(const os::Status &st, const char *what,
                  DBIResult missing = DBIERR_IO);

/* The result for a C++ exception that reached an entry point, which the
 * entry point returns from its catch handler: no exception leaves the
 * engine.  Out of memory (std::bad_alloc, std::length_error) and a thread
 * the system would not start give DBIERR_NOMEMORY, anything else
 * DBIERR_INTERNAL; the last error text says which.  Call only inside a
 * catch handler. */
DBIResult fail_exception() noexcept;

/* ---- checks ------------------------------------------------------------ */

/* DbiCheckTable's checks of the table whose .DB is path (in dir, base
 * its name), over its family's names as list_family_names gives them:
 * the look at the family, then every check of the verifier.  The last
 * error text says what was found.  Holds no Call: the copy checker's
 * thread (engine/copy.h) runs it too, which is why the names are given,
 * never listed here. */
DBIResult check_table_at(const std::string &path, const std::string &dir,
                         const std::string &base, const std::vector<std::string> &listed,
                         uint32_t *warnings);

/* ---- objects ----------------------------------------------------------- */

struct CopyGroup;
struct CopyRecord;

struct Database {
    std::string alias;
    std::string folder;             /* the alias's PATH, as the catalogue gives it */
    std::shared_ptr<CopyGroup> copy_group;  /* DbiBeginCopyGroup (engine/copy.cpp) */
    std::shared_ptr<CopyRecord> copies;     /* what its copies put in place (engine/copy.h) */
    pfDBICopyChecked copy_checked = nullptr;    /* DbiRegisterCopyCheck */
    void *copy_checked_data = nullptr;
};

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

struct ListCursor {
    std::vector<DBDesc> databases;          /* DbiOpenDatabaseList */
    std::vector<TBLBaseDesc> tables;        /* DbiOpenTableList */
    std::vector<COPYMemberDesc> copies;     /* DbiOpenCopyList */
    bool of_tables = false;
    bool of_copies = false;
    size_t next = 0;
};

struct Cursor {
    hDBIDb db = 0;                  /* 0 for the database list */
    std::unique_ptr<ListCursor> list;
    std::unique_ptr<TableCursor> table;
};

/* Lookups for an open session (hold a Call).  Null for any handle that is
 * not a live one of that kind. */
Database *find_database(hDBIDb h);
Cursor *find_cursor(hDBICur h);
/* The table internals of a cursor from DbiOpenTable, or null. */
TableCursor *find_table_cursor(hDBICur h);

/* New handles; 0 when the table is full (DBIERR_TOOMANYHANDLES). */
hDBIDb add_database(std::unique_ptr<Database> db);
hDBICur add_cursor(std::unique_ptr<Cursor> cur);
/* A new list cursor of database db (0 for none) into *out: DBIERR_NONE, or
 * DBIERR_TOOMANYHANDLES with the last error text set. */
DBIResult add_list_cursor(hDBIDb db, std::unique_ptr<ListCursor> list, hDBICur *out);
/* Closes a cursor (its files too); false for a handle that is not one. */
bool close_cursor(hDBICur h);
/* The live cursors opened on a database. */
std::vector<hDBICur> cursors_of(hDBIDb db);

/* ---- names ------------------------------------------------------------- */

/* "*" and "?" wildcard, without regard to ASCII letter case. */
bool wildcard_match(std::string_view pattern, std::string_view name);

/* The table list of a folder's entries: one record per .DB file whose
 * name matches wild (a wildcard without a dot is matched against the table
 * name, one with a dot against the file name), in name order without
 * regard to case.  A name too long for szName is left out, not cut. */
std::vector<TBLBaseDesc> tables_of(const std::vector<os::DirEntry> &entries,
                                   const std::string &wild);

/* A table name as the callers pass it ("customer.db", "CUSTOMER" ...) to
 * its base name; false for an empty name, one with a folder, or another
 * extension than .DB. */
bool table_base_name(const char *name, std::string *base);

/* "D/T.DB" -> folder "D/", base "T"; false for a name without a base. */
bool split_table_path(const char *path, std::string *dir, std::string *base);

/* Copies s into a fixed text field of n bytes with its NUL; false (and the
 * field left empty) when it does not fit. */
bool put_text(char *field, size_t n, const std::string &s);

/* A driver type argument: null, "" or "PARADOX" in any case. */
bool is_paradox_driver(const char *type);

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
