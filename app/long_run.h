/*
 * long_run.h - the dialog stays alive while a copy or a pack runs.
 *
 * The run stays on the dialog's one thread, inside the handling of its
 * command.  For its length the engine's progress callback, which the
 * engine calls at least every MiB of a copy or a pack and between the
 * members of a table, dispatches the window messages that are waiting, so
 * the dialog repaints, can be moved and answers other programs.  Meanwhile
 * "Копировать", "Упаковка", "Выход", "<<" and both fields are disabled, no
 * command starts a second run, and a request to close the dialog (close
 * box, system menu, Alt+F4, Escape) is remembered and carried out once the
 * run has ended.
 */
#ifndef PDXKEEP_APP_LONG_RUN_H
#define PDXKEEP_APP_LONG_RUN_H

#include <windows.h>

/* Runs command(dialog) as above; returns when it has ended and, unless a
 * close was asked for meanwhile, the controls are enabled again. */
void RunKeepingDialogAlive(HWND dialog, void (*command)(HWND dialog));

/* Whether a run is under way in this dialog (MainDialogProc then starts no
 * command and remembers a close). */
bool RunUnderWay(HWND dialog);

/* How the dialog is to end once the run is over: as "Выход" and Escape end
 * it (EndDialog), or as the close box, system menu and Alt+F4 end it
 * (DestroyWindow).  The first request counts. */
enum class CloseRequest { none, endDialog, destroyWindow };
void RememberCloseRequest(HWND dialog, CloseRequest request);

#endif
