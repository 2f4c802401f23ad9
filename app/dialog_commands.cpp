/*
 * Each handler reads the dialog's fields when its command arrives and passes plain strings on.
 * Copy and pack also pass a view living on the handler's stack, through which the running command
 * updates the dialog, so that call must finish before the handler returns.
 */
#include "app/dialog_commands.h"

#include <string>

#include "app/batch_view.h"
#include "app/resources/resource.h"
#include "maintenance/copy_command.h"
#include "maintenance/pack_command.h"
#include "shell/folder_picker.h"

namespace {

/* "Неудалось создать папку..." (the program's long-standing wording) */
const char kFolderFailedText[] =
    "\xCD\xE5\xF3\xE4\xE0\xEB\xEE\xF1\xFC \xF1\xEE\xE7\xE4\xE0\xF2\xFC \xEF\xE0\xEF\xEA\xF3...";
/* "Ошибка" */
const char kFolderFailedCaption[] = "\xCE\xF8\xE8\xE1\xEA\xE0";
/* "Выберите директорию" */
const char kBrowseTitle[] =
    "\xC2\xFB\xE1\xE5\xF0\xE8\xF2\xE5 \xE4\xE8\xF0\xE5\xEA\xF2\xEE\xF0\xE8\xFE";

} // namespace

void HandleCopyCommand(HWND dialog)
{
    /* Read whole: a cut folder text would send the backup elsewhere. */
    const std::string folder = ReadControlText(dialog, IDC_FOLDER);
    // Checked before the view exists: on failure the alias is not read and no copy starts.
    if (!MakeBackupFolder(folder)) {
        MessageBoxA(dialog, kFolderFailedText, kFolderFailedCaption, MB_OK);
        return;
    }
    DialogBatchView view(dialog);
    RunCopyCommand(ReadControlText(dialog, IDC_ALIAS), folder, view);
}

void HandlePackCommand(HWND dialog)
{
    // A pack works in place, so IDC_FOLDER is neither read nor checked.
    DialogBatchView view(dialog);
    RunPackCommand(ReadControlText(dialog, IDC_ALIAS), view);
}

void HandleBrowseCommand(HWND dialog)
{
    // Reaches the field only when PickFolder returns true.
    std::string folder;
    if (PickFolder(kBrowseTitle, folder))
        SetWindowTextA(GetDlgItem(dialog, IDC_FOLDER), folder.c_str());
}
