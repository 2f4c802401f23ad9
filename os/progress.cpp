/*
 * os/progress.cpp - the per-thread progress sink of the file layer.
 *
 * The cost when no sink is set is one thread-local load per operation; with
 * one, an addition and a compare, and the sink's own work once a step.
 */
#include "os/progress.h"

namespace os {

namespace {

struct ThreadProgress {
    ProgressSink sink = nullptr;
    void *context = nullptr;
    uint64_t bytes = 0;         /* moved since the sink was set */
    uint64_t next = 0;          /* the sink is called when bytes reaches this */
    bool inside = false;        /* the sink runs: its own file work is not counted */
};

thread_local ThreadProgress t_progress;

void call_sink(ThreadProgress &p)
{
    p.next = p.bytes + progress_step;
    p.inside = true;
    p.sink(p.context, p.bytes);
    p.inside = false;
}

} // namespace

void set_progress_sink(ProgressSink sink, void *context)
{
    ThreadProgress &p = t_progress;
    p.sink = sink;
    p.context = context;
    p.bytes = 0;
    p.next = progress_step;
    p.inside = false;
}

void progress_moved(uint64_t bytes)
{
    ThreadProgress &p = t_progress;
    if (!p.sink || p.inside)
        return;
    p.bytes += bytes;
    if (p.bytes >= p.next)
        call_sink(p);
}

void progress_tick()
{
    ThreadProgress &p = t_progress;
    if (p.sink && !p.inside)
        call_sink(p);
}

} // namespace os
