#include "maintenance/pack_command.h"

#include <cstring>

#include "maintenance/table_batch.h"

namespace {

const BatchTexts kPackTexts = {
    "\xD3\xEF\xE0\xEA\xEE\xE2\xEA\xE0: ", /* "Упаковка: " */
    "\xD3\xEF\xE0\xEA\xEE\xE2\xEA\xE0 \xF2\xE0\xE1\xEB\xE8\xF6 \xE7\xE0\xE2\xE5\xF0\xF8\xE5\xED\xE0...", /* "Упаковка таблиц завершена..." */
    "\xCD\xE5 \xF3\xE4\xE0\xEB\xEE\xF1\xFC \xF3\xEF\xE0\xEA\xEE\xE2\xE0\xF2\xFC \xF2\xE0\xE1\xEB\xE8\xF6\xFB:", /* "Не удалось упаковать таблицы:" */
};

/* Copies a zero-terminated text into a record field, which it must fit
 * whole with its NUL (the caller has checked). */
template <size_t N>
void CopyField(char (&field)[N], const char *text, size_t length)
{
    std::memcpy(field, text, length);
    field[length] = '\0';
}

} // namespace

DBIResult PackOneTable(hDBICur cursor, const std::string &tableFileName)
{
    CURProps properties;
    std::memset(&properties, 0, sizeof properties);
    DBIResult result = DbiGetCursorProps(cursor, &properties);
    if (result != DBIERR_NONE) {
        /* No table type to pass on from a record the engine did not fill. */
        DbiCloseCursor(&cursor);
        return result;
    }

    CRTblDesc descriptor;
    std::memset(&descriptor, 0, sizeof descriptor);

    /* The batch's own database handle, not a second one to release. */
    hDBIObj database = 0;
    result = DbiGetObjFromObj(cursor, objDATABASE, &database);
    if (result != DBIERR_NONE || database == 0) {
        DbiCloseCursor(&cursor);
        return result != DBIERR_NONE ? result : DBIERR_INVALIDHANDLE;
    }

    CopyField(descriptor.szTblName, tableFileName.c_str(), tableFileName.size());
    CopyField(descriptor.szTblType, properties.szTableType,
              strnlen(properties.szTableType, sizeof properties.szTableType - 1));
    descriptor.bPack = DBI_TRUE16;

    /* The restructure takes exclusive access itself; our open must end
     * first or it would find the table busy. */
    result = DbiCloseCursor(&cursor);
    if (result != DBIERR_NONE)
        return result;
    return DbiDoRestructure(database, 1, &descriptor, nullptr, nullptr, nullptr,
                            DBI_FALSE16);
}

DBIResult PackListedTable(hDBIDb database, const std::string &tableName)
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

void RunPackCommand(HWND dialog)
{
    RunTableBatch(dialog, kPackTexts, PackListedTable);
}
