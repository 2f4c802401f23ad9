/*
 * engine/errors.cpp - the last error text and the mapping of results
 * (errors.h).
 */
#include "engine/errors.h"

#include <new>
#include <stdexcept>
#include <system_error>

namespace engine {

namespace {

// Keeps one error text per thread and turns file-layer statuses and C++ exceptions into DBIResult
// codes. File failures take their code from result_of and pass through fail, which stores the text
// and hands the code back. Exceptions are sorted in fail_exception, which stores its text itself
// under a guard.
thread_local std::string t_last_error;

} // namespace

DBIResult fail(DBIResult r, const std::string &text)
{
    t_last_error = text;
    return r;
}

// The reference is to the live string, so the next failure on this thread changes what the caller
// sees.
const std::string &last_error_text() { return t_last_error; }

DBIResult fail_exception() noexcept
{
    DBIResult r = DBIERR_INTERNAL;
    const char *text = "an unexpected failure inside the engine";
    try {
        // Rethrows the exception being handled so its type picks a clause; with none active, this
        // ends the process.
        throw;
    } catch (const std::bad_alloc &) {
        r = DBIERR_NOMEMORY;
        text = "out of memory";
    } catch (const std::length_error &) {
        r = DBIERR_NOMEMORY;
        text = "out of memory (a size beyond what can be allocated)";
    } catch (const std::system_error &e) {
        // Other system errors keep the preset DBIERR_INTERNAL and its text.
        if (e.code() == std::errc::resource_unavailable_try_again ||
            e.code() == std::errc::not_enough_memory) {
            r = DBIERR_NOMEMORY;
            text = "out of memory or threads";
        }
    } catch (...) {
    }
    /* The text itself needs memory, which may be what ran out. */
    try {
        t_last_error = text;
    } catch (...) {
        // Clearing needs no memory, so the code is still returned, with an empty text.
        t_last_error.clear();
    }
    return r;
}

DBIResult result_of(const os::Status &st, DBIResult missing)
{
    switch (st.err) {
    case os::Err::ok: return DBIERR_NONE;
    case os::Err::not_found: return missing;
    case os::Err::access: return DBIERR_NOACCESS;
    case os::Err::busy: return DBIERR_LOCKED;
    case os::Err::disk_full: return DBIERR_DISKFULL;
    case os::Err::path_too_long: return DBIERR_PATHTOOLONG;
    case os::Err::invalid: return DBIERR_INVALIDPARAM;
    case os::Err::not_file: case os::Err::link: return DBIERR_NOTSUPPORTED;
    case os::Err::exists: case os::Err::io: case os::Err::not_dir:
    case os::Err::too_many_files: return DBIERR_IO;
    }
    return DBIERR_IO;
}

DBIResult fail_os(const os::Status &st, const char *what, DBIResult missing)
{
    return fail(result_of(st, missing), os::describe(st, what));
}

} // namespace engine
