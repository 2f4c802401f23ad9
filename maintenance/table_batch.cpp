/*
 * table_batch.cpp - the batch frame over the tables of one alias.
 *
 * A run that did not do all its work says so: each table action's result
 * comes back here, and the completion text is followed by the number of
 * failures, which the failure report then lists with their reasons.
 */
#include "maintenance/table_batch.h"

#include <cstring>
#include <new>

#include "maintenance/failure_reason.h"

namespace {

/* " Ошибок: " */
const char kFailureCountText[] = " \xCE\xF8\xE8\xE1\xEE\xEA: ";
/* "Не удалось открыть базу данных" */
const char kOpenFailedText[] =
    "\xCD\xE5 \xF3\xE4\xE0\xEB\xEE\xF1\xFC \xEE\xF2\xEA\xF0\xFB\xF2\xFC \xE1\xE0\xE7\xF3 \xE4\xE0\xED\xED\xFB\xF5";
/* "псевдоним не выбран" */
const char kNoAliasReason[] = "\xEF\xF1\xE5\xE2\xE4\xEE\xED\xE8\xEC \xED\xE5 \xE2\xFB\xE1\xF0\xE0\xED";
/* "список таблиц" */
const char kTableListItem[] = "\xF1\xEF\xE8\xF1\xEE\xEA \xF2\xE0\xE1\xEB\xE8\xF6";
/* "копия сделана, но таблица повреждена: " */
const char kDamagedCopyText[] =
    "\xEA\xEE\xEF\xE8\xFF \xF1\xE4\xE5\xEB\xE0\xED\xE0, \xED\xEE \xF2\xE0\xE1\xEB\xE8\xF6\xE0 "
    "\xEF\xEE\xE2\xF0\xE5\xE6\xE4\xE5\xED\xE0: ";
/* "копия сделана, но не проверена: " */
const char kUncheckedCopyText[] =
    "\xEA\xEE\xEF\xE8\xFF \xF1\xE4\xE5\xEB\xE0\xED\xE0, \xED\xEE \xED\xE5 "
    "\xEF\xF0\xEE\xE2\xE5\xF0\xE5\xED\xE0: ";
/* "список прочитан не полностью" */
const char kListCutShortReason[] =
    "\xF1\xEF\xE8\xF1\xEE\xEA \xEF\xF0\xEE\xF7\xE8\xF2\xE0\xED \xED\xE5 \xEF\xEE\xEB\xED\xEE\xF1\xF2\xFC\xFE";

/* ". Восстановите таблицу командой pdxtool repair.": the advice a table
 * found damaged gets after its reason; the repair is a command of its own,
 * run on purpose, never from the dialog. */
const char kRepairAdvice[] = ". \xC2\xEE\xF1\xF1\xF2\xE0\xED\xEE\xE2\xE8\xF2\xE5 \xF2\xE0\xE1\xEB\xE8\xF6\xF3 \xEA\xEE\xEC\xE0\xED\xE4\xEE\xE9 pdxtool repair.";

const char kWildcard[] = "*.DB";

/* The reason of a table's failure, with the advice where it is damage. */
std::string TableReason(DBIResult result)
{
    std::string reason = FailureReason(result);
    if (result == DBIERR_CORRUPT)
        reason += kRepairAdvice;
    return reason;
}

/* The report's line for one failure. */
std::string FailureLine(const BatchFailure &failure)
{
    switch (failure.kind) {
    case BatchFailure::Kind::noAlias:
        return std::string(kOpenFailedText) + " \"\": " + kNoAliasReason;
    case BatchFailure::Kind::database:
        return std::string(kOpenFailedText) + " \"" + failure.item + "\": " +
               FailureReason(failure.result);
    case BatchFailure::Kind::tableList:
        return std::string(kTableListItem) + ": " + FailureReason(failure.result);
    case BatchFailure::Kind::listCutShort:
        return std::string(kTableListItem) + ": " + kListCutShortReason + " (" +
               FailureReason(failure.result) + ")";
    case BatchFailure::Kind::table:
        return failure.item + ": " + TableReason(failure.result);
    case BatchFailure::Kind::damagedCopy:
        return failure.item + ": " +
               (failure.result == DBIERR_CORRUPT ? kDamagedCopyText : kUncheckedCopyText) +
               TableReason(failure.result);
    }
    return FailureReason(failure.result);
}

/* Both passes walk a list of the same folder; a list that fails in both
 * is one failure, not two. */
void AddFailure(BatchOutcome &outcome, const BatchFailure &failure)
{
    for (const BatchFailure &seen : outcome.failures)
        if (seen.kind == failure.kind && seen.item == failure.item &&
            seen.result == failure.result)
            return;
    outcome.failures.push_back(failure);
}

/* A list read that ended: at the list's end, or in an error, which means
 * that the entries after that point were never reached. */
void NoteListEnd(BatchOutcome &outcome, DBIResult read)
{
    if (read != DBIERR_EOF)
        AddFailure(outcome, {BatchFailure::Kind::listCutShort, "", read});
}

size_t CountTables(hDBIDb database, hDBICur *cursor, BatchOutcome &outcome)
{
    DBIResult listed = DbiOpenTableList(database, DBI_FALSE16, DBI_FALSE16, kWildcard, cursor);
    if (listed != DBIERR_NONE) {
        AddFailure(outcome, {BatchFailure::Kind::tableList, "", listed});
        return 0;
    }
    size_t count = 0;
    DBIResult read;
    while ((read = DbiGetNextRecord(*cursor, dbiNOLOCK, nullptr, nullptr)) == DBIERR_NONE)
        ++count;
    NoteListEnd(outcome, read);
    return count;
}

/* The names of the processing pass, read to the list's end before the
 * first action: an action that has to reopen the database (see
 * TableOutcome) closes the list with it. */
std::vector<std::string> ListTables(hDBIDb database, hDBICur *cursor, BatchOutcome &outcome,
                                    DBIResult *end)
{
    std::vector<std::string> names;
    *end = DBIERR_EOF;
    DBIResult listed = DbiOpenTableList(database, DBI_FALSE16, DBI_FALSE16, kWildcard, cursor);
    if (listed != DBIERR_NONE) {
        AddFailure(outcome, {BatchFailure::Kind::tableList, "", listed});
        return names;
    }
    for (;;) {
        TBLBaseDesc record;
        std::memset(&record, 0, sizeof record);
        DBIResult read = DbiGetNextRecord(*cursor, dbiNOLOCK, &record, nullptr);
        if (read != DBIERR_NONE) {
            *end = read;
            return names;
        }
        names.emplace_back(record.szName, strnlen(record.szName, sizeof record.szName));
    }
}

/* An exception from an action (out of memory in it, say) is that table's
 * failure; the run goes on with the next table and ends as usual. */
TableOutcome GuardedAction(const TableAction &action, hDBIDb database, const std::string &name)
{
    try {
        return action(database, name);
    } catch (const std::bad_alloc &) {
        return DBIERR_NOMEMORY;
    } catch (...) {
        return DBIERR_INTERNAL;
    }
}

/* Closes the run's database on every way out, an exception included. */
struct DatabaseCloser {
    hDBIDb *database;
    ~DatabaseCloser()
    {
        if (*database != 0)
            DbiCloseDatabase(database);
    }
};

/* The late failures of the command's work on this database, merged into
 * the outcome: the table's result becomes the failure, which is counted
 * and reported as any other. */
void CloseHook(const BatchHooks &hooks, hDBIDb database, BatchOutcome &outcome)
{
    if (!hooks.beforeClose)
        return;
    for (const TableResult &late : hooks.beforeClose(database)) {
        if (late.result == DBIERR_NONE)
            continue;
        /* The latest entry of that table: a table is handed to the action
         * once per run, so there is one. */
        for (size_t i = outcome.tables.size(); i-- > 0;)
            if (outcome.tables[i].tableName == late.tableName) {
                outcome.tables[i].result = late.result;
                outcome.tables[i].damaged = late.damaged;
                break;
            }
        AddFailure(outcome, {late.damaged ? BatchFailure::Kind::damagedCopy
                                          : BatchFailure::Kind::table,
                             TableFileName(late.tableName), late.result});
    }
}

void OpenHook(const BatchHooks &hooks, hDBIDb database)
{
    if (hooks.afterOpen)
        hooks.afterOpen(database);
}

void ProcessTables(const std::string &alias, hDBIDb *database, hDBICur *cursor,
                   const BatchTexts &texts, const TableAction &action, BatchView &view,
                   const BatchHooks &hooks, BatchOutcome &outcome)
{
    DBIResult end = DBIERR_EOF;
    std::vector<std::string> names = ListTables(*database, cursor, outcome, &end);
    for (const std::string &name : names) {
        std::string fileName = TableFileName(name);
        outcome.status = texts.statusPrefix + fileName;
        view.ShowStatus(outcome.status);
        TableOutcome done = GuardedAction(action, *database, name);
        outcome.tables.push_back({name, done.result});
        if (done.result != DBIERR_NONE)
            AddFailure(outcome, {BatchFailure::Kind::table, fileName, done.result});
        view.StepProgress();
        if (done.cursorLeftOpen) {
            CloseHook(hooks, *database, outcome);
            DbiCloseDatabase(database);
            DBIResult reopened = OpenAliasDatabase(database, alias);
            if (reopened != DBIERR_NONE || *database == 0) {
                AddFailure(outcome, {BatchFailure::Kind::database, alias,
                                     reopened != DBIERR_NONE ? reopened : DBIERR_INVALIDHANDLE});
                *database = 0;
                return;
            }
            OpenHook(hooks, *database);
        }
    }
    NoteListEnd(outcome, end);
}

std::string BuildReport(const BatchTexts &texts, const BatchOutcome &outcome)
{
    const std::vector<BatchFailure> &failures = outcome.failures;
    if (failures.empty())
        return std::string();
    /* A run that never reached a database is the one failure: no heading. */
    if (failures.size() == 1 && (failures[0].kind == BatchFailure::Kind::noAlias ||
                                 failures[0].kind == BatchFailure::Kind::database) &&
        outcome.tables.empty())
        return FailureLine(failures[0]);
    std::string report = texts.failureHeading;
    for (const BatchFailure &failure : failures)
        report += "\n" + FailureLine(failure);
    return report;
}

} // namespace

std::string TableFileName(const std::string &tableName)
{
    return tableName + ".db";
}

DBIResult OpenAliasDatabase(hDBIDb *database, const std::string &alias)
{
    return DbiOpenDatabase(alias.c_str(), nullptr, dbiREADWRITE, dbiOPENSHARED,
                           nullptr, 0, nullptr, nullptr, database);
}

BatchOutcome RunTableBatch(const std::string &alias, const BatchTexts &texts,
                           const TableAction &action, BatchView &view,
                           const BatchHooks &hooks)
{
    BatchOutcome outcome;
    hDBIDb database = 0;
    DatabaseCloser closer{&database};
    hDBICur cursor = 0;

    if (alias.empty()) {
        outcome.failures.push_back({BatchFailure::Kind::noAlias, alias, DBIERR_INVALIDPARAM});
    } else {
        DBIResult opened = OpenAliasDatabase(&database, alias);
        if (opened != DBIERR_NONE || database == 0) {
            outcome.failures.push_back({BatchFailure::Kind::database, alias,
                                        opened != DBIERR_NONE ? opened : DBIERR_INVALIDHANDLE});
            database = 0;
        } else {
            OpenHook(hooks, database);
        }
    }
    if (database != 0)
        outcome.tableCount = CountTables(database, &cursor, outcome);

    view.SetProgressPosition(0);
    view.SetProgressRange(outcome.tableCount);

    if (database != 0) {
        /* The second list goes into the same cursor variable; closing the
         * database releases both lists. */
        ProcessTables(alias, &database, &cursor, texts, action, view, hooks, outcome);
        if (database != 0) {
            CloseHook(hooks, database, outcome);
            DbiCloseDatabase(&database);
        }
        database = 0; /* closed, or refused: either way not to be closed again */
    }

    view.SetProgressPosition(0);
    outcome.status = texts.completionText;
    if (!outcome.failures.empty())
        outcome.status += kFailureCountText + std::to_string(outcome.failures.size());
    view.ShowStatus(outcome.status);
    outcome.report = BuildReport(texts, outcome);
    if (!outcome.report.empty())
        view.ShowFailureReport(outcome.report);
    return outcome;
}
