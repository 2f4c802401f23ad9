/*
 * pack_command.h - "Упаковка": every table of an alias packed in place,
 * each opened exclusively first.
 */
#ifndef PDXKEEP_MAINTENANCE_PACK_COMMAND_H
#define PDXKEEP_MAINTENANCE_PACK_COMMAND_H

#include <string>

#include "engine/dbi.h"
#include "maintenance/table_batch.h"

/* The batch over the alias's tables, each packed in place. */
BatchOutcome RunPackCommand(const std::string &alias, BatchView &view);

/* The pack command's table action: opens the table exclusively and packs
 * it.  A table that will not open is left alone and its result returned. */
TableOutcome PackListedTable(hDBIDb database, const std::string &tableName);

/* Packs the table behind the cursor, which it takes over and closes before
 * the restructure.  tableFileName is the name with ".db", no folder.  A
 * close that fails is reported as cursorLeftOpen, and nothing is
 * restructured then. */
TableOutcome PackOneTable(hDBICur cursor, const std::string &tableFileName);

#endif
