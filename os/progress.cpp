/*
 * os/progress.cpp - the per-thread progress sink of the file layer.
 *
 * The cost when no sink is set is one thread-local load per operation; with
 * one, an addition and a compare, and the sink's own work once a step.
 */
#include "os/progress.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace os {

namespace {

struct ThreadProgress {
    ProgressSink sink = nullptr;
    void *context = nullptr;
    uint64_t bytes = 0;         /* moved since the sink was set */
    uint64_t next = 0;          /* the sink is called when bytes reaches this */
    uint64_t unflushed = 0;     /* written since the last flush */
    bool inside = false;        /* the sink runs: its own file work is not counted */
};

thread_local ThreadProgress t_progress;

void call_sink(ThreadProgress &p)
{
    p.next = p.bytes + progress_step;
    struct Inside {
        bool &flag;
        explicit Inside(bool &f) : flag(f) { flag = true; }
        ~Inside() { flag = false; }
    } inside(p.inside);
    p.sink(p.context, p.bytes);
}

} // namespace

void set_progress_sink(ProgressSink sink, void *context)
{
    ThreadProgress &p = t_progress;
    p.sink = sink;
    p.context = context;
    p.bytes = 0;
    p.next = progress_step;
    p.unflushed = 0;
    p.inside = false;
}

void progress_moved(uint64_t bytes, bool written)
{
    ThreadProgress &p = t_progress;
    if (!p.sink || p.inside)
        return;
    p.bytes += bytes;
    if (written)
        p.unflushed += bytes;
    if (p.bytes >= p.next)
        call_sink(p);
}

void progress_tick()
{
    ThreadProgress &p = t_progress;
    if (p.sink && !p.inside)
        call_sink(p);
}

void progress_waited() { progress_tick(); }

Status flush_with_progress(const std::function<Status()> &flush)
{
    ThreadProgress &p = t_progress;
    if (!p.sink || p.inside || p.unflushed < progress_flush_inline)
        return flush();
    p.unflushed = 0;
    return wait_with_progress(flush);
}

Status wait_with_progress(const std::function<Status()> &wait)
{
    ThreadProgress &p = t_progress;
    if (!p.sink || p.inside)
        return wait();
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    Status result;
    std::thread helper;
    try {
        helper = std::thread([&] {
            Status st;
            try {
                st = wait();
            } catch (...) { /* no exception may leave a thread */
                st = Status{Err::io, 0, std::string()};
            }
            std::lock_guard<std::mutex> lock(m);
            result = st;
            done = true;
            cv.notify_one();
        });
    } catch (const std::system_error &) {
        return wait(); /* no thread to be had: wait here */
    }
    std::unique_lock<std::mutex> lock(m);
    while (!cv.wait_for(lock, std::chrono::milliseconds(progress_wait_piece_ms),
                        [&] { return done; })) {
        lock.unlock();
        call_sink(p);
        lock.lock();
    }
    lock.unlock();
    helper.join();
    return result;
}

} // namespace os
