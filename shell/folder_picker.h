/*
 * folder_picker.h - the shell's folder browser.
 */
#ifndef PDXKEEP_SHELL_FOLDER_PICKER_H
#define PDXKEEP_SHELL_FOLDER_PICKER_H

#include <windows.h>
#include <shlobj.h>

#include <string>

/* The browse record of PickFolder: no owner window (the caller's window
 * stays enabled), the desktop as the root, only file-system folders
 * confirmable (BIF_RETURNONLYFSDIRS), no callback.  nameAndPath is the
 * caller's buffer of MAX_PATH characters. */
BROWSEINFOA FolderBrowseInfo(const char *title, char *nameAndPath);

/* Runs the browser with that record.  True with the chosen folder's path
 * in result; false with an empty result when the user cancelled or the
 * chosen item has no file-system path. */
bool PickFolder(const char *title, std::string &result);

#endif
