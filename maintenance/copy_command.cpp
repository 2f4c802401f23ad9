#include "maintenance/copy_command.h"

#include "os/file.h"

namespace {

const BatchTexts kCopyTexts = {
    "\xCA\xEE\xEF\xE8\xF0\xF3\xFE: ", /* "Копирую: " */
    "\xCA\xEE\xEF\xE8\xF0\xEE\xE2\xE0\xED\xE8\xE5 \xF2\xE0\xE1\xEB\xE8\xF6 \xE7\xE0\xE2\xE5\xF0\xF8\xE5\xED\xEE...", /* "Копирование таблиц завершено..." */
    "\xCD\xE5 \xF3\xE4\xE0\xEB\xEE\xF1\xFC \xF1\xEA\xEE\xEF\xE8\xF0\xEE\xE2\xE0\xF2\xFC \xF2\xE0\xE1\xEB\xE8\xF6\xFB:", /* "Не удалось скопировать таблицы:" */
};

} // namespace

bool FolderExists(const std::string &path)
{
    return os::is_dir(path);
}

bool MakeBackupFolder(const std::string &folder)
{
    /* The text whole, however long: cut, it would name another folder. */
    return FolderExists(folder) || os::make_dir(folder).ok();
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
    /* The folder text as typed, then the platform's separator (a
     * backslash on Windows): a folder that ends in one (a drive root) gives
     * two in a row here, which the engine accepts. */
    return CopyOneTable(database, TableFileName(tableName),
                        folder + os::preferred_separator() + TableFileName(tableName));
}

BatchOutcome RunCopyCommand(const std::string &alias, const std::string &folder,
                            BatchView &view)
{
    return RunTableBatch(alias, kCopyTexts,
                         [&folder](hDBIDb database, const std::string &tableName) {
                             return TableOutcome(CopyListedTable(database, tableName, folder));
                         },
                         view);
}
