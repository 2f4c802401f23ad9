/*
 * os/lock_sys.h - the platform's half of FamilyLock (internal): the calls
 * on one folder lock file that file_common.cpp's record of what this
 * process holds is built on.  The protocol is FamilyLock's (os/file.h).
 */
#ifndef PDXKEEP_OS_LOCK_SYS_H
#define PDXKEEP_OS_LOCK_SYS_H

#include "os/file.h"

#include <cstdint>
#include <string>

namespace os::lock_sys {

using Handle = intptr_t; /* a descriptor, or a HANDLE */

/* Whether the platform has the locks of the protocol. */
bool supported();
/* The lock file at path opened (created if need be, never through a
 * link), its gate held shared, and its name seen to give it still.
 * Counted as one disk operation. */
Status open(const std::string &path, Handle *out);
/* The byte at off, exclusive, without waiting: Err::busy when held. */
Status lock(Handle h, uint64_t off, const std::string &path);
void unlock(Handle h, uint64_t off);
/* No family is held through h any more: the file is removed if nobody
 * else holds the gate, and h closed. */
void close_last(Handle h, const std::string &path);
/* Whether another open holds the byte at off (h: an open of ours, or -1
 * to open path, which is then never created). */
bool held_elsewhere(Handle h, const std::string &path, uint64_t off);
/* The file at path removed when nobody holds its gate; true if it was. */
bool remove_unused(const std::string &path);

} // namespace os::lock_sys

#endif
