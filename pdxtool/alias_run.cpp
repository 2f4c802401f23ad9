#include "pdxtool/alias_run.h"

#include <cstring>

#include "os/file.h"
#include "paradox/family.h"

namespace pdxtool {

/* ---- words ------------------------------------------------------------- */

const char *result_words(DBIResult r)
{
    switch (r) {
    case DBIERR_LOCKED: return "busy: in use by another program";
    case DBIERR_ENCRYPTED: return "refused: password protected";
    case DBIERR_CORRUPT: return "refused: damaged";
    case DBIERR_WRITEPROTECTED: return "refused: write protected";
    case DBIERR_NEEDSREBUILD: return "refused: marked for rebuild";
    case DBIERR_INDEXUNSUPPORTED: return "refused: index not supported";
    case DBIERR_TABLECHANGED: return "failed: the table kept changing while it was copied";
    case DBIERR_DISKFULL: return "failed: not enough disk space";
    case DBIERR_NOSUCHTABLE: return "failed: no such table";
    case DBIERR_NOACCESS: return "failed: access denied";
    case DBIERR_PATHTOOLONG: return "failed: path too long";
    case DBIERR_UNKNOWNDB: return "no such alias";
    case DBIERR_WRONGDBTYPE: return "not a STANDARD alias";
    case DBIERR_DIRNOTFOUND: return "its folder does not exist";
    default: return "failed";
    }
}

std::string engine_failure(DBIResult r)
{
    char detail[1024];
    DbiGetLastErrorText(detail, sizeof detail);
    std::string s = result_words(r);
    if (*detail)
        s += std::string(" (") + detail + ")";
    return s;
}

/* ---- lines ------------------------------------------------------------- */

RunLog::RunLog(Console &console, const std::string &log_path) : console_(console), path_(log_path)
{
    if (path_.empty())
        return;
    /* Found out now, before any table is touched: a nightly job whose log
     * cannot be written would leave no trace of its runs. */
    if (os::Status st = append_to_file(path_, ""); !st) {
        console_.error("pdxtool: " + os::describe(st, "write the log"));
        ready_ = false;
    }
}

void RunLog::to_log(const std::string &text)
{
    if (path_.empty() || log_failed_)
        return;
    if (os::Status st = append_to_file(path_, log_line(local_time_now(), engine_text_to_utf8(text)));
        !st) {
        log_failed_ = true;
        console_.error("pdxtool: " + os::describe(st, "write the log"));
    }
}

void RunLog::line(const std::string &text)
{
    console_.line(text);
    to_log(text);
}

void RunLog::error(const std::string &text)
{
    console_.error(text);
    to_log(text);
}

/* ---- progress ---------------------------------------------------------- */

namespace {

/* What the progress line shows: tables done of all, the current table and
 * the bytes that the engine has moved for it. */
struct Progress {
    Console *console = nullptr;
    size_t done = 0, count = 0;
    std::string table;
};

void show_progress(const DBIProgressDesc *d, void *data)
{
    Progress *p = static_cast<Progress *>(data);
    uint64_t bytes = uint64_t(d->iBytesHigh) << 32 | d->iBytesLow;
    p->console->progress("[" + std::to_string(p->done) + "/" + std::to_string(p->count) + "] " +
                         p->table + ": " + byte_count(bytes));
}

/* Registers the progress line for a run on a terminal, and removes it. */
class ProgressScope {
public:
    ProgressScope(Console &console, Progress *p) : on_(console.progress_shown())
    {
        p->console = &console;
        if (on_)
            DbiRegisterProgressCallback(show_progress, p);
    }
    ~ProgressScope()
    {
        if (on_)
            DbiRegisterProgressCallback(nullptr, nullptr);
    }

private:
    bool on_;
};

std::string table_file_name(const std::string &table) { return table + ".db"; }

/* The .DB's blocks, read through a shared open; 0 when it does not open. */
uint32_t blocks_in_file(hDBIDb db, const std::string &table)
{
    hDBICur cur = 0;
    if (DbiOpenTable(db, table.c_str(), "PARADOX", nullptr, nullptr, 0, dbiREADONLY,
                     dbiOPENSHARED, xltFIELD, DBI_FALSE16, nullptr, &cur) != DBIERR_NONE)
        return 0;
    CURProps props;
    std::memset(&props, 0, sizeof props);
    DBIResult r = DbiGetCursorProps(cur, &props);
    DbiCloseCursor(&cur);
    return r == DBIERR_NONE ? props.iBlocksInFile : 0;
}

std::string blocks(uint32_t n) { return std::to_string(n) + (n == 1 ? " block" : " blocks"); }

/* Packs one table of the database as "Упаковка" does: opened exclusively,
 * its properties and database taken from the cursor, the cursor closed,
 * then the restructure with the pack flag. */
DBIResult pack_listed_table(hDBIDb database, const std::string &table)
{
    const std::string file_name = table_file_name(table);
    if (file_name.size() > DBIMAXPATHLEN)
        return DBIERR_PATHTOOLONG;
    hDBICur cursor = 0;
    if (DBIResult r = DbiOpenTable(database, table.c_str(), "PARADOX", nullptr, nullptr, 0,
                                   dbiREADWRITE, dbiOPENEXCL, xltFIELD, DBI_FALSE16, nullptr,
                                   &cursor);
        r != DBIERR_NONE)
        return r;
    CURProps props;
    std::memset(&props, 0, sizeof props);
    DBIResult r = DbiGetCursorProps(cursor, &props);
    hDBIObj db = 0;
    if (r == DBIERR_NONE)
        r = DbiGetObjFromObj(cursor, objDATABASE, &db);
    DBIResult closed = DbiCloseCursor(&cursor);
    if (r != DBIERR_NONE)
        return r;
    if (closed != DBIERR_NONE)
        return closed;
    CRTblDesc d;
    std::memset(&d, 0, sizeof d);
    std::memcpy(d.szTblName, file_name.data(), file_name.size());
    std::memcpy(d.szTblType, props.szTableType,
                strnlen(props.szTableType, sizeof props.szTableType - 1));
    d.bPack = DBI_TRUE16;
    return DbiDoRestructure(db, 1, &d, nullptr, nullptr, nullptr, DBI_FALSE16);
}

/* Refusals that the engine makes before it writes anything. */
bool nothing_written(DBIResult r)
{
    return r == DBIERR_LOCKED || r == DBIERR_ENCRYPTED || r == DBIERR_CORRUPT ||
           r == DBIERR_WRITEPROTECTED || r == DBIERR_NEEDSREBUILD ||
           r == DBIERR_INDEXUNSUPPORTED || r == DBIERR_NOSUCHTABLE || r == DBIERR_PATHTOOLONG;
}

/* Packs one table and says how it went in one line. */
bool pack_and_say(hDBIDb db, const std::string &table, const std::string &shown, RunLog &log)
{
    uint32_t before = blocks_in_file(db, table);
    DBIResult r = pack_listed_table(db, table);
    if (r == DBIERR_NONE) {
        uint32_t after = blocks_in_file(db, table);
        log.line(shown + ": packed" +
                 (before && after ? ", " + std::to_string(before) + " -> " + blocks(after) : ""));
        return true;
    }
    std::string text = shown + ": " + engine_failure(r);
    if (nothing_written(r) && before)
        text += "; " + blocks(before) + ", unchanged";
    log.line(text);
    return false;
}

/* The tables of the alias's open database, in list order.  A list that
 * does not open or ends in an error is said and counted as a failure. */
std::vector<std::string> list_tables(hDBIDb db, RunLog &log, AliasRunResult *run)
{
    std::vector<std::string> names;
    hDBICur list = 0;
    if (DBIResult r = DbiOpenTableList(db, DBI_FALSE16, DBI_FALSE16, "*.DB", &list);
        r != DBIERR_NONE) {
        log.line("table list: " + engine_failure(r));
        run->failures++;
        return names;
    }
    for (;;) {
        TBLBaseDesc d;
        std::memset(&d, 0, sizeof d);
        DBIResult r = DbiGetNextRecord(list, dbiNOLOCK, &d, nullptr);
        if (r == DBIERR_EOF)
            break;
        if (r != DBIERR_NONE) {
            log.line("table list: read only in part: " + engine_failure(r));
            run->failures++;
            break;
        }
        names.emplace_back(d.szName, strnlen(d.szName, sizeof d.szName));
    }
    DbiCloseCursor(&list);
    return names;
}

/* Opens the alias, runs each_table over its tables with the progress line
 * following, and closes it. */
template <typename EachTable>
AliasRunResult run_over_alias(const std::string &alias, RunLog &log, EachTable each_table)
{
    AliasRunResult run;
    hDBIDb db = 0;
    DBIResult opened = DbiOpenDatabase(alias.c_str(), nullptr, dbiREADWRITE, dbiOPENSHARED,
                                       nullptr, 0, nullptr, nullptr, &db);
    if (opened != DBIERR_NONE) {
        log.error("pdxtool: alias " + alias + ": " + engine_failure(opened));
        run.alias_failed = true;
        return run;
    }
    std::vector<std::string> tables = list_tables(db, log, &run);
    run.count = tables.size();
    Progress progress;
    progress.count = tables.size();
    {
        ProgressScope scope(log.console(), &progress);
        for (const std::string &table : tables) {
            progress.table = table_file_name(table);
            log.console().progress("[" + std::to_string(progress.done) + "/" +
                                   std::to_string(progress.count) + "] " + progress.table);
            if (each_table(db, table))
                run.done++;
            else
                run.failures++;
            progress.done++;
        }
    }
    DbiCloseDatabase(&db);
    return run;
}

} // namespace

bool alias_opens(const std::string &alias, std::string *why)
{
    hDBIDb db = 0;
    DBIResult r = DbiOpenDatabase(alias.c_str(), nullptr, dbiREADWRITE, dbiOPENSHARED, nullptr,
                                  0, nullptr, nullptr, &db);
    if (r != DBIERR_NONE) {
        *why = engine_failure(r);
        return false;
    }
    DbiCloseDatabase(&db);
    return true;
}

AliasRunResult run_copy(const std::string &alias, const std::string &folder, RunLog &log,
                        std::vector<ManifestTable> *tables)
{
    return run_over_alias(alias, log, [&](hDBIDb db, const std::string &table) {
        const std::string name = table_file_name(table);
        DBIResult r = DbiCopyTable(db, DBI_TRUE16, name.c_str(), nullptr,
                                   os::join(folder, name).c_str());
        std::string result = r == DBIERR_NONE ? "copied" : engine_failure(r);
        if (r != DBIERR_NONE && result.compare(0, 7, "failed:") != 0)
            result = "failed: " + result;
        tables->push_back({name, result});
        log.line(name + ": " + result);
        return r == DBIERR_NONE;
    });
}

AliasRunResult run_pack(const std::string &alias, RunLog &log)
{
    return run_over_alias(alias, log, [&](hDBIDb db, const std::string &table) {
        return pack_and_say(db, table, table_file_name(table), log);
    });
}

AliasRunResult run_pack_files(const std::vector<std::string> &paths, RunLog &log)
{
    AliasRunResult run;
    run.count = paths.size();
    Progress progress;
    progress.count = paths.size();
    ProgressScope scope(log.console(), &progress);
    for (const std::string &path : paths) {
        progress.table = path;
        const std::string file = os::file_part(path);
        const size_t dot = file.rfind('.');
        bool ok = false;
        if (dot == std::string::npos || dot == 0 || !paradox::iequals(file.substr(dot + 1), "DB")) {
            log.line(path + ": failed: not a .DB file name");
        } else {
            /* The standard database, pointed at the table's folder. */
            std::string dir = os::dir_part(path);
            hDBIDb db = 0;
            DBIResult r = DbiOpenDatabase(nullptr, nullptr, dbiREADWRITE, dbiOPENSHARED, nullptr,
                                          0, nullptr, nullptr, &db);
            if (r == DBIERR_NONE)
                r = DbiSetDirectory(db, dir.empty() ? "." : dir.c_str());
            if (r != DBIERR_NONE)
                log.line(path + ": " + engine_failure(r));
            else
                ok = pack_and_say(db, file.substr(0, dot), path, log);
            if (db)
                DbiCloseDatabase(&db);
        }
        if (ok)
            run.done++;
        else
            run.failures++;
        progress.done++;
    }
    return run;
}

} // namespace pdxtool
