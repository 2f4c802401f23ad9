/*
 * dialog_commands.h - the dialog's side of its three commands: read the
 * fields, run the portable command (maintenance/, shell/) and show what
 * it gives back.
 */
#ifndef PDXKEEP_APP_DIALOG_COMMANDS_H
#define PDXKEEP_APP_DIALOG_COMMANDS_H

#include <windows.h>

/* IDOK: makes the folder of IDC_FOLDER exist (one level is created) and
 * copies every table of the alias of IDC_ALIAS into it; a folder that can
 * neither be found nor created gets the one error message and nothing
 * else happens. */
void HandleCopyCommand(HWND dialog);

/* IDC_PACK: packs every table of the alias of IDC_ALIAS in place. */
void HandlePackCommand(HWND dialog);

/* IDC_BROWSE: a folder chosen in the shell's browser replaces the text of
 * IDC_FOLDER; a cancel leaves it as it was. */
void HandleBrowseCommand(HWND dialog);

#endif
