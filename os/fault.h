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

#include <vector>

namespace os {

/* Err::ok, or the injected failure for this operation. */
Status count_disk_op(const std::string &path);

/* count_disk_op for File::write_at, which also takes the silent write
 * faults: *data may be pointed at a changed copy (kept in scratch), and
 * *skip set when nothing is to be written. */
Status count_write_op(const std::string &path, const void **data, size_t n,
                      std::vector<uint8_t> *scratch, bool *skip);

/* The start of free_space in both implementations: true when the test's
 * hook (set_free_space_hook) answered for dir, with *bytes its figure. */
bool faked_free_space(const std::string &dir, uint64_t *bytes);

/* The start of flush_together in both implementations: every file open,
 * then one counted operation each (file_common.cpp). */
Status count_flushes(const std::vector<File *> &files);

/* copy_data through a buffer, with read_some and write_at (file_common.cpp);
 * the implementations fall back to it. */
Status copy_data_buffered(File &src, uint64_t src_off, File &dst, uint64_t dst_off,
                          uint64_t n, uint64_t *copied, const CopySeen *seen);

/* A create, rename or removal in the folder of `path` by this process,
 * for the kept folder names of list_family_names (file_posix.cpp): made
 * before the change, told what it added or removed, and noted when it
 * goes.  A no-op on Win32, which keeps no names. */
class FolderChange {
public:
    explicit FolderChange(const std::string &path);
    ~FolderChange();
    /* The file name of path was added or removed.  Never throws: a name
     * that cannot be noted (out of memory) makes the kept names go, as
     * does an exception that passes while the change is under way, so
     * that they never miss a change that was made. */
    void added(const std::string &path) noexcept { note(&added_, path); }
    void removed(const std::string &path) noexcept { note(&removed_, path); }

private:
    void note(std::vector<std::string> *v, const std::string &path) noexcept;
    std::string key_;
    std::vector<std::string> added_, removed_;
    bool lost_ = false;
    int exceptions_ = 0;            /* std::uncaught_exceptions() when made */
};

} // namespace os

#endif
