/*
 * main_dialog.cpp - initialisation and command dispatch of the main dialog.
 *
 * The dialog keeps no state of its own between messages: the controls are
 * the only store (the selected alias, the folder text, the status text and
 * the progress bar).  Everything a message uses belongs to that message,
 * apart from a copy or a pack under way, whose state lives as long as the
 * run (long_run.h).
 */
#include "app/main_dialog.h"

#include <commctrl.h>

#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "app/dialog_commands.h"
#include "app/long_run.h"
#include "app/portable/command_line.h"
#include "app/portable/path_part.h"
#include "app/resources/resource.h"
#include "engine/dbi.h"
#include "maintenance/failure_reason.h"

namespace {

/* "Ошибка" */
const char kErrorCaption[] = "\xCE\xF8\xE8\xE1\xEA\xE0";

constexpr INT_PTR kHandled = -1;
constexpr INT_PTR kNotHandled = 0;

/* A text field of an engine record, up to its first NUL and never past the
 * field's end (the engine fills the records, but a field without its NUL
 * must not run into the next one). */
template <size_t N>
std::string_view FieldText(const char (&field)[N])
{
    return std::string_view(field, strnlen(field, N));
}

void SetBigIcon(HWND dialog)
{
    HICON icon = LoadIconA(GetModuleHandleA(nullptr), "MAINICON");
    SendMessageA(dialog, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
}

void ResetProgress(HWND dialog)
{
    HWND progress = GetDlgItem(dialog, IDC_PROGRESS);
    SendMessageA(progress, PBM_SETSTEP, 1, 0);
    SendMessageA(progress, PBM_SETPOS, 0, 0);
}

/* The full path of the running executable.  The buffer grows rather than
 * letting a long path be cut: a cut path would name another folder. */
std::string ExecutablePath()
{
    std::vector<char> buffer(MAX_PATH + 1);
    for (;;) {
        DWORD size = static_cast<DWORD>(buffer.size());
        DWORD length = GetModuleFileNameA(nullptr, buffer.data(), size);
        if (length == 0)
            return std::string();
        if (length < size || buffer.size() >= 32768)
            return std::string(buffer.data(), strnlen(buffer.data(), length));
        buffer.resize(buffer.size() * 2);
    }
}

void FillDefaultFolder(HWND dialog)
{
    std::string folder = PathDirectoryPart(ExecutablePath()) + "CopyData";
    SetWindowTextA(GetDlgItem(dialog, IDC_FOLDER), folder.c_str());
}

void ListStandardAliases(HWND dialog)
{
    HWND list = GetDlgItem(dialog, IDC_ALIAS);
    hDBICur cursor = 0;
    DbiOpenDatabaseList(&cursor);
    for (;;) {
        DBDesc record;
        std::memset(&record, 0, sizeof record);
        if (DbiGetNextRecord(cursor, dbiNOLOCK, &record, nullptr) != DBIERR_NONE)
            break;
        if (FieldText(record.szDbType) == "STANDARD") {
            std::string name(FieldText(record.szName));
            SendMessageA(list, CB_ADDSTRING, 0,
                         reinterpret_cast<LPARAM>(name.c_str()));
        }
    }
    DbiCloseCursor(&cursor);
    if (SendMessageA(list, CB_GETCOUNT, 0, 0) > 0)
        SendMessageA(list, CB_SETCURSEL, 0, 0);
}

/* Exactly two parameters: the first selects an alias by the beginning of
 * its name, the second replaces the default folder. */
void ApplyCommandLine(HWND dialog)
{
    std::vector<std::string> arguments = CommandLineArguments(GetCommandLineA());
    if (arguments.size() != 2)
        return;
    const std::string &alias = arguments[0];
    const std::string &folder = arguments[1];
    SetWindowTextA(GetDlgItem(dialog, IDC_FOLDER), folder.c_str());
    HWND list = GetDlgItem(dialog, IDC_ALIAS);
    SendMessageA(list, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(alias.c_str()));
    /* Start index 0: the list looks at entry 1 first and entry 0 last. */
    LRESULT found = SendMessageA(list, CB_FINDSTRING, 0,
                                 reinterpret_cast<LPARAM>(alias.c_str()));
    if (found != CB_ERR)
        SendMessageA(list, CB_SETCURSEL, static_cast<WPARAM>(found), 0);
}

void InitialiseDialog(HWND dialog)
{
    SetBigIcon(dialog);
    ResetProgress(dialog);
    FillDefaultFolder(dialog);
    SetWindowTextA(GetDlgItem(dialog, IDC_STATUS), "");
    ListStandardAliases(dialog);
    ApplyCommandLine(dialog);
}

bool IsHandledMessage(UINT message)
{
    return message == WM_DESTROY || message == WM_CLOSE || message == WM_INITDIALOG ||
           message == WM_COMMAND;
}

/* Called inside a catch handler. */
void ReportUnexpectedFailure(HWND dialog) noexcept
{
    DBIResult reason = DBIERR_INTERNAL;
    try {
        throw;
    } catch (const std::bad_alloc &) {
        reason = DBIERR_NOMEMORY;
    } catch (...) {
    }
    try {
        MessageBoxA(dialog, FailureReason(reason).c_str(), kErrorCaption, MB_ICONWARNING | MB_OK);
    } catch (...) {
        /* no memory even for the words: nothing more to be done */
    }
}

void DispatchCommand(HWND dialog, WORD command)
{
    if (RunUnderWay(dialog)) {
        /* Dispatched from inside a run: no second run, and "Выход" or
         * Escape ends the dialog only once the run is over. */
        if (command == IDCANCEL)
            RememberCloseRequest(dialog, CloseRequest::endDialog);
        return;
    }
    switch (command) {
    case IDOK:
        RunKeepingDialogAlive(dialog, HandleCopyCommand);
        break;
    case IDCANCEL:
        EndDialog(dialog, 1);
        break;
    case IDC_BROWSE:
        HandleBrowseCommand(dialog);
        break;
    case IDC_PACK:
        RunKeepingDialogAlive(dialog, HandlePackCommand);
        break;
    default:
        break;
    }
}

} // namespace

INT_PTR CALLBACK MainDialogProc(HWND dialog, UINT message, WPARAM wParam,
                                LPARAM /*lParam*/)
try {
    switch (message) {
    case WM_DESTROY:
        PostQuitMessage(0);
        return kHandled;
    case WM_CLOSE:
        /* The close box, the system menu and Alt+F4: the window goes
         * without EndDialog, and the modal loop ends on its destruction;
         * during a run, once the run is over. */
        if (RunUnderWay(dialog))
            RememberCloseRequest(dialog, CloseRequest::destroyWindow);
        else
            DestroyWindow(dialog);
        return kHandled;
    case WM_INITDIALOG:
        InitialiseDialog(dialog);
        return kHandled;
    case WM_COMMAND:
        DispatchCommand(dialog, LOWORD(wParam));
        return kHandled;
    default:
        return kNotHandled;
    }
} catch (...) {
    /* Nothing may unwind into the dialog manager, which is C: out of
     * memory in a command, say, is shown like any other failure. */
    ReportUnexpectedFailure(dialog);
    return IsHandledMessage(message) ? kHandled : kNotHandled;
}
