/*
 * entry.cpp - the life of the process: common controls, the engine session
 * and the main dialog, nested, then exit code 0.
 *
 * No step looks at the result of an earlier one: the session is closed
 * even when it failed to open, and the dialog's end result is not used.
 */
#include <windows.h>

#include "app/main_dialog.h"
#include "engine/dbi.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int)
{
    /* Loaded by name only: loading it registers "msctls_progress32",
     * the class of the progress bar that the template names. */
    HMODULE commonControls = LoadLibraryA("comctl32.dll");
    DbiInitFn(DBIINTFVER, nullptr);
    /* Returns only once the dialog window has been destroyed, so no dialog
     * message can reach the engine after DbiExit. */
    try {
        DialogBoxParamA(instance, "MAIN", nullptr, MainDialogProc, 0);
    } catch (...) {
        /* MainDialogProc lets nothing out; should anything else throw, the
         * session is still closed and the exit code stays 0. */
    }
    DbiExit();
    FreeLibrary(commonControls);
    return 0;
}
