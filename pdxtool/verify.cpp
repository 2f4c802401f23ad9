/*
 * pdxtool verify: every check of each table given, of every table of a
 * folder, or of every table of an alias; one line a table.
 */
#include <cstring>

#include "engine/dbi.h"
#include "os/file.h"
#include "paradox/table.h"
#include "pdxtool/alias_run.h"
#include "pdxtool/commands.h"

namespace pdxtool {

using namespace paradox;

std::string unfinished_replacement(const std::string &path)
{
    DBIReplaceState state = dbiREPLACENONE;
    char file[DBIMAXPATHLEN + 1] = "";
    if (DBIResult r = DbiGetReplaceState(path.c_str(), &state, file); r == DBIERR_DIRNOTFOUND) {
        return "";  /* the open of the table says what is missing */
    } else if (r != DBIERR_NONE) {
        char text[1024];
        DbiGetLastErrorText(text, sizeof text);
        return path + ": cannot look for an unfinished pack or copy beside it (" + text + ")";
    }
    switch (state) {
    case dbiREPLACERUNNING:
        return path + ": a pack or copy is replacing its files now; verify it again when that "
                      "is done";
    case dbiREPLACEBLOCKED:
        return path + ": " + file +
               " is not a file but is named like one that pdxkeep keeps beside the table; "
               "remove it, then verify again";
    case dbiREPLACEINTERRUPTED:
        return path + ": a pack or copy of it stopped while it was replacing its files (" + file +
               "); 'pdxtool recover " + path + "' finishes it, then verify again";
    default:
        return "";  /* leftovers beside a whole table: it is verified as it is */
    }
}

bool refused_as_unfinished(const char *command, const std::string &path)
{
    DbiInitFn(DBIINTFVER, nullptr);
    const std::string line = unfinished_replacement(path);
    DbiExit();
    if (line.empty())
        return false;
    err(std::string("pdxtool ") + command + ": " + os::escape_line(line) + "\n");
    return true;
}

namespace {

/* One table: "TABLE: ok", "TABLE: encrypted ..." or the first error, and
 * its warnings on lines of their own.  An encrypted table is not counted
 * as sound: only its headers could be checked, its blocks are scrambled,
 * and a zero exit status must mean that every table was verified whole.
 * Whether it is sound. */
bool verify_table(const std::string &path)
{
    if (std::string line = unfinished_replacement(path); !line.empty()) {
        out_line(line);
        return false;
    }
    Table t;
    VerifyResult r;
    MaybeError e = t.open(path);
    if (!e)
        e = t.verify(&r);
    bool sound = false;
    if (e) {
        /* The message starts with the file at fault; name the table first
         * when that is another member of its family. */
        out_line((e->file == path ? std::string() : path + ": ") + e->message());
    } else if (r.encrypted) {
        out_line(path + ": encrypted (headers sound; the blocks are scrambled and were not checked)");
    } else {
        out_line(path + ": ok");
        sound = true;
    }
    for (const std::string &w : r.warnings) {
        /* A warning about the .DB itself needs its name only once. */
        const std::string own = t.db().name() + ": ";
        out_line(path + ": warning: " + (w.starts_with(own) ? w.substr(own.size()) : w));
    }
    return sound;
}

/* The .DB paths of the tables of an open database over folder, as its
 * table list gives them; false, said on standard output as `what`'s line,
 * when the list cannot be read. */
bool table_paths(hDBIDb db, const std::string &folder, const std::string &what,
                 std::vector<std::string> *paths)
{
    hDBICur list = 0;
    DBIResult r = DbiOpenTableList(db, DBI_FALSE16, DBI_FALSE16, "*.DB", &list);
    if (r == DBIERR_NONE) {
        TBLBaseDesc d;
        std::memset(&d, 0, sizeof d);
        while ((r = DbiGetNextRecord(list, dbiNOLOCK, &d, nullptr)) == DBIERR_NONE)
            paths->push_back(os::join(folder, std::string(d.szName) + "." + d.szExt));
        DbiCloseCursor(&list);
        if (r == DBIERR_EOF)
            r = DBIERR_NONE;
    }
    if (r != DBIERR_NONE) {
        out_line(what + ": the table list: " + engine_failure(r));
        return false;
    }
    return true;
}

/* Every table of a database; a database without tables is no success
 * (an empty folder where tables should be, an unmounted share). */
bool verify_tables(hDBIDb db, const std::string &folder, const std::string &what)
{
    std::vector<std::string> paths;
    if (!table_paths(db, folder, what, &paths))
        return false;
    if (paths.empty()) {
        out_line(what + ": no tables");
        return false;
    }
    bool all = true;
    for (const std::string &p : paths)
        all = verify_table(p) && all;
    return all;
}

/* Every table of the folder, through the standard database over it. */
bool verify_folder(const std::string &folder)
{
    hDBIDb db = 0;
    DBIResult r = DbiOpenDatabase(nullptr, nullptr, dbiREADONLY, dbiOPENSHARED, nullptr, 0,
                                  nullptr, nullptr, &db);
    if (r == DBIERR_NONE)
        r = DbiSetDirectory(db, folder.c_str());
    bool all = r == DBIERR_NONE;
    if (all)
        all = verify_tables(db, folder, folder);
    else
        out_line(folder + ": " + engine_failure(r));
    if (r == DBIERR_NONE)
        all = verify_backup_files(folder) && all;
    if (db)
        DbiCloseDatabase(&db);
    return all;
}

} // namespace

int run_verify(const Args &args)
{
    const bool by_alias = !args.empty() && args[0] == "--alias";
    bool option = false;
    for (size_t i = by_alias ? 2 : 0; i < args.size(); i++)
        option = option || args[i].starts_with("--");
    if (args.empty() || (by_alias && args.size() != 2) || option) {
        err("usage: pdxtool verify TABLE.db|FOLDER...\n"
            "       pdxtool verify --alias ALIAS\n");
        return exit_usage;
    }
    DbiInitFn(DBIINTFVER, nullptr);
    int status = exit_ok;
    if (by_alias) {
        const std::string &alias = args[1];
        hDBIDb db = 0;
        DBIResult r = DbiOpenDatabase(alias.c_str(), nullptr, dbiREADONLY, dbiOPENSHARED,
                                      nullptr, 0, nullptr, nullptr, &db);
        if (r != DBIERR_NONE) {
            err("pdxtool verify: alias " + alias + ": " + engine_failure(r) + "\n");
            status = exit_usage;
        } else if (!verify_tables(db, alias_folder(alias), alias)) {
            status = exit_failed;
        }
        if (db)
            DbiCloseDatabase(&db);
    } else {
        for (const std::string &path : args)
            if (!(os::is_dir(path) ? verify_folder(path) : verify_table(path)))
                status = exit_failed;
    }
    DbiExit();
    return status;
}

} // namespace pdxtool
