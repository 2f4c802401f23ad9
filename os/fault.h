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

#include "os/fault_injection.h"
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

/* The file layer's own operations for the power-cut model and the hook,
 * while one of these lives on the thread: neither counted nor hooked. */
class Uncounted {
public:
    Uncounted();
    ~Uncounted();
    Uncounted(const Uncounted &) = delete;
    Uncounted &operator=(const Uncounted &) = delete;

private:
    bool was_;
};

/* ---- the power-cut model (power_cut.cpp; os/fault_injection.h) ----
 * The implementations tell it what became durable, right after each
 * flush, whether it succeeded or failed.  Each call costs one atomic load
 * while no power cut is armed. */
void power_arm(const std::vector<std::string> &folders);   /* by inject_power_cut */
void power_disarm();            /* by inject_fault: the model forgets all */
bool power_armed();             /* a power cut is armed: the notes count */
bool power_gone();              /* the cut came: nothing more is durable */
void power_note_created(const File &f);     /* f is a new file (new inode) */
void power_note_flush(const File &f, bool ok);
void power_note_dir_flush(const std::string &dir, bool ok);

/* What the model needs of each implementation: which file an open file
 * or a name is (the same key for the same file through its renames), and
 * an open file's whole contents, read without the file pointer, the lock
 * or the fault counter.  Err::invalid where the platform has no model. */
struct FileKey {
    uint64_t volume = 0, index = 0;
    auto operator<=>(const FileKey &) const = default;
};
Status file_key(const File &f, FileKey *out);
/* The plain file at path, no link followed (Err::not_file otherwise). */
Status file_key_at(const std::string &path, FileKey *out);
Status read_whole(const File &f, std::vector<uint8_t> *out);

/* A create, rename or removal in the folder of `path` by this process,
 * for the kept folder names of list_family_names (kept_names.cpp): made
 * before the change, told what it added or removed, and noted when it
 * goes.  Nothing to do for a folder whose names are not kept. */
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
