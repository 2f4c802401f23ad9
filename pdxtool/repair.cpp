/*
 * pdxtool repair: damaged tables repaired in place through the engine
 * (DbiRepairTable), every record that can be saved given back and every
 * loss named.  One line a table ("T.db: repaired", "T.db: sound",
 * "T.db: cannot repair: why", also for a table that is busy, encrypted or
 * write protected, or a failure that left it as it was), then a line for
 * each thing found and done:
 *
 *   ORDERS.db: repaired
 *   ORDERS.db: found: ORDERS.DB: block 5: the chain comes back to block 3 ...
 *   ORDERS.db: saved: 1198 records
 *   ORDERS.db: lost: block 7: the offset word is no record count, ...
 *   ORDERS.db: blanked: the record with key 1234 (block 9): field Note made blank, ...
 *   ORDERS.db: moved: 2 records to D/ORDERS_keyviol.db (keys equal to one kept ...)
 *   ORDERS.db: uncertain: blocks 12..14 placed after block 9 by block number ...
 *   ORDERS.db: fixed: the chain is made anew ...
 *   ORDERS.db: rebuilt: ORDERS.PX
 *   ORDERS.db: still to rebuild: ORDERS.XG0 and ORDERS.YG0: why; ...
 *   ORDERS.db: kept: the original files are in D/pdxkeep-kept/... before-repair ORDERS
 *
 * Exit status: 0 when every table ended sound and nothing was lost (no
 * record, no blob value) and no index is left to rebuild; 1 otherwise;
 * 2 for a usage error, an alias that does not open or a log that cannot
 * be opened.
 */
#include <cstring>

#include "engine/dbi.h"
#include "os/file.h"
#include "pdxtool/alias_run.h"
#include "pdxtool/commands.h"

namespace pdxtool {

namespace {

struct Items {
    std::vector<REPAIRItemDesc> items;
    std::vector<std::string> texts;
};

void collect(const REPAIRItemDesc *d, void *data)
{
    Items *it = static_cast<Items *>(data);
    it->items.push_back(*d);
    it->texts.push_back(d->pszText ? d->pszText : "");
}

std::string records(uint32_t n) { return std::to_string(n) + (n == 1 ? " record" : " records"); }

/* The engine's words on a member of the table often start with its path,
 * which the line names already. */
std::string without_prefix(const std::string &text, const std::string &path)
{
    /* The engine names the .DB as "T.DB" whatever the spelling given. */
    for (const std::string &p : {path + ": ", os::file_part(path) + ": "})
        if (text.size() >= p.size() && os::iequals_ascii(text.substr(0, p.size()), p))
            return text.substr(p.size());
    return text;
}

/* Repairs one table of the open database and says how it went.  Whether
 * it ended sound with nothing lost. */
bool repair_and_say(hDBIDb db, const std::string &table, const std::string &shown,
                    const std::string &db_path, bool dry_run, RunLog &log)
{
    Items items;
    DBIRepairState state = dbiREPAIRSOUND;
    DBIResult r = DbiRepairTable(db, table.c_str(), dry_run ? DBI_TRUE16 : DBI_FALSE16, &state,
                                 collect, &items);
    char detail[2048];
    DbiGetLastErrorText(detail, sizeof detail);
    bool whole = r == DBIERR_NONE;
    if (r == DBIERR_CORRUPT && std::strncmp(detail, "cannot repair: ", 15) == 0)
        log.line(shown + ": cannot repair: " + without_prefix(detail + 15, db_path));
    else if (r != DBIERR_NONE)
        log.line(shown + ": cannot repair: " + engine_failure(r));
    else
        log.line(shown + (state == dbiREPAIRSOUND ? ": sound" : ": repaired"));
    for (size_t i = 0; i < items.items.size(); i++) {
        const REPAIRItemDesc &d = items.items[i];
        const std::string t = without_prefix(items.texts[i], db_path);
        switch (d.eItem) {
        case dbiREPAIRFOUND: log.line(shown + ": found: " + t); break;
        case dbiREPAIRFIXED: log.line(shown + ": fixed: " + t); break;
        case dbiREPAIRSAVED: log.line(shown + ": saved: " + records(d.iCount)); break;
        case dbiREPAIRLOST:
            whole = false;
            log.line(shown + ": lost: " + t);
            break;
        case dbiREPAIRBLANKED:
            whole = false;
            log.line(shown + ": blanked: " + t);
            break;
        case dbiREPAIRMOVED:
            log.line(shown + ": moved: " + records(d.iCount) + " to " + t +
                     " (their keys equal one kept before them, or are out of order)");
            break;
        case dbiREPAIRUNCERTAIN: log.line(shown + ": uncertain: " + t); break;
        case dbiREPAIRINDEX: log.line(shown + ": rebuilt: " + t); break;
        case dbiREPAIRINDEXLEFT:
            whole = false;
            log.line(shown + ": still to rebuild: " + t +
                     "; it is taken out of the table, its old file is in the kept folder");
            break;
        case dbiREPAIRKEPT:
            log.line(shown + (dry_run ? ": kept: the original files would go into "
                                      : ": kept: the original files are in ") + t);
            break;
        default: log.line(shown + ": " + t); break;
        }
    }
    if (dry_run && r == DBIERR_NONE && state != dbiREPAIRSOUND)
        log.line(shown + ": dry run: nothing was changed");
    return whole;
}

struct Command {
    std::vector<std::string> tables;
    std::string alias, log;
    bool dry_run = false;
};

std::string parse(const Args &args, Command *c)
{
    for (size_t i = 0; i < args.size(); i++) {
        const std::string &a = args[i];
        if (a == "--dry-run") {
            c->dry_run = true;
        } else if (a == "--alias" || a == "--log") {
            if (i + 1 >= args.size())
                return a + " needs a value";
            (a == "--alias" ? c->alias : c->log) = args[++i];
        } else if (a.starts_with("--")) {
            return "unknown option " + a;
        } else {
            c->tables.push_back(a);
        }
    }
    if (c->alias.empty() == c->tables.empty())
        return c->alias.empty() ? "no table given" : "--alias takes no table names";
    return "";
}

} // namespace

int run_repair(const Args &args)
{
    Command cmd;
    if (std::string e = parse(args, &cmd); !e.empty()) {
        Console console;
        console.error("pdxtool repair: " + e +
                      "\nusage: pdxtool repair TABLE.db... [--dry-run] [--log FILE]\n"
                      "       pdxtool repair --alias ALIAS [--dry-run] [--log FILE]");
        return exit_usage;
    }
    Console console;
    RunLog log(console, cmd.log);
    if (!log.ready())
        return exit_usage;
    DbiInitFn(DBIINTFVER, nullptr);
    int status = exit_ok;
    if (!cmd.alias.empty()) {
        hDBIDb db = 0;
        DBIResult r = DbiOpenDatabase(cmd.alias.c_str(), nullptr, dbiREADWRITE, dbiOPENSHARED,
                                      nullptr, 0, nullptr, nullptr, &db);
        const std::string folder = alias_folder(cmd.alias);
        hDBICur list = 0;
        if (r == DBIERR_NONE)
            r = DbiOpenTableList(db, DBI_FALSE16, DBI_FALSE16, "*.DB", &list);
        if (r != DBIERR_NONE) {
            log.error("pdxtool repair: alias " + cmd.alias + ": " + engine_failure(r));
            status = exit_usage;
        } else {
            std::vector<TBLBaseDesc> tables;
            TBLBaseDesc d;
            std::memset(&d, 0, sizeof d);
            while ((r = DbiGetNextRecord(list, dbiNOLOCK, &d, nullptr)) == DBIERR_NONE)
                tables.push_back(d);
            DbiCloseCursor(&list);
            if (r != DBIERR_EOF) {
                log.line("table list: read only in part: " + std::string(result_words(r)));
                status = exit_failed;
            }
            if (tables.empty() && r == DBIERR_EOF) {
                log.line(cmd.alias + ": no tables");
                status = exit_failed;
            }
            for (const TBLBaseDesc &t : tables) {
                /* Shown as the pack shows it: the table file name "T.db". */
                const std::string shown = std::string(t.szName) + ".db";
                const std::string file = std::string(t.szName) + "." + t.szExt;
                if (!repair_and_say(db, t.szName, shown, os::join(folder, file), cmd.dry_run, log))
                    status = exit_failed;
            }
        }
        if (db)
            DbiCloseDatabase(&db);
    } else {
        for (const std::string &path : cmd.tables) {
            const std::string file = os::file_part(path);
            const size_t dot = file.rfind('.');
            if (dot == std::string::npos || dot == 0 ||
                !os::iequals_ascii(file.substr(dot + 1), "DB")) {
                log.line(path + ": failed: not a .DB file name");
                status = exit_failed;
                continue;
            }
            /* The standard database, pointed at the table's folder. */
            const std::string dir = os::dir_part(path);
            hDBIDb db = 0;
            DBIResult r = DbiOpenDatabase(nullptr, nullptr, dbiREADWRITE, dbiOPENSHARED, nullptr,
                                          0, nullptr, nullptr, &db);
            if (r == DBIERR_NONE)
                r = DbiSetDirectory(db, dir.empty() ? "." : dir.c_str());
            if (r != DBIERR_NONE) {
                log.line(path + ": " + engine_failure(r));
                status = exit_failed;
            } else if (!repair_and_say(db, file.substr(0, dot), path,
                                       os::join(dir.empty() ? "." : dir, file), cmd.dry_run, log)) {
                status = exit_failed;
            }
            if (db)
                DbiCloseDatabase(&db);
        }
    }
    DbiExit();
    return log.status(status);
}

} // namespace pdxtool
