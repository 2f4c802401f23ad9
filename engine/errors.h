/*
 * engine/errors.h - the engine's results and its last error text
 * (internal).
 *
 * Every entry point returns a DBIResult and leaves a text for
 * DbiGetLastErrorText; these are the one way to set it, and the one
 * mapping of the file layer's results to the engine's.
 */
#ifndef PDXKEEP_ENGINE_ERRORS_H
#define PDXKEEP_ENGINE_ERRORS_H

#include "engine/dbi.h"
#include "os/file.h"

#include <string>

namespace engine {

/* Sets this thread's last error text and gives r back:
 *   return fail(DBIERR_NOSUCHTABLE, "no table CUSTOMER in /data"); */
DBIResult fail(DBIResult r, const std::string &text);
/* This thread's last error text (what fail() set last). */
const std::string &last_error_text();
/* The one mapping of a file operation's result to the engine's:
 * disk_full -> DBIERR_DISKFULL, access -> NOACCESS, busy -> LOCKED,
 * path_too_long -> PATHTOOLONG, invalid -> INVALIDPARAM, not_file (a
 * folder, FIFO or device where a table file should be) -> NOTSUPPORTED,
 * not_found -> `missing` (what is missing depends on the call), others
 * -> IO. */
DBIResult result_of(const os::Status &st, DBIResult missing);
/* result_of, with the operation's text as the last error. */
DBIResult fail_os(const os::Status &st, const char *what,
                  DBIResult missing = DBIERR_IO);

/* The result for a C++ exception that reached an entry point, which the
 * entry point returns from its catch handler: no exception leaves the
 * engine.  Out of memory (std::bad_alloc, std::length_error) and a thread
 * the system would not start give DBIERR_NOMEMORY, anything else
 * DBIERR_INTERNAL; the last error text says which.  Call only inside a
 * catch handler. */
DBIResult fail_exception() noexcept;

} // namespace engine

#endif
