/*
 * os/kept_names.h - the kept names of folders, inside the file layer: a
 * folder listed once and its names used again while its stamp shows no
 * change (list_family_names, list_names_with_extension: file.h).  The
 * keeping and the changes of this process (FolderChange, fault.h) are
 * one for both platforms (kept_names.cpp); each gives the stamp.
 */
#ifndef PDXKEEP_OS_KEPT_NAMES_H
#define PDXKEEP_OS_KEPT_NAMES_H

#include "os/file.h"

#include <cstdint>
#include <functional>
#include <string>

namespace os::kept_names {

/* What moves with every create, rename or removal in a folder: POSIX its
 * device, inode, modification and change times; Win32 its creation and
 * last-write times.  modified in nanoseconds since 1970, for its age. */
struct Stamp {
    uint64_t volume = 0, id = 0;
    int64_t modified = 0, changed = 0;
    bool operator==(const Stamp &) const = default;
};

/* The platform's: the stamp of the folder `key` (a folder_key()). */
bool stamp_of(const std::string &key, Stamp *out);

/* The folder of dir as the kept names know it: without the separators at
 * its end (but for a root's). */
std::string folder_key(const std::string &dir);

/* take(names) from dir's kept names, or from a listing of it, kept when
 * it can be trusted (kept_names.cpp says when). */
Status take(const std::string &dir, const std::function<void(const FolderNames &)> &take);

/* Every kept listing dropped (when a change could not be noted). */
void forget_all() noexcept;

} // namespace os::kept_names

#endif
