#include "shell/folder_picker.h"

#include <objbase.h>

#include <cstring>
#include <memory>

namespace {

/* The item list belongs to the shell's allocator; it goes back there on
 * every way out of PickFolder, an exception included. */
struct ItemListRelease {
    void operator()(ITEMIDLIST *item) const { CoTaskMemFree(item); }
};
using ItemList = std::unique_ptr<ITEMIDLIST, ItemListRelease>;

} // namespace

BROWSEINFOA FolderBrowseInfo(const char *title, char *nameAndPath)
{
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
    return browse;
}

bool PickFolder(const char *title, std::string &result)
{
    result.clear();
    char nameAndPath[MAX_PATH] = {};
    BROWSEINFOA browse = FolderBrowseInfo(title, nameAndPath);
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
