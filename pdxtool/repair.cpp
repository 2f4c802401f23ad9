/*
 * pdxtool repair: damaged tables repaired in place through the engine
 * (DbiRepairTable), every record that can be saved given back and every
 * loss named.  Each table's line starts with its result ("repaired: T.db",
 * "sound: T.db", "cannot repair: T.db: why", also for a table that is busy,
 * encrypted or write protected, or a failure that left it as it was), then
 * a line for each thing found and done, each starting with its own word:
 *
 *   repaired: ORDERS.db
 *   found: ORDERS.db: block 5: the chain comes back to block 3 ...
 *   saved: ORDERS.db: 1198 records
 *   lost: ORDERS.db: block 7: the offset word is no record count, ...
 *   blanked: ORDERS.db: the record with key 1234 (block 9): field Note made blank, ...
 *   moved: ORDERS.db: 2 records to D/ORDERS_keyviol.db (keys equal to one kept ...)
 *   uncertain: ORDERS.db: blocks 12..14 placed after block 9 by block number ...
 *   fixed: ORDERS.db: the chain is made anew ...
 *   rebuilt: ORDERS.db: ORDERS.PX
 *   still to rebuild: ORDERS.db: ORDERS.XG0 and ORDERS.YG0: why; ...
 *   kept: ORDERS.db: the original files are in D/pdxkeep-kept/... before-repair ORDERS
 *
 * then a summary line ("4 tables: 1 repaired, 3 sound").  Exit status: 0
 * when every table ended sound and nothing was lost (no record, no blob
 * value) and no index is left to rebuild; 1 otherwise; 2 for a usage
 * error, an alias that does not open or a log that cannot be opened.
 */
#include <cstring>

#include "engine/dbi.h"
#include "os/file.h"
#include "pdxtool/alias_run.h"
#include "pdxtool/commands.h"
#include "pdxtool/help.h"
#include "pdxtool/options.h"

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
        log.table("cannot repair", shown, without_prefix(detail + 15, db_path));
    else if (r != DBIERR_NONE)
        log.table("cannot repair", shown,
                  std::string(result_word(r)) + ": " +
                      without_prefix(*detail ? detail : reason_words(r), db_path));
    else
        log.table(state == dbiREPAIRSOUND ? "sound" : "repaired", shown);
    /* A loss is said even when quiet. */
    auto say = [&](const char *word, const std::string &text, bool loss = false) {
        if (loss)
            log.failure(table_line(word, shown, text));
        else
            log.line(table_line(word, shown, text));
    };
    for (size_t i = 0; i < items.items.size(); i++) {
        const REPAIRItemDesc &d = items.items[i];
        const std::string t = without_prefix(items.texts[i], db_path);
        switch (d.eItem) {
        case dbiREPAIRFOUND: say("found", t); break;
        case dbiREPAIRFIXED: say("fixed", t); break;
        case dbiREPAIRSAVED: say("saved", records(d.iCount)); break;
        case dbiREPAIRLOST:
            whole = false;
            say("lost", t, true);
            break;
        case dbiREPAIRBLANKED:
            whole = false;
            say("blanked", t, true);
            break;
        case dbiREPAIRMOVED:
            say("moved", records(d.iCount) + " to " + t +
                             " (their keys equal one kept before them, or are out of order)");
            break;
        case dbiREPAIRUNCERTAIN: say("uncertain", t); break;
        case dbiREPAIRINDEX: say("rebuilt", t); break;
        case dbiREPAIRINDEXLEFT:
            whole = false;
            say("still to rebuild",
                t + "; it is taken out of the table, its old file is in the kept folder", true);
            break;
        case dbiREPAIRKEPT:
            say("kept", (dry_run ? "the original files would go into "
                                 : "the original files are in ") + t);
            break;
        default: say("note", t); break;
        }
    }
    if (dry_run && r == DBIERR_NONE && state != dbiREPAIRSOUND)
        say("dry run", "nothing was changed");
    return whole;
}

struct RepairCommand {
    std::vector<std::string> tables;
    std::string alias, log;
    bool dry_run = false, quiet = false;
};

std::string parse(const Args &args, RepairCommand *c)
{
    Scanned s;
    if (std::string e = scan(args, {"--alias", "--log"}, {"--dry-run", "--quiet"}, &s); !e.empty())
        return e;
    c->tables = s.positional;
    if (const std::string *v = option(s, "--alias"))
        c->alias = *v;
    if (const std::string *v = option(s, "--log"))
        c->log = *v;
    c->dry_run = option(s, "--dry-run") != nullptr;
    c->quiet = option(s, "--quiet") != nullptr;
    if (option(s, "--alias") && c->alias.empty())
        return "--alias needs a value";
    if (c->alias.empty() == c->tables.empty())
        return c->alias.empty() ? "no table given" : "--alias takes no table names";
    for (const std::string &t : c->tables)
        if (t.empty())
            return "a table file name must not be empty";
    return "";
}

} // namespace

int run_repair(const Args &args)
{
    RepairCommand cmd;
    if (std::string e = parse(args, &cmd); !e.empty())
        return usage_error("repair", e);
    RunLog log(console(), cmd.log, cmd.quiet);
    if (!log.ready())
        return exit_usage;
    DbiInitFn(DBIINTFVER, nullptr);
    bool all = true;
    std::string prefix;
    if (!cmd.alias.empty()) {
        prefix = cmd.alias + ": ";
        hDBIDb db = 0;
        DBIResult r = DbiOpenDatabase(cmd.alias.c_str(), nullptr, dbiREADWRITE, dbiOPENSHARED,
                                      nullptr, 0, nullptr, nullptr, &db);
        if (r != DBIERR_NONE) {
            log.error("pdxtool repair: " + alias_failure(cmd.alias, r));
            DbiExit();
            return log.status(exit_usage);
        }
        const std::string folder = alias_folder(cmd.alias);
        hDBICur list = 0;
        r = DbiOpenTableList(db, DBI_FALSE16, DBI_FALSE16, "*.DB", &list);
        std::vector<TBLBaseDesc> tables;
        if (r == DBIERR_NONE) {
            TBLBaseDesc d;
            std::memset(&d, 0, sizeof d);
            while ((r = DbiGetNextRecord(list, dbiNOLOCK, &d, nullptr)) == DBIERR_NONE)
                tables.push_back(d);
            DbiCloseCursor(&list);
        }
        if (r != DBIERR_EOF) {
            log.failure(table_line("failed", "table list",
                                   "read only in part: " + engine_failure(r)));
            all = false;
        } else if (tables.empty()) {
            log.failure(table_line("failed", cmd.alias, "no tables"));
            all = false;
        }
        for (const TBLBaseDesc &t : tables) {
            /* Shown as the pack shows it: the table file name "T.db". */
            const std::string shown = std::string(t.szName) + ".db";
            const std::string file = std::string(t.szName) + "." + t.szExt;
            all = repair_and_say(db, t.szName, shown, os::join(folder, file), cmd.dry_run, log) &&
                  all;
        }
        DbiCloseDatabase(&db);
    } else {
        for (const std::string &path : cmd.tables) {
            const std::string file = os::file_part(path);
            const size_t dot = file.rfind('.');
            if (dot == std::string::npos || dot == 0 ||
                !os::iequals_ascii(file.substr(dot + 1), "DB")) {
                log.table("cannot repair", path, "not a .DB file name");
                all = false;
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
                log.table("cannot repair", path, engine_failure(r));
                all = false;
            } else {
                all = repair_and_say(db, file.substr(0, dot), path,
                                     os::join(dir.empty() ? "." : dir, file), cmd.dry_run, log) &&
                      all;
            }
            if (db)
                DbiCloseDatabase(&db);
        }
    }
    DbiExit();
    return log.finish(prefix + log.tally().text({"repaired", "sound", "cannot repair"}), !all);
}

} // namespace pdxtool
