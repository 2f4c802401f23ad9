/*
 * main_dialog.h - the dialog procedure of the main dialog "MAIN".
 */
#ifndef PDXKEEP_APP_MAIN_DIALOG_H
#define PDXKEEP_APP_MAIN_DIALOG_H

#include <windows.h>

/* Answers WM_DESTROY, WM_CLOSE, WM_INITDIALOG and every WM_COMMAND with -1
 * (handled), every other message with 0 (the dialog manager's default). */
INT_PTR CALLBACK MainDialogProc(HWND dialog, UINT message, WPARAM wParam,
                                LPARAM lParam);

#endif
