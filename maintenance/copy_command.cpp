#include "maintenance/copy_command.h"

#include "app/resources/resource.h"
#include "maintenance/table_batch.h"

namespace {

const BatchTexts kCopyTexts = {
    "\xCA\xEE\xEF\xE8\xF0\xF3\xFE: ", /* "Копирую: " */
    "\xCA\xEE\xEF\xE8\xF0\xEE\xE2\xE0\xED\xE8\xE5 \xF2\xE0\xE1\xEB\xE8\xF6 \xE7\xE0\xE2\xE5\xF0\xF8\xE5\xED\xEE...", /* "Копирование таблиц завершено..." */
    "\xCD\xE5 \xF3\xE4\xE0\xEB\xEE\xF1\xFC \xF1\xEA\xEE\xEF\xE8\xF0\xEE\xE2\xE0\xF2\xFC \xF2\xE0\xE1\xEB\xE8\xF6\xFB:", /* "Не удалось скопировать таблицы:" */
};

/* "Неудалось создать папку..." (the program's long-standing wording) */
const char kFolderFailedText[] =
    "\xCD\xE5\xF3\xE4\xE0\xEB\xEE\xF1\xFC \xF1\xEE\xE7\xE4\xE0\xF2\xFC \xEF\xE0\xEF\xEA\xF3...";
/* "Ошибка" */
const char kFolderFailedCaption[] = "\xCE\xF8\xE8\xE1\xEA\xE0";

} // namespace

bool FolderExists(const std::string &path)
{
    DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

DBIResult CopyOneTable(hDBIDb database, const std::string &sourceName,
                       const std::string &destinationName)
{
    return DbiCopyTable(database, DBI_TRUE16, sourceName.c_str(), nullptr,
                        destinationName.c_str());
}

DBIResult CopyListedTable(hDBIDb database, const std::string &tableName,
                          const std::string &folder)
{
    /* The folder text as typed: a folder that ends in a backslash (a drive
     * root) gives two in a row here, which the engine accepts. */
    return CopyOneTable(database, TableFileName(tableName),
                        folder + "\\" + TableFileName(tableName));
}

void RunCopyCommand(HWND dialog)
{
    /* Read whole: a cut folder text would send the backup elsewhere. */
    const std::string folder = ReadControlText(dialog, IDC_FOLDER);
    if (!FolderExists(folder) && !CreateDirectoryA(folder.c_str(), nullptr)) {
        MessageBoxA(dialog, kFolderFailedText, kFolderFailedCaption, MB_OK);
        return;
    }
    RunTableBatch(dialog, kCopyTexts,
                  [&folder](hDBIDb database, const std::string &tableName) {
                      return CopyListedTable(database, tableName, folder);
                  });
}
