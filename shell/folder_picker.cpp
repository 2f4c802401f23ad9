#include "shell/folder_picker.h"

#include <objbase.h>
#include <shlobj.h>

#include <cstring>
#include <memory>

#include "app/resources/resource.h"

namespace {

/* "Выберите директорию" */
const char kBrowseTitle[] =
    "\xC2\xFB\xE1\xE5\xF0\xE8\xF2\xE5 \xE4\xE8\xF0\xE5\xEA\xF2\xEE\xF0\xE8\xFE";

/* The item list belongs to the shell's allocator; it goes back there on
 * every way out of PickFolder, an exception included. */
struct ItemListRelease {
    void operator()(ITEMIDLIST *item) const { CoTaskMemFree(item); }
};
using ItemList = std::unique_ptr<ITEMIDLIST, ItemListRelease>;

} // namespace

bool PickFolder(const char *title, std::string &result)
{
    result.clear();
    char nameAndPath[MAX_PATH] = {};
    BROWSEINFOA browse;
    std::memset(&browse, 0, sizeof browse);
    /* No owner: the main dialog stays enabled while the browser is open. */
    browse.hwndOwner = nullptr;
    browse.pidlRoot = nullptr;
    browse.pszDisplayName = nameAndPath;
    browse.lpszTitle = title;
    browse.ulFlags = BIF_RETURNONLYFSDIRS;
    browse.lpfn = nullptr;
    browse.lParam = 0;

    ItemList item(SHBrowseForFolderA(&browse));
    if (!item)
        return false;
    /* The browser has already put the item's display name in the buffer;
     * an item without a file-system path must not pass that off as one. */
    if (!SHGetPathFromIDListA(item.get(), nameAndPath))
        return false;
    result.assign(nameAndPath, strnlen(nameAndPath, sizeof nameAndPath));
    return true;
}

void RunBrowseCommand(HWND dialog)
{
    std::string folder;
    if (PickFolder(kBrowseTitle, folder))
        SetWindowTextA(GetDlgItem(dialog, IDC_FOLDER), folder.c_str());
}
