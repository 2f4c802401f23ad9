/*
 * pack_command.h - "Упаковка": every table of the selected alias packed in
 * place, each opened exclusively first.
 */
#ifndef PDXKEEP_MAINTENANCE_PACK_COMMAND_H
#define PDXKEEP_MAINTENANCE_PACK_COMMAND_H

#include <windows.h>

#include <string>

#include "engine/dbi.h"

/* The command behind IDC_PACK. */
void RunPackCommand(HWND dialog);

/* The pack command's table action: opens the table exclusively and packs
 * it.  A table that will not open is left alone and its result returned. */
DBIResult PackListedTable(hDBIDb database, const std::string &tableName);

/* Packs the table behind the cursor, which it takes over and closes before
 * the restructure.  tableFileName is the name with ".db", no folder. */
DBIResult PackOneTable(hDBICur cursor, const std::string &tableFileName);

#endif
