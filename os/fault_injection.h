/*
 * os/fault_injection.h - the file layer's fault injection, for tests.
 *
 * Every operation of the file layer that touches the disk (open, read,
 * write, flush, truncate, rename, remove, mkdir; POSIX: the flush of a
 * folder) counts itself, in one count for the whole process.  A test picks
 * one of them by its number and what happens there:
 *  - a loud fault: the operation fails (an I/O error, a full disk) without
 *    doing anything, or the process ends on the spot (as in a crash: what
 *    was written stays in the system's cache and reaches the disk);
 *  - a silent fault of a disk or a driver: a write that reports success
 *    but changed a byte or wrote nothing;
 *  - a power cut (inject_power_cut): the disk keeps only what was made
 *    durable before that operation.
 * A loop over n = 1, 2, 3 ... so visits every step of a job.
 *
 * This is no part of the program's interface (os/file.h); the program's
 * own code never includes it.
 */
#ifndef PDXKEEP_OS_FAULT_INJECTION_H
#define PDXKEEP_OS_FAULT_INJECTION_H

#include "os/file.h"

#include <cstdint>
#include <string>
#include <vector>

namespace os {

enum class Fault {
    none,
    io_error,       /* the operation fails with Err::io */
    disk_full,      /* the operation fails with Err::disk_full */
    kill,           /* the process ends at once (_exit), as in a crash */
    /* Silent faults of a disk or a driver, for the read-back checks: both
     * hit only File::write_at (any other operation with that number goes on
     * normally), and the write reports success. */
    corrupt_write,  /* the middle byte of the data written is changed */
    lost_write,     /* nothing is written */
};

/* From now on, the n-th (1-based) counted operation gets the fault.
 * n = 0 or Fault::none turns injection off and resets the count. */
void inject_fault(uint64_t n, Fault f);
/* The same, counting only the operations on paths that end with suffix
 * (the operations on one file come in a fixed order even when another
 * thread works on another file meanwhile).  With persistent, the n-th
 * and every later one gets it: a disk that has gone bad, not a passing
 * error that a second try gets past. */
void inject_fault_on(const std::string &suffix, uint64_t n, Fault f, bool persistent = false);
/* Counted operations since the last inject_fault. */
uint64_t fault_counter();

/* Called at every counted operation (n, the path it was given) before the
 * fault check; null turns it off.  A test uses it to act at a known step,
 * for example to change a file while a job reads it.  File operations the
 * hook itself makes are neither counted nor hooked. */
using FaultHook = void (*)(uint64_t n, const std::string &path);
void set_fault_hook(FaultHook hook);

/* free_space() asks the hook first: a disk of a chosen size, for the tests
 * of what a copy does when there is room for some copies but not all (a
 * real disk that small needs a mount a test cannot make).  The hook gives
 * false for a folder it does not answer for; null turns it off.  File
 * operations the hook makes are neither counted nor hooked. */
using FreeSpaceHook = bool (*)(const std::string &dir, uint64_t *bytes);
void set_free_space_hook(FreeSpaceHook hook);

/* From now on (until called with false), FamilyLock takes the own lock
 * file of each key, as on a platform without the locks of the folder's
 * lock file, so that the tests run that path too. */
void use_own_lock_files(bool on);

/*
 * The power cut: a model of what a file system promises about a crash of
 * the whole machine, which a kill does not show (the system's cache keeps
 * every write of a killed process).  It holds exactly what POSIX promises
 * and no more:
 *  - the data of a file are on the disk once a flush of that file
 *    (File::flush, flush_together) has returned success; its name is not;
 *  - a folder's names (creates, renames, removals) are on the disk once a
 *    flush of that folder (flush_dir) has returned success;
 *  - a flush that failed makes nothing durable, and what it covered stays
 *    undurable after a later flush that succeeds (Linux reports a failed
 *    write-back once and may drop the pages: a later fsync returns success
 *    without them).  Only what changed again since the failure counts then;
 *  - nothing else is promised, in particular no order between two changes
 *    of a folder, or between a file's data and a rename of it.
 * NTFS promises more (a rename with MOVEFILE_WRITE_THROUGH is durable when
 * it returns; its log keeps a folder's changes in order), so a job that is
 * safe under this model is safe there too.  The model runs on POSIX only;
 * it needs a file's identity (device and inode) to follow it through its
 * renames.
 *
 * inject_power_cut(n, folders): from the n-th counted operation on (counted
 * as since the last inject_fault, which it leaves armed: a test may make an
 * earlier operation fail too), the power is gone: that operation and every
 * later one fails with Err::io and changes nothing.  Only the files of
 * `folders` (their plain files, not their subfolders) are followed; what
 * they hold now counts as durable.
 * n = 0 arms the model without a cut: power_cut_now() cuts the power
 * where the test stands (after a job, to see what the job made durable).
 * power_back(how): ends the simulation.  When the power went, each folder
 * is made to hold what the disk would hold when the power comes back, as
 * `how` picks among the states the model allows, and true is returned;
 * else nothing changes and false is returned.  Fault injection is off
 * after it either way.
 */
enum class PowerCut {
    lost,   /* nothing since the last flushes: the folders' names and the
               files' data as last made durable */
    kept,   /* every change of the folders' names reached the disk, no data
               that was not flushed did: renames before the data they name,
               as POSIX allows (and a file system that orders its changes of
               names, at the point of the cut) */
    torn,   /* every other change of a folder's names reached the disk
               (the first, third ... in the order of the names; a rename
               is one change, whole or not at all); a file written since
               its last flush has its new size, and alternate 512-byte
               sectors of its new data (the first, third ...) and of its
               durable data */
    torn_rest, /* torn, the other way round: the changes and sectors that
               torn leaves out, and none of those it takes */
};
void inject_power_cut(uint64_t n, const std::vector<std::string> &folders);
void power_cut_now();
bool power_back(PowerCut how);

} // namespace os

#endif
