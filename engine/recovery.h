/*
 * engine/recovery.h - putting a folder right before the engine uses it.
 *
 * Called at the start of DbiOpenDatabase, DbiOpenTableList, DbiOpenTable
 * and DbiCopyTable (for the source folder), with the engine's mutex held,
 * so that an unfinished job left by a crash in that folder is completed or
 * undone before any table of it is listed, opened or copied.
 */
#ifndef PDXKEEP_ENGINE_RECOVERY_H
#define PDXKEEP_ENGINE_RECOVERY_H

#include "os/file.h"

#include <string>
#include <vector>

namespace engine {

/* Completes or undoes what a crashed job left in dir.  A failure here is
 * the caller's failure (the folder is in no state to be used).  *names, if
 * given, gets the folder's file names when recovery found nothing to do
 * (the listing it made), and is left empty when it changed the folder. */
os::Status recover_folder(const std::string &dir, std::vector<std::string> *names = nullptr);

} // namespace engine

#endif
