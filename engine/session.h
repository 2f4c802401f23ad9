/*
 * engine/session.h - the engine session's own state (internal): whether
 * it is open, and its progress callback.
 */
#ifndef PDXKEEP_ENGINE_SESSION_H
#define PDXKEEP_ENGINE_SESSION_H

#include "engine/dbi.h"

#include <mutex>

namespace engine {

/* One per process.  Its mutex is held by every entry point for the whole
 * call (engine/call.h) and guards everything the engine keeps, the
 * handle table too (engine/handles.h): the program has one thread, the
 * tests have more. */
struct Session {
    std::recursive_mutex mutex;
    bool open = false;                  /* between DbiInitFn and DbiExit */
    pfDBIProgress progress = nullptr;   /* DbiRegisterProgressCallback */
    void *progress_data = nullptr;
};

Session &session();

} // namespace engine

#endif
