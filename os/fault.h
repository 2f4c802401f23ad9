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

} // namespace os

#endif
