/*
 * pdxtool verify: every check of each table given, of every table of a
 * folder, or of every table of an alias; one line a table, its result
 * word first, and a summary line.
 */
#include <cstring>

#include "engine/dbi.h"
#include "os/file.h"
#include "paradox/table.h"
#include "pdxtool/alias_run.h"
#include "pdxtool/commands.h"
#include "pdxtool/help.h"
#include "pdxtool/options.h"

namespace pdxtool {

using namespace paradox;

namespace {

/* What verify found of one table, for its line. */
struct Verdict {
    std::string word;           /* ok, warning, damaged, refused, busy, failed */
    std::string detail;
    std::vector<std::string> warnings;
};

/* The line of an unfinished replacement beside the table (or "") as
 * verify's verdict; dump and info refuse with the same words. */
Verdict unfinished_verdict(const std::string &path, DBIReplaceState *state)
{
    Verdict v;
    char file[DBIMAXPATHLEN + 1] = "";
    *state = dbiREPLACENONE;
    if (DBIResult r = DbiGetReplaceState(path.c_str(), state, file); r == DBIERR_DIRNOTFOUND) {
        *state = dbiREPLACENONE;    /* the open of the table says what is missing */
        return v;
    } else if (r != DBIERR_NONE) {
        char text[1024];
        DbiGetLastErrorText(text, sizeof text);
        v.word = "failed";
        v.detail = std::string("cannot look for an unfinished pack or copy beside it (") + text + ")";
        return v;
    }
    switch (*state) {
    case dbiREPLACERUNNING:
        v.word = "busy";
        v.detail = "a pack or copy is replacing its files now; verify it again when that is done";
        break;
    case dbiREPLACEBLOCKED:
        v.word = "refused";
        v.detail = std::string(file) +
                   " is not a file but is named like one that pdxkeep keeps beside the table; "
                   "remove it, then verify again";
        break;
    case dbiREPLACEINTERRUPTED:
        v.word = "refused";
        v.detail = "a pack or copy of it stopped while it was replacing its files (" +
                   std::string(file) + "); 'pdxtool recover " + path +
                   "' finishes it, then verify again";
        break;
    default:
        break;  /* leftovers beside a whole table: it is verified as it is */
    }
    return v;
}

/* Every check of one table.  An encrypted table is refused, not sound:
 * only its headers could be checked, its blocks are scrambled, and a zero
 * exit status must mean that every table was verified whole. */
Verdict verify_table(const std::string &path)
{
    DBIReplaceState state;
    if (Verdict v = unfinished_verdict(path, &state); !v.word.empty())
        return v;
    Table t;
    VerifyResult r;
    MaybeError e = t.open(path);
    const bool opened = !e;
    if (!e)
        e = t.verify(&r);
    Verdict v;
    if (e) {
        /* The message starts with the file at fault; name it again only
         * when that is another member of the family.  A file that does not
         * open at all (missing, no access, no plain file) is no damage. */
        v.word = !opened && e->check == "open" ? "failed" : "damaged";
        v.detail = e->message();
        if (e->file == path && v.detail.starts_with(path + ": "))
            v.detail.erase(0, path.size() + 2);
        /* "open PATH: no such file or folder": the path is said already */
        if (e->file == path && v.detail.starts_with("open " + path + ": "))
            v.detail = "cannot be opened: " + v.detail.substr(path.size() + 7);
    } else if (r.encrypted) {
        v.word = "refused";
        v.detail = "encrypted (headers sound; the blocks are scrambled and were not checked)";
    } else {
        v.word = r.warnings.empty() ? "ok" : "warning";
    }
    for (const std::string &w : r.warnings) {
        /* A warning about the .DB itself needs its name only once. */
        const std::string own = t.db().name() + ": ";
        v.warnings.push_back(w.starts_with(own) ? w.substr(own.size()) : w);
    }
    return v;
}

/* One table's lines: its result, then its warnings, each a line of its
 * own that starts with "warning" (the first is the table's line when it
 * has no other result). */
void say_table(RunLog &log, const std::string &path)
{
    Verdict v = verify_table(path);
    size_t first = 0;
    if (v.word == "warning") {
        log.table("warning", path, v.warnings[0]);
        first = 1;
    } else {
        log.table(v.word, path, v.detail);
    }
    for (size_t i = first; i < v.warnings.size(); i++)
        log.line(table_line("warning", path, v.warnings[i]));
}

/* The .DB paths of the tables of an open database over folder, as its
 * table list gives them; false, said as `what`'s line, when the list
 * cannot be read. */
bool table_paths(hDBIDb db, const std::string &folder, const std::string &what,
                 std::vector<std::string> *paths, RunLog &log)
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
        log.failure(table_line("failed", what, "the table list: " + engine_failure(r)));
        return false;
    }
    return true;
}

/* Every table of a database; a database without tables is no success
 * (an empty folder where tables should be, an unmounted share). */
bool verify_tables(hDBIDb db, const std::string &folder, const std::string &what, RunLog &log)
{
    std::vector<std::string> paths;
    if (!table_paths(db, folder, what, &paths, log))
        return false;
    if (paths.empty()) {
        log.failure(table_line("failed", what, "no tables"));
        return false;
    }
    for (const std::string &p : paths)
        say_table(log, p);
    return true;
}

/* Every table of the folder, through the standard database over it; then,
 * where the folder holds a backup manifest, every file of the backup
 * against it (*backup_faults gets what does not hold). */
bool verify_folder(const std::string &folder, RunLog &log, size_t *backup_faults)
{
    hDBIDb db = 0;
    DBIResult r = DbiOpenDatabase(nullptr, nullptr, dbiREADONLY, dbiOPENSHARED, nullptr, 0,
                                  nullptr, nullptr, &db);
    if (r == DBIERR_NONE)
        r = DbiSetDirectory(db, folder.c_str());
    bool all = r == DBIERR_NONE;
    if (all)
        all = verify_tables(db, folder, folder, log);
    else
        log.failure(table_line("failed", folder, engine_failure(r)));
    if (r == DBIERR_NONE)
        *backup_faults += verify_backup_files(folder, log);
    if (db)
        DbiCloseDatabase(&db);
    return all;
}

} // namespace

std::string unfinished_replacement(const std::string &path)
{
    DBIReplaceState state;
    Verdict v = unfinished_verdict(path, &state);
    return v.word.empty() ? "" : table_line(v.word, path, v.detail);
}

bool refused_as_unfinished(const char *command, const std::string &path)
{
    DbiInitFn(DBIINTFVER, nullptr);
    const std::string line = unfinished_replacement(path);
    DbiExit();
    if (line.empty())
        return false;
    console().error(std::string("pdxtool ") + command + ": " + line);
    return true;
}

int run_verify(const Args &args)
{
    Scanned s;
    if (std::string e = scan(args, {"--alias", "--log"}, {"--quiet"}, &s); !e.empty())
        return usage_error("verify", e);
    const std::string *alias = option(s, "--alias");
    if (alias && !s.positional.empty())
        return usage_error("verify", "verify takes either --alias or tables and folders, not both");
    if (!alias && s.positional.empty())
        return usage_error("verify", "verify needs tables, folders or --alias ALIAS");
    for (const std::string &p : s.positional)
        if (p.empty())
            return usage_error("verify", "a table or folder name must not be empty");
    const std::string *log_path = option(s, "--log");
    RunLog log(console(), log_path ? *log_path : "", option(s, "--quiet") != nullptr);
    if (!log.ready())
        return exit_usage;
    DbiInitFn(DBIINTFVER, nullptr);
    bool listed = true;     /* every folder and the alias gave their tables */
    size_t backup_faults = 0;   /* files of a backup not as its manifest records them */
    int status = exit_ok;
    if (alias) {
        hDBIDb db = 0;
        DBIResult r = DbiOpenDatabase(alias->c_str(), nullptr, dbiREADONLY, dbiOPENSHARED,
                                      nullptr, 0, nullptr, nullptr, &db);
        if (r != DBIERR_NONE) {
            log.error("pdxtool verify: " + alias_failure(*alias, r));
            status = exit_usage;
        } else {
            listed = verify_tables(db, alias_folder(*alias), *alias, log);
        }
        if (db)
            DbiCloseDatabase(&db);
    } else {
        for (const std::string &path : s.positional) {
            if (os::is_dir(path))
                listed = verify_folder(path, log, &backup_faults) && listed;
            else
                say_table(log, path);
        }
    }
    DbiExit();
    if (status == exit_usage)
        return log.status(status);
    const Tally &t = log.tally();
    const std::string summary =
        (alias ? *alias + ": " : std::string()) +
        t.text({"ok", "warning", "damaged", "refused", "busy", "failed"}) +
        (backup_faults ? "; " + std::to_string(backup_faults) +
                             (backup_faults == 1 ? " file of a backup is" : " files of a backup are") +
                             " not as its manifest records"
                       : std::string());
    return log.finish(summary, t.failures() > 0 || !listed || backup_faults > 0);
}

} // namespace pdxtool
