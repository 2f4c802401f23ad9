/*
 * copy_command.h - "Копировать": every table of the selected alias into
 * the backup folder, replacing older copies.
 */
#ifndef PDXKEEP_MAINTENANCE_COPY_COMMAND_H
#define PDXKEEP_MAINTENANCE_COPY_COMMAND_H

#include <windows.h>

#include <string>

#include "engine/dbi.h"

/* The command behind IDOK: makes the folder of IDC_FOLDER exist (one level
 * is created) and runs the batch; a folder that can neither be found nor
 * created gets the one error message and nothing else happens. */
void RunCopyCommand(HWND dialog);

/* True exactly when the path names an existing directory. */
bool FolderExists(const std::string &path);

/* The copy command's table action: tableName.db into folder\tableName.db. */
DBIResult CopyListedTable(hDBIDb database, const std::string &tableName,
                          const std::string &folder);

/* One table with its family, replacing a table at the destination. */
DBIResult CopyOneTable(hDBIDb database, const std::string &sourceName,
                       const std::string &destinationName);

#endif
