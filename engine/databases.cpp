/*
 * engine/databases.cpp - DbiOpenDatabase, DbiSetDirectory and
 * DbiCloseDatabase (databases.h).
 */
#include "engine/databases.h"

#include "engine/call.h"
#include "engine/catalogue.h"
#include "engine/errors.h"
#include "engine/handles.h"
#include "engine/replace.h"

#include <cstring>
#include <string>
#include <vector>

using namespace engine;

// Refuses what the engine does not do before it touches the disk, then takes one of two ways: a
// null name gives a database over the current folder without reading the catalogue, while a name
// is looked up there and its folder checked and recovered. The handle is made last, so a failure
// on the way leaves no open database behind.
extern "C" DBIResult DbiOpenDatabase(const char *pszDbName, const char *pszDbType,
                                     DBIOpenMode eOpenMode, DBIShareMode eShareMode,
                                     const char *pszPassword, uint16_t iOptFlds,
                                     void *pOptFldDesc, void *pOptParams, hDBIDb *phDb)
try {
    Call call;
    // Zeroed before the session check, so that a caller who ignores the result holds a null handle
    // and not an old value.
    if (phDb)
        *phDb = 0;
    if (DBIResult r = call.check())
        return r;
    if (!phDb)
        return fail(DBIERR_INVALIDPARAM, "DbiOpenDatabase: no database variable");
    // Empty is not the same as null: null asks for the standard database below, so an empty name
    // must be stopped here.
    if (pszDbName && !*pszDbName)
        return fail(DBIERR_INVALIDPARAM, "DbiOpenDatabase: no alias name");
    // The modes are plain integers, so values outside the named ones can arrive. They are only
    // checked here; the Database keeps neither.
    if ((eOpenMode != dbiREADWRITE && eOpenMode != dbiREADONLY) ||
        (eShareMode != dbiOPENSHARED && eShareMode != dbiOPENEXCL))
        return fail(DBIERR_INVALIDPARAM, "DbiOpenDatabase: bad open or share mode");
    // A null or empty type passes as STANDARD. The comparison minds case: "standard" is
    // DBIERR_WRONGDBTYPE.
    if (pszDbType && *pszDbType && std::strcmp(pszDbType, "STANDARD") != 0)
        return fail(DBIERR_WRONGDBTYPE, std::string("database type ") + pszDbType +
                                            " is not supported, only STANDARD");
    if ((pszPassword && *pszPassword) || iOptFlds != 0 || pOptFldDesc || pOptParams)
        return fail(DBIERR_NOTSUPPORTED, "DbiOpenDatabase: no password or optional fields");
    // The alias stays empty, which is how DbiSetDirectory later knows that this database may
    // change its folder. No family is recovered here.
    if (!pszDbName) {
        auto db = std::make_unique<Database>();
        db->folder = ".";
        hDBIDb h = add_database(std::move(db));
        if (!h)
            return fail(DBIERR_TOOMANYHANDLES, "too many open handles");
        *phDb = h;
        return DBIERR_NONE;
    }
    std::vector<Alias> aliases;
    if (os::Status st = load_catalogue(&aliases); !st)
        return fail_os(st, "read the alias catalogue");
    const Alias *alias = nullptr;
    // The first match in catalogue order wins: with aliases "Data" and "DATA", a request for
    // "data" gets "Data", and the second cannot be reached by name.
    for (const Alias &a : aliases)
        if (!alias && os::iequals_ascii(a.name, pszDbName))
            alias = &a;
    if (!alias) {
        const std::string path = catalogue_path();
        return fail(DBIERR_UNKNOWNDB,
                    std::string("no alias ") + pszDbName + " in " + path +
                        (os::kind_of(path) == os::Kind::missing ? ", which does not exist" : ""));
    }
    if (alias->type != "STANDARD")
        return fail(DBIERR_WRONGDBTYPE, "alias " + alias->name + " is of type \"" +
                                            alias->type + "\", not STANDARD");
    if (alias->path.empty() || !os::is_dir(alias->path))
        return fail(DBIERR_DIRNOTFOUND, "alias " + alias->name + ": folder \"" +
                                            alias->path + "\" does not exist");
    /* A family that recovery cannot put right (a damaged journal) blocks
     * only itself: its own open, copy or pack says why. */
    if (os::Status st = recover_folder_families(alias->path).listing; !st)
        return fail_os(st, "list", DBIERR_DIRNOTFOUND);
    auto db = std::make_unique<Database>();
    // Takes the catalogue's spelling, not the caller's.
    db->alias = alias->name;
    db->folder = alias->path;
    hDBIDb h = add_database(std::move(db));
    if (!h)
        return fail(DBIERR_TOOMANYHANDLES, "too many open handles");
    *phDb = h;
    return DBIERR_NONE;
} catch (...) {
    return fail_exception();
}

// Moves only a database without an alias, and recovers the families of the new folder before any
// table there is used through it.
extern "C" DBIResult DbiSetDirectory(hDBIDb hDb, const char *pszDir)
try {
    Call call;
    Database *db = nullptr;
    if (DBIResult r = call.check_database(hDb, "DbiSetDirectory", &db))
        return r;
    if (!db->alias.empty())
        return fail(DBIERR_NOTSUPPORTED, "DbiSetDirectory: the database of alias " + db->alias +
                                             " keeps the catalogue's folder");
    if (!pszDir || !*pszDir)
        return fail(DBIERR_INVALIDPARAM, "DbiSetDirectory: no folder");
    if (!os::is_dir(pszDir))
        return fail(DBIERR_DIRNOTFOUND, std::string("folder \"") + pszDir + "\" does not exist");
    if (os::Status st = recover_folder_families(pszDir).listing; !st)
        return fail_os(st, "put the folder right", DBIERR_DIRNOTFOUND);
    // Set last, so a refused or unlistable folder leaves the database on its earlier one.
    db->folder = pszDir;
    return DBIERR_NONE;
} catch (...) {
    return fail_exception();
}

extern "C" DBIResult DbiCloseDatabase(hDBIDb *phDb)
try {
    Call call;
    if (DBIResult r = call.check())
        return r;
    if (!phDb)
        return fail(DBIERR_INVALIDPARAM, "DbiCloseDatabase: no database variable");
    Database *db = nullptr;
    if (DBIResult r = call.check_database(*phDb, "DbiCloseDatabase", &db))
        return r;
    // Must run while the database and its cursors still exist, since the hook works on *db. The
    // report is held by value because it is read after close_database.
    CloseReport late = db->on_close ? db->on_close(*db) : CloseReport{};
    for (hDBICur c : cursors_of(*phDb))
        close_cursor(c);
    close_database(*phDb);
    *phDb = 0;
    /* The database is closed all the same; what did not go in place is
     * said where a log can find it. */
    if (late.result != DBIERR_NONE)
        fail(late.result, late.text);
    // A late copy failure does not change this result: it is left as the last error, and the
    // handle is already 0.
    return DBIERR_NONE;
} catch (...) {
    return fail_exception();
}
