/*
 * table_batch.h - the frame that the copy and the pack command run over
 * every table of an alias's database.
 *
 * Portable C++ over the engine (engine/dbi.h): the frame never touches a
 * window.  What the user sees goes through a BatchView, which the dialog
 * implements with its status line, progress bar and message box
 * (app/batch_view.cpp) and the tests implement with a recorder.
 */
#ifndef PDXKEEP_MAINTENANCE_TABLE_BATCH_H
#define PDXKEEP_MAINTENANCE_TABLE_BATCH_H

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "engine/dbi.h"

/* What a table action did with one table.  cursorLeftOpen: the action
 * opened a cursor that it could not close (DbiCloseCursor failed); the
 * frame then closes and reopens the database before the next table, since
 * closing the database is the one other way to end that cursor and its
 * exclusive hold on the table. */
struct TableOutcome {
    DBIResult result = DBIERR_NONE;
    bool cursorLeftOpen = false;

    TableOutcome() = default;
    /* An action that has nothing more to say returns its engine result. */
    TableOutcome(DBIResult r) : result(r) {}
};

/* The work done on one table, given the run's open database and the table
 * name (no folder, no extension). */
using TableAction =
    std::function<TableOutcome(hDBIDb database, const std::string &tableName)>;

/* The texts that one command gives the frame (Windows-1251 for the dialog). */
struct BatchTexts {
    const char *statusPrefix;    /* before each table's file name */
    const char *completionText;  /* the status line at the end */
    const char *failureHeading;  /* first line of the failure report */
};

/* Where a run shows itself.  The calls of one run, in order: position 0,
 * the range 0..count, then per table the status text and one step, then
 * position 0, the completion status and, only when something failed, the
 * failure report. */
class BatchView {
public:
    virtual ~BatchView() = default;
    virtual void ShowStatus(const std::string &text) = 0;
    virtual void SetProgressPosition(size_t position) = 0;
    virtual void SetProgressRange(size_t count) = 0;
    virtual void StepProgress() = 0;
    virtual void ShowFailureReport(const std::string &report) = 0;
};

/* One thing that went wrong in a run, in the order it happened. */
struct BatchFailure {
    enum class Kind {
        noAlias,        /* the alias text was empty; no engine call made */
        database,       /* the database did not open (or reopen) */
        tableList,      /* a table list did not open */
        listCutShort,   /* a table list ended in an error, not at its end */
        table,          /* the action failed on a table */
        damagedCopy,    /* a table's copy is in place, but its checks found damage
                           (or could not be made): result says what */
    };
    Kind kind;
    std::string item;   /* the alias (noAlias, database) or the table file name */
    DBIResult result;
};

/* A table that the action was called for, with its outcome.  damaged:
 * its copy is in place, and result is what the check of the copy found
 * (BatchFailure::Kind::damagedCopy). */
struct TableResult {
    std::string tableName;
    DBIResult result;
    bool damaged = false;
};

/* What happened in one run. */
struct BatchOutcome {
    size_t tableCount = 0;              /* the counting pass */
    std::vector<TableResult> tables;    /* every table handed to the action, in list order */
    std::vector<BatchFailure> failures;
    std::string status;                 /* the last status text shown */
    std::string report;                 /* the failure report; empty when nothing failed */
};

/* A command's own calls on the run's open database, around the tables.
 * afterOpen runs right after the database opens and after each reopen
 * (see TableOutcome); beforeClose runs just before each close of an open
 * database, the one before a reopen included, and returns the tables whose
 * work turned out to have failed only then (a copy that could not be put
 * in place, or a copy in place whose check found damage: damaged set), in
 * the order the engine reported them.  The frame counts and reports those
 * as it does a failed action, before the completion text is shown.
 * Either may be empty. */
struct BatchHooks {
    std::function<void(hDBIDb database)> afterOpen;
    std::function<std::vector<TableResult>(hDBIDb database)> beforeClose;
};

/* Opens the alias's database, counts its "*.DB" tables, walks them in list
 * order with the view following, closes it and shows the completion text.
 * Every table that failed, and a database or a table list that could not
 * be opened or read to its end (in either pass), is counted after the
 * completion text (" Ошибок: N") and listed in the failure report. */
BatchOutcome RunTableBatch(const std::string &alias, const BatchTexts &texts,
                           const TableAction &action, BatchView &view,
                           const BatchHooks &hooks = {});

/* Opens the alias's database read/write and shared. */
DBIResult OpenAliasDatabase(hDBIDb *database, const std::string &alias);

/* The table name followed by ".db" in lower case, without a folder. */
std::string TableFileName(const std::string &tableName);

#endif
