/*
 * folder_picker.h - the shell's folder browser behind "<<".
 */
#ifndef PDXKEEP_SHELL_FOLDER_PICKER_H
#define PDXKEEP_SHELL_FOLDER_PICKER_H

#include <windows.h>

#include <string>

/* Runs the browser, without an owner window, starting at the desktop and
 * confirming only file-system folders.  True with the chosen folder's path
 * in result; false with an empty result when the user cancelled or the
 * chosen item has no file-system path. */
bool PickFolder(const char *title, std::string &result);

/* The command behind IDC_BROWSE: a chosen folder replaces the text of
 * IDC_FOLDER; a cancel leaves it as it was. */
void RunBrowseCommand(HWND dialog);

#endif
