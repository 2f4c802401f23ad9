/*
 * os/fault.h - the fault injector's side of the file layer (internal).
 *
 * Each implementation calls count_disk_op() once at the start of every
 * operation that touches the disk (open, read, write, flush, truncate,
 * rename, remove, mkdir).  When that operation is the one a test picked,
 * the call either returns the injected error (the operation must then fail
 * without doing anything) or ends the process on the spot.
 */
#ifndef PDXKEEP_OS_FAULT_H
#define PDXKEEP_OS_FAULT_H

#include "os/file.h"

namespace os {

/* Err::ok, or the injected failure for this operation. */
Status count_disk_op(const std::string &path);

/* copy_data through a buffer, with read_some and write_at (file_common.cpp);
 * the implementations fall back to it. */
Status copy_data_buffered(File &src, uint64_t src_off, File &dst, uint64_t dst_off,
                          uint64_t n, uint64_t *copied);

/* A create, rename or removal in the folder of `path` by this process,
 * for the kept folder names of list_family_names (file_posix.cpp): made
 * before the change, told what it added or removed, and noted when it
 * goes.  A no-op on Win32, which keeps no names. */
class FolderChange {
public:
    explicit FolderChange(const std::string &path);
    ~FolderChange();
    void added(const std::string &name) { added_.push_back(name); }
    void removed(const std::string &name) { removed_.push_back(name); }

private:
    std::string key_;
    std::vector<std::string> added_, removed_;
};

} // namespace os

#endif
