/*
 * table_batch.cpp - the batch frame over the tables of one alias.
 *
 * The run is synchronous and dispatches no messages, so the status line and
 * the progress bar are repainted by hand (UpdateWindow) after each change;
 * otherwise a long run would show nothing until it returned.
 *
 * A run that did not do all its work says so: each table action's result
 * comes back here, and the completion text is followed by the number of
 * failures, which one message box then lists with their reasons.
 */
#include "maintenance/table_batch.h"

#include <commctrl.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/resources/resource.h"
#include "maintenance/failure_reason.h"

namespace {

/* " Ошибок: " */
const char kFailureCountText[] = " \xCE\xF8\xE8\xE1\xEE\xEA: ";
/* "Ошибка" */
const char kFailureCaption[] = "\xCE\xF8\xE8\xE1\xEA\xE0";
/* "Не удалось открыть базу данных" */
const char kOpenFailedText[] =
    "\xCD\xE5 \xF3\xE4\xE0\xEB\xEE\xF1\xFC \xEE\xF2\xEA\xF0\xFB\xF2\xFC \xE1\xE0\xE7\xF3 \xE4\xE0\xED\xED\xFB\xF5";
/* "псевдоним не выбран" */
const char kNoAliasReason[] = "\xEF\xF1\xE5\xE2\xE4\xEE\xED\xE8\xEC \xED\xE5 \xE2\xFB\xE1\xF0\xE0\xED";
/* "список таблиц" */
const char kTableListItem[] = "\xF1\xEF\xE8\xF1\xEE\xEA \xF2\xE0\xE1\xEB\xE8\xF6";
/* "список прочитан не полностью" */
const char kListCutShortReason[] =
    "\xF1\xEF\xE8\xF1\xEE\xEA \xEF\xF0\xEE\xF7\xE8\xF2\xE0\xED \xED\xE5 \xEF\xEE\xEB\xED\xEE\xF1\xF2\xFC\xFE";

const char kWildcard[] = "*.DB";

/* What went wrong in one run, one line per failed item. */
struct BatchFailures {
    std::string openFailure;          /* the whole report when the database did not open */
    std::vector<std::string> lines;   /* "item: reason" */

    size_t Count() const { return openFailure.empty() ? lines.size() : 1; }
};

void SetStatus(HWND dialog, const std::string &text)
{
    HWND status = GetDlgItem(dialog, IDC_STATUS);
    SetWindowTextA(status, text.c_str());
    UpdateWindow(status);
}

void SendProgress(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    HWND progress = GetDlgItem(dialog, IDC_PROGRESS);
    SendMessageA(progress, message, wParam, lParam);
    UpdateWindow(progress);
}

/* PBM_SETRANGE carries 16-bit bounds; a larger count takes the 32-bit
 * message so that the bar still ends full. */
void SetProgressRange(HWND dialog, size_t count)
{
    if (count <= 0xFFFF)
        SendProgress(dialog, PBM_SETRANGE, 0, MAKELPARAM(0, count));
    else
        SendProgress(dialog, PBM_SETRANGE32, 0, static_cast<LPARAM>(count));
}

size_t CountTables(hDBIDb database, hDBICur *cursor)
{
    DbiOpenTableList(database, DBI_FALSE16, DBI_FALSE16, kWildcard, cursor);
    size_t count = 0;
    while (DbiGetNextRecord(*cursor, dbiNOLOCK, nullptr, nullptr) == DBIERR_NONE)
        ++count;
    return count;
}

void ProcessTables(HWND dialog, hDBIDb database, hDBICur *cursor,
                   const BatchTexts &texts, const TableAction &action,
                   BatchFailures &failures)
{
    DBIResult listed = DbiOpenTableList(database, DBI_FALSE16, DBI_FALSE16,
                                        kWildcard, cursor);
    if (listed != DBIERR_NONE) {
        failures.lines.push_back(std::string(kTableListItem) + ": " +
                                 FailureReason(listed));
        return;
    }
    for (;;) {
        TBLBaseDesc record;
        std::memset(&record, 0, sizeof record);
        DBIResult read = DbiGetNextRecord(*cursor, dbiNOLOCK, &record, nullptr);
        if (read != DBIERR_NONE) {
            /* The end of the list is the normal end; any other result means
             * that tables after this point were never reached. */
            if (read != DBIERR_EOF)
                failures.lines.push_back(std::string(kTableListItem) + ": " +
                                         kListCutShortReason + " (" +
                                         FailureReason(read) + ")");
            return;
        }
        std::string name(record.szName, strnlen(record.szName, sizeof record.szName));
        std::string fileName = TableFileName(name);
        SetStatus(dialog, texts.statusPrefix + fileName);
        DBIResult done = action(database, name);
        if (done != DBIERR_NONE)
            failures.lines.push_back(fileName + ": " + FailureReason(done));
        SendProgress(dialog, PBM_STEPIT, 0, 0);
    }
}

void ReportFailures(HWND dialog, const BatchTexts &texts,
                    const BatchFailures &failures)
{
    std::string status = texts.completionText;
    if (failures.Count() == 0) {
        SetStatus(dialog, status);
        return;
    }
    status += kFailureCountText + std::to_string(failures.Count());
    SetStatus(dialog, status);

    std::string report;
    if (!failures.openFailure.empty()) {
        report = failures.openFailure;
    } else {
        report = texts.failureHeading;
        for (const std::string &line : failures.lines)
            report += "\n" + line;
    }
    MessageBoxA(dialog, report.c_str(), kFailureCaption, MB_ICONWARNING | MB_OK);
}

} // namespace

std::string TableFileName(const std::string &tableName)
{
    return tableName + ".db";
}

std::string ReadControlText(HWND dialog, int controlId)
{
    HWND control = GetDlgItem(dialog, controlId);
    int length = GetWindowTextLengthA(control);
    if (length <= 0)
        return std::string();
    std::vector<char> buffer(static_cast<size_t>(length) + 1, '\0');
    int read = GetWindowTextA(control, buffer.data(), length + 1);
    if (read < 0)
        read = 0;
    return std::string(buffer.data(), strnlen(buffer.data(), static_cast<size_t>(read)));
}

DBIResult OpenAliasDatabase(hDBIDb *database, const std::string &alias)
{
    return DbiOpenDatabase(alias.c_str(), nullptr, dbiREADWRITE, dbiOPENSHARED,
                           nullptr, 0, nullptr, nullptr, database);
}

void RunTableBatch(HWND dialog, const BatchTexts &texts, const TableAction &action)
{
    std::string alias = ReadControlText(dialog, IDC_ALIAS);
    BatchFailures failures;
    hDBIDb database = 0;
    hDBICur cursor = 0;
    size_t count = 0;

    if (alias.empty()) {
        failures.openFailure = std::string(kOpenFailedText) + " \"\": " + kNoAliasReason;
    } else {
        DBIResult opened = OpenAliasDatabase(&database, alias);
        if (opened != DBIERR_NONE || database == 0) {
            failures.openFailure = std::string(kOpenFailedText) + " \"" + alias +
                                   "\": " + FailureReason(opened ? opened : DBIERR_INVALIDHANDLE);
            database = 0;
        }
    }
    if (database != 0)
        count = CountTables(database, &cursor);

    SendProgress(dialog, PBM_SETPOS, 0, 0);
    SetProgressRange(dialog, count);

    if (database != 0) {
        /* The second list goes into the same cursor variable; closing the
         * database releases both lists. */
        ProcessTables(dialog, database, &cursor, texts, action, failures);
        DbiCloseDatabase(&database);
    }

    SendProgress(dialog, PBM_SETPOS, 0, 0);
    ReportFailures(dialog, texts, failures);
}
