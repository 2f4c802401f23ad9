/*
 * table_batch.h - the frame that the copy and the pack command run over
 * every table of the selected alias's database.
 */
#ifndef PDXKEEP_MAINTENANCE_TABLE_BATCH_H
#define PDXKEEP_MAINTENANCE_TABLE_BATCH_H

#include <windows.h>

#include <functional>
#include <string>

#include "engine/dbi.h"

/* The work done on one table, given the run's open database and the table
 * name (no folder, no extension).  Its result comes back to the frame: 0
 * for a table that was done, an engine result for one that was not. */
using TableAction =
    std::function<DBIResult(hDBIDb database, const std::string &tableName)>;

/* The texts that one command gives the frame (Windows-1251). */
struct BatchTexts {
    const char *statusPrefix;    /* before each table's file name */
    const char *completionText;  /* the status line at the end */
    const char *failureHeading;  /* first line of the failure report */
};

/* Opens the database of the alias selected in IDC_ALIAS, walks its "*.DB"
 * tables in list order with the status line and the progress bar following,
 * closes it and shows the completion text.  Every table that failed, and a
 * database or a table list that could not be opened, is counted after the
 * completion text (" Ошибок: N") and listed in one message box. */
void RunTableBatch(HWND dialog, const BatchTexts &texts, const TableAction &action);

/* Opens the alias's database read/write and shared. */
DBIResult OpenAliasDatabase(hDBIDb *database, const std::string &alias);

/* The table name followed by ".db" in lower case, without a folder. */
std::string TableFileName(const std::string &tableName);

/* The whole text of a control, however long (GetWindowTextA through a
 * buffer of the text's own length, never a fixed one that would cut it). */
std::string ReadControlText(HWND dialog, int controlId);

#endif
