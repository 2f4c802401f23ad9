#include "pdxtool/alias_run.h"

#include <cstring>
#include <functional>
#include <map>

#include "maintenance/copy_command.h"
#include "maintenance/pack_command.h"
#include "maintenance/table_batch.h"
#include "os/file.h"
#include "paradox/family.h"

namespace pdxtool {

/* ---- words ------------------------------------------------------------- */

const char *result_word(DBIResult r)
{
    switch (r) {
    case DBIERR_NONE: return "ok";
    case DBIERR_LOCKED: return "busy";
    case DBIERR_CORRUPT: return "damaged";
    case DBIERR_ENCRYPTED:
    case DBIERR_WRITEPROTECTED:
    case DBIERR_NEEDSREBUILD:
    case DBIERR_INDEXUNSUPPORTED:
    case DBIERR_NOTSUPPORTED: return "refused";
    default: return "failed";
    }
}

const char *reason_words(DBIResult r)
{
    switch (r) {
    case DBIERR_NONE: return "";
    case DBIERR_LOCKED: return "in use by another program";
    case DBIERR_ENCRYPTED: return "password protected";
    case DBIERR_CORRUPT: return "the table is damaged";
    case DBIERR_WRITEPROTECTED: return "write protected";
    case DBIERR_NEEDSREBUILD: return "marked for rebuild";
    case DBIERR_INDEXUNSUPPORTED: return "an index of it is not supported";
    case DBIERR_NOTSUPPORTED: return "not supported";
    case DBIERR_TABLECHANGED: return "the table kept changing while it was copied";
    case DBIERR_DISKFULL: return "not enough disk space";
    case DBIERR_NOSUCHTABLE: return "no such table";
    case DBIERR_NOACCESS: return "access denied";
    case DBIERR_PATHTOOLONG: return "path too long";
    case DBIERR_NAMECLASH:
        return "the backup folder does not tell apart names that differ only in case";
    case DBIERR_UNKNOWNDB: return "no such alias";
    case DBIERR_WRONGDBTYPE: return "not a STANDARD alias";
    case DBIERR_DIRNOTFOUND: return "its folder does not exist";
    case DBIERR_IO: return "read or write error";
    default: return "the engine failed";
    }
}

std::string engine_failure(DBIResult r)
{
    char detail[1024];
    DbiGetLastErrorText(detail, sizeof detail);
    return *detail ? std::string(detail) : std::string(reason_words(r));
}

std::string table_line(const std::string &word, const std::string &table,
                       const std::string &detail)
{
    return word + ": " + table + (detail.empty() ? "" : ": " + detail);
}

bool is_failure_word(const std::string &word)
{
    return word != "ok" && word != "warning" && word != "copied" && word != "packed" &&
           word != "restored" && word != "skipped" && word != "repaired" && word != "sound";
}

void Tally::add(const std::string &word)
{
    tables_++;
    failures_ += is_failure_word(word);
    for (auto &c : counts_)
        if (c.first == word) {
            c.second++;
            return;
        }
    counts_.emplace_back(word, 1);
}

size_t Tally::of(const std::string &word) const
{
    for (const auto &c : counts_)
        if (c.first == word)
            return c.second;
    return 0;
}

std::string Tally::text(const std::vector<std::string> &order) const
{
    std::string s = std::to_string(tables_) + (tables_ == 1 ? " table" : " tables");
    const char *sep = ": ";
    for (const std::string &w : order)
        if (size_t n = of(w)) {
            s += sep + std::to_string(n) + " " + (w == "warning" ? "with warnings" : w);
            sep = ", ";
        }
    return s;
}

/* ---- lines ------------------------------------------------------------- */

namespace {

std::string g_command_line;

} // namespace

void set_command_line(int argc, char **argv)
{
    g_command_line.clear();
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a.empty() || a.find_first_of(" \t\"") != std::string::npos)
            a = "\"" + a + "\"";
        g_command_line += (i > 1 ? " " : "") + a;
    }
}

RunLog::RunLog(Console &console, const std::string &log_path, bool quiet)
    : console_(console), quiet_(quiet)
{
    if (quiet)
        console_.no_progress();
    if (log_path.empty())
        return;
    /* Found out now, before any table is touched: a nightly job whose log
     * cannot be written would leave no trace of its runs.  So the open is
     * tried with a real line, the one that says which run this is. */
    os::Status st = file_.open(log_path);
    if (st)
        st = file_.append(local_time_now(), std::string("pdxtool ") + program_version() + ": " +
                                                g_command_line);
    if (!st) {
        console_.error("pdxtool: " + os::describe(st, "write the log"));
        ready_ = false;
    }
}

void RunLog::to_log(const std::string &text)
{
    if (!file_.is_open() || log_failed_)
        return;
    if (os::Status st = file_.append(local_time_now(), text); !st) {
        log_failed_ = true;
        console_.error("pdxtool: " + os::describe(st, "write the log") +
                       "; the run goes on without it");
    }
}

void RunLog::line(const std::string &text)
{
    to_log(text);
    if (!quiet_)
        console_.line(text);
}

void RunLog::failure(const std::string &text)
{
    to_log(text);
    console_.line(text);
}

void RunLog::table(const std::string &word, const std::string &name, const std::string &detail)
{
    tally_.add(word);
    if (is_failure_word(word))
        failure(table_line(word, name, detail));
    else
        line(table_line(word, name, detail));
}

void RunLog::error(const std::string &text)
{
    to_log(text);
    console_.error(text);
}

int RunLog::status(int run_status) const
{
    return log_failed_ && run_status < 1 ? 1 : run_status;
}

int RunLog::finish(const std::string &summary, bool failed)
{
    if (failed)
        failure(summary);
    else
        line(summary);
    return status(failed ? 1 : 0);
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
    if (p->table.empty())   /* the database being opened: no table yet */
        return;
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

/* Refusals that the engine makes before it writes anything. */
bool nothing_written(DBIResult r)
{
    return r == DBIERR_LOCKED || r == DBIERR_ENCRYPTED || r == DBIERR_CORRUPT ||
           r == DBIERR_WRITEPROTECTED || r == DBIERR_NEEDSREBUILD ||
           r == DBIERR_INDEXUNSUPPORTED || r == DBIERR_NOSUCHTABLE || r == DBIERR_PATHTOOLONG;
}

/* The size of the table's blob file in folder, or -1 when it has none
 * (or the folder is not known). */
int64_t blob_file_size(const std::string &folder, const std::string &table)
{
    std::vector<std::string> names;
    if (folder.empty() || !os::list_family_names(folder, table, &names))
        return -1;
    for (const paradox::FamilyMember &m : paradox::family_members(names, table)) {
        uint64_t size = 0;
        os::File f;
        if (m.kind == paradox::MemberKind::mb &&
            f.open(os::join(folder, m.file_name), os::Mode::read, os::Share::share_all) &&
            f.size(&size))
            return int64_t(size);
    }
    return -1;
}

/* Packs one table as "Упаковка" does (PackListedTable) and says how it
 * went in one line: "packed: T.db: 34 -> 21 blocks; .MB 1236992 -> 434176
 * bytes" (what the .DB and the blob file gave back), or why not. */
TableOutcome pack_and_say(hDBIDb db, const std::string &folder, const std::string &table,
                          const std::string &shown, RunLog &log)
{
    uint32_t before = blocks_in_file(db, table);
    int64_t mb_before = blob_file_size(folder, table);
    TableOutcome outcome = PackListedTable(db, table);
    DBIResult r = outcome.result;
    if (r == DBIERR_NONE) {
        uint32_t after = blocks_in_file(db, table);
        int64_t mb_after = blob_file_size(folder, table);
        std::string detail = before && after ? std::to_string(before) + " -> " + blocks(after) : "";
        if (mb_before >= 0 && mb_after >= 0)
            detail += (detail.empty() ? "" : "; ") +
                      (mb_after < mb_before ? ".MB " + std::to_string(mb_before) + " -> " +
                                                  std::to_string(mb_after) + " bytes"
                                            : ".MB " + std::to_string(mb_before) +
                                                  " bytes, unchanged");
        log.table("packed", shown, detail);
        return outcome;
    }
    std::string detail = engine_failure(r);
    if (nothing_written(r) && before)
        detail += "; not packed, " + blocks(before) + " as before";
    log.table(result_word(r), shown, detail);
    return outcome;
}

/* The status prefix of a table: what follows it is the table's file name.
 * The completion status (with the dialog's failure count) is not shown:
 * the summary line says it. */
const char kTablePrefix[] = "table ";
const BatchTexts kConsoleTexts = {kTablePrefix, "", ""};

/* The console as the view of a batch: the status of each table and the
 * steps feed the progress line.  The failure report is the dialog's
 * message box; here every table has had its own line already. */
class ConsoleView : public BatchView {
public:
    explicit ConsoleView(Progress *p) : p_(p) {}
    void ShowStatus(const std::string &text) override
    {
        const size_t n = sizeof kTablePrefix - 1;
        if (text.compare(0, n, kTablePrefix) != 0)
            return;
        p_->table = text.substr(n);
        p_->console->progress("[" + std::to_string(p_->done) + "/" + std::to_string(p_->count) +
                              "] " + p_->table);
    }
    void SetProgressPosition(size_t position) override { p_->done = position; }
    void SetProgressRange(size_t count) override { p_->count = count; }
    void StepProgress() override { p_->done++; }
    void ShowFailureReport(const std::string &) override {}

private:
    Progress *p_;
};

/* Runs the batch of the dialog's commands over the alias with the action
 * (and the command's hooks), the progress line following.  Each table has
 * said its line, during the run or in say_tables once the batch is over;
 * what the batch itself met (the database, the table list) is said here. */
AliasRunResult run_over_alias(const std::string &alias, RunLog &log, const TableAction &action,
                              const BatchHooks &hooks = {},
                              const std::function<void(const BatchOutcome &)> &say_tables = {})
{
    AliasRunResult run;
    Progress progress;
    BatchOutcome outcome;
    {
        ProgressScope scope(log.console(), &progress);
        ConsoleView view(&progress);
        outcome = RunTableBatch(alias, kConsoleTexts, action, view, hooks);
    }
    if (say_tables)
        say_tables(outcome);
    run.count = outcome.tables.size();
    for (const TableResult &t : outcome.tables)
        run.done += t.result == DBIERR_NONE;
    for (const BatchFailure &f : outcome.failures) {
        switch (f.kind) {
        case BatchFailure::Kind::noAlias:
        case BatchFailure::Kind::database:
            /* The open was the batch's last engine call: its text is the
             * engine's last. */
            log.error("pdxtool: " + alias_failure(alias, f.result));
            run.alias_failed = true;
            break;
        case BatchFailure::Kind::tableList:
            log.failure(std::string("failed: the table list of ") + alias + ": " +
                        reason_words(f.result));
            run.failures++;
            run.list_failures++;
            break;
        case BatchFailure::Kind::listCutShort:
            log.failure(std::string("failed: the table list of ") + alias + ": read only in part: " +
                        reason_words(f.result));
            run.failures++;
            run.list_failures++;
            break;
        case BatchFailure::Kind::table:
        case BatchFailure::Kind::damagedCopy:
            run.failures++;
            break;
        }
    }
    return run;
}

} // namespace

std::string alias_folder(const std::string &alias)
{
    std::string folder;
    hDBICur list = 0;
    if (DbiOpenDatabaseList(&list) != DBIERR_NONE)
        return folder;
    DBDesc d;
    while (DbiGetNextRecord(list, dbiNOLOCK, &d, nullptr) == DBIERR_NONE)
        if (folder.empty() && os::iequals_ascii(d.szName, alias))
            folder = d.szPath;
    DbiCloseCursor(&list);
    return folder;
}

std::string alias_failure(const std::string &alias, DBIResult r)
{
    /* The engine's words on an alias name it ("no alias SALES in ..."). */
    char detail[1024];
    DbiGetLastErrorText(detail, sizeof detail);
    return *detail ? std::string(detail) : "alias " + alias + ": " + reason_words(r);
}

bool alias_opens(const std::string &alias, std::string *why)
{
    hDBIDb db = 0;
    DBIResult r = DbiOpenDatabase(alias.c_str(), nullptr, dbiREADWRITE, dbiOPENSHARED, nullptr,
                                  0, nullptr, nullptr, &db);
    if (r != DBIERR_NONE) {
        *why = alias_failure(alias, r);
        return false;
    }
    DbiCloseDatabase(&db);
    return true;
}

/* The copies of a database are put in place together when its copy group
 * ends, after the last table: only then is a table known to be copied.  So
 * the lines of the tables are said when the batch is over, in list order,
 * each with the table's final result: "copied" for a copy in place, the
 * engine's words for a copy that failed, whether at once or when the group
 * ended. */
AliasRunResult run_copy(const std::string &alias, const std::string &folder, RunLog &log,
                        std::vector<ManifestTable> *tables)
{
    CopyRun copy(folder);
    const TableAction copy_action = copy.Action();
    /* The engine's words on a copy that failed at once, taken right after
     * the call, while they are the engine's last. */
    std::map<std::string, std::string> at_once;
    auto action = [&](hDBIDb db, const std::string &table) {
        TableOutcome outcome = copy_action(db, table);
        if (outcome.result != DBIERR_NONE)
            at_once[table] = engine_failure(outcome.result);
        return outcome;
    };
    auto say_tables = [&](const BatchOutcome &outcome) {
        for (const TableResult &t : outcome.tables) {
            ManifestTable m;
            m.file_name = TableFileName(t.tableName);
            std::string word = "copied", detail;
            if (t.damaged) {
                /* In place, and kept: its checks found damage (or could
                 * not be made), which the engine's words say. */
                m.damaged = true;
                m.damage = copy.DamageText(t.tableName);
                if (m.damage.empty())
                    m.damage = reason_words(t.result);
                m.result = "copied";
                if (t.result == DBIERR_CORRUPT) {
                    word = "damaged";
                    detail = "copied, but the copy's checks found damage: " + m.damage;
                } else {
                    word = "failed";
                    detail = "copied, but the copy could not be checked: " + m.damage;
                }
            } else if (t.result != DBIERR_NONE) {
                auto it = at_once.find(t.tableName);
                if (it != at_once.end()) {
                    detail = it->second;
                } else {
                    /* The engine's words on why that copy could not be
                     * put in place. */
                    detail = copy.LateText(t.tableName);
                    if (detail.empty())
                        detail = reason_words(t.result);
                }
                word = result_word(t.result);
                /* The manifest's "failed: WHY", WHY with its word
                 * ("failed: busy: ..."). */
                m.result = "failed: " + (word == "failed" ? detail : word + ": " + detail);
            } else {
                m.result = "copied";
            }
            for (const CopiedMember &c : copy.Members(t.tableName))
                m.members.push_back({c.fileName, c.size, c.digest});
            tables->push_back(std::move(m));
            log.table(word, TableFileName(t.tableName), detail);
        }
    };
    return run_over_alias(alias, log, action, copy.Hooks(), say_tables);
}

AliasRunResult run_pack(const std::string &alias, RunLog &log)
{
    const std::string folder = alias_folder(alias);
    return run_over_alias(alias, log, [&](hDBIDb db, const std::string &table) {
        return pack_and_say(db, folder, table, TableFileName(table), log);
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
        if (dot == std::string::npos || dot == 0 || !os::iequals_ascii(file.substr(dot + 1), "DB")) {
            log.table("refused", path, "not a .DB file name");
        } else {
            /* The standard database, pointed at the table's folder. */
            std::string dir = os::dir_part(path);
            hDBIDb db = 0;
            DBIResult r = DbiOpenDatabase(nullptr, nullptr, dbiREADWRITE, dbiOPENSHARED, nullptr,
                                          0, nullptr, nullptr, &db);
            if (r == DBIERR_NONE)
                r = DbiSetDirectory(db, dir.empty() ? "." : dir.c_str());
            if (r != DBIERR_NONE)
                log.table(result_word(r), path, engine_failure(r));
            else
                ok = pack_and_say(db, dir.empty() ? "." : dir, file.substr(0, dot), path, log)
                         .result == DBIERR_NONE;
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
