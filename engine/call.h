/*
 * engine/call.h - the guard that every entry point holds for its whole
 * call (internal).
 */
#ifndef PDXKEEP_ENGINE_CALL_H
#define PDXKEEP_ENGINE_CALL_H

#include "engine/dbi.h"

#include <mutex>

namespace engine {

struct Database;

/* Held by every entry point for the whole call.  The outermost Call of a
 * thread sets the file layer's progress sink to the session's progress
 * callback (DbiRegisterProgressCallback) for as long as it lasts, so that
 * every copy, pack and recovery reports without code of its own. */
class Call {
public:
    Call();
    ~Call();
    Call(const Call &) = delete;
    Call &operator=(const Call &) = delete;
    /* DBIERR_NONE inside the session, else DBIERR_NOTINITIALIZED or, from
     * inside the progress callback, DBIERR_INCALLBACK (with the last error
     * text set). */
    DBIResult check() const { return state_; }
    /* The guard of every entry point on a database: check(), then h a
     * live database handle.  DBIERR_NONE with *db set, else the result to
     * return (DBIERR_INVALIDHANDLE, "<what>: not an open database"). */
    DBIResult check_database(hDBIDb h, const char *what, Database **db) const;

private:
    std::unique_lock<std::recursive_mutex> lock_;
    DBIResult state_;
    bool outermost_ = false;
};

} // namespace engine

#endif
