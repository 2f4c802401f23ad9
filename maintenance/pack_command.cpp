#include "maintenance/pack_command.h"

#include <cstring>

namespace {

const BatchTexts kPackTexts = {
    "\xD3\xEF\xE0\xEA\xEE\xE2\xEA\xE0: ", /* "Упаковка: " */
    "\xD3\xEF\xE0\xEA\xEE\xE2\xEA\xE0 \xF2\xE0\xE1\xEB\xE8\xF6 \xE7\xE0\xE2\xE5\xF0\xF8\xE5\xED\xE0...", /* "Упаковка таблиц завершена..." */
    "\xCD\xE5 \xF3\xE4\xE0\xEB\xEE\xF1\xFC \xF3\xEF\xE0\xEA\xEE\xE2\xE0\xF2\xFC \xF2\xE0\xE1\xEB\xE8\xF6\xFB:", /* "Не удалось упаковать таблицы:" */
};

/* Copies text into a fixed record field with its NUL; false, with the
 * field untouched, when it does not fit whole (a cut name would name
 * another table). */
template <size_t N>
bool CopyField(char (&field)[N], const char *text, size_t length)
{
    if (length >= N)
        return false;
    std::memcpy(field, text, length);
    field[length] = '\0';
    return true;
}

/* Ends the action's own open of the table.  A close that fails leaves an
 * exclusive open behind, which the batch ends by reopening the database. */
TableOutcome CloseAfter(hDBICur *cursor, DBIResult result)
{
    TableOutcome outcome(result);
    DBIResult closed = DbiCloseCursor(cursor);
    if (closed != DBIERR_NONE) {
        outcome.cursorLeftOpen = true;
        if (outcome.result == DBIERR_NONE)
            outcome.result = closed;
    }
    return outcome;
}

} // namespace

TableOutcome PackOneTable(hDBICur cursor, const std::string &tableFileName)
{
    CURProps properties;
    std::memset(&properties, 0, sizeof properties);
    DBIResult result = DbiGetCursorProps(cursor, &properties);
    if (result != DBIERR_NONE) {
        /* No table type to pass on from a record the engine did not fill. */
        return CloseAfter(&cursor, result);
    }

    /* Zeroed for this table: nothing of the last table's descriptor, not
     * even the bytes after a name's terminating zero, reaches this one. */
    CRTblDesc descriptor;
    std::memset(&descriptor, 0, sizeof descriptor);

    /* The batch's own database handle, not a second one to release. */
    hDBIObj database = 0;
    result = DbiGetObjFromObj(cursor, objDATABASE, &database);
    if (result != DBIERR_NONE || database == 0)
        return CloseAfter(&cursor, result != DBIERR_NONE ? result : DBIERR_INVALIDHANDLE);

    if (!CopyField(descriptor.szTblName, tableFileName.c_str(), tableFileName.size()))
        return CloseAfter(&cursor, DBIERR_PATHTOOLONG);
    /* A type without its zero inside the field is not a type the engine
     * gave; it is not cut to fit. */
    size_t typeLength = strnlen(properties.szTableType, sizeof properties.szTableType);
    if (!CopyField(descriptor.szTblType, properties.szTableType, typeLength))
        return CloseAfter(&cursor, DBIERR_INVALIDPARAM);
    descriptor.bPack = DBI_TRUE16;

    /* The restructure takes exclusive access itself; our open must end
     * first or it would find the table busy. */
    TableOutcome closed = CloseAfter(&cursor, DBIERR_NONE);
    if (closed.result != DBIERR_NONE)
        return closed;
    return DbiDoRestructure(database, 1, &descriptor, nullptr, nullptr, nullptr,
                            DBI_FALSE16);
}

TableOutcome PackListedTable(hDBIDb database, const std::string &tableName)
{
    std::string fileName = TableFileName(tableName);
    /* szTblName holds 260 characters and a NUL: a longer name is refused
     * before the table is touched rather than cut to another name. */
    if (fileName.size() > DBIMAXPATHLEN)
        return DBIERR_PATHTOOLONG;
    hDBICur cursor = 0;
    DBIResult opened = DbiOpenTable(database, tableName.c_str(), "PARADOX",
                                    nullptr, nullptr, 0, dbiREADWRITE,
                                    dbiOPENEXCL, xltFIELD, DBI_FALSE16, nullptr,
                                    &cursor);
    /* A table that will not open exclusively (busy, damaged, ...) gets no
     * further call: there is no cursor to hand on. */
    if (opened != DBIERR_NONE)
        return opened;
    if (cursor == 0)
        return DBIERR_INVALIDHANDLE;
    return PackOneTable(cursor, fileName);
}

BatchOutcome RunPackCommand(const std::string &alias, BatchView &view)
{
    return RunTableBatch(alias, kPackTexts, PackListedTable, view);
}
