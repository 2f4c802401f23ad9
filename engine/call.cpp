/*
 * engine/call.cpp - the call guard, and the relay of the file layer's
 * progress to the session's callback (call.h).
 */
#include "engine/call.h"

#include "engine/errors.h"
#include "engine/handles.h"
#include "engine/session.h"
#include "os/progress.h"

namespace engine {

namespace {

thread_local int t_call_depth = 0;          /* Calls alive on this thread */
thread_local bool t_in_progress = false;    /* the progress callback runs */

/* The file layer's sink during an engine call: hands the count on to the
 * session's callback, which may have been removed meanwhile. */
void report_progress(void *, uint64_t bytes)
{
    Session &s = session();
    if (!s.progress)
        return;
    DBIProgressDesc d;
    d.iBytesLow = uint32_t(bytes);
    d.iBytesHigh = uint32_t(bytes >> 32);
    /* Cleared however the callback leaves (an exception passes on to the
     * entry point, which turns it into a result). */
    struct InCallback {
        InCallback() { t_in_progress = true; }
        ~InCallback() { t_in_progress = false; }
    } in_callback;
    s.progress(&d, s.progress_data);
}

} // namespace

Call::Call() : lock_(session().mutex)
{
    if (t_in_progress) {
        /* The callback runs in the middle of another call, whose objects
         * are in use: nothing may change them under it. */
        state_ = fail(DBIERR_INCALLBACK, "an engine call from inside the progress callback");
        return;
    }
    state_ = session().open ? DBIERR_NONE
                          : fail(DBIERR_NOTINITIALIZED, "the engine session is not open");
    outermost_ = t_call_depth++ == 0;
    if (outermost_ && session().progress)
        os::set_progress_sink(report_progress, nullptr);
}

Call::~Call()
{
    if (state_ == DBIERR_INCALLBACK)
        return;
    t_call_depth--;
    if (outermost_)
        os::set_progress_sink(nullptr, nullptr);
}

DBIResult Call::check_database(hDBIDb h, const char *what, Database **db) const
{
    *db = nullptr;
    if (state_ != DBIERR_NONE)
        return state_;
    *db = find_database(h);
    if (!*db)
        return fail(DBIERR_INVALIDHANDLE, std::string(what) + ": not an open database");
    return DBIERR_NONE;
}

} // namespace engine
