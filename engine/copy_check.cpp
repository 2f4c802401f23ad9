/*
 * engine/copy_check.cpp - the check of each copy in place, and the thread
 * that checks a group's copies (copy_check.h).
 */
#include "engine/copy_check.h"

#include "engine/check.h"
#include "engine/errors.h"
#include "os/progress.h"

#include <algorithm>
#include <chrono>
#include <exception>

namespace engine {

CopyCheckOutcome check_copy(const CopyCheckItem &item) noexcept
{
    CopyCheckOutcome o;
    o.slot = item.slot;
    try {
        /* The copy's lock was let go a moment ago, and its reader keeps
         * this process's replacements of it waiting: no look at the lock
         * (which would cost a name lookup per copy, a scan of the folder
         * under Wine once the folder's lock file is gone). */
        o.result = check_table_at(item.path, item.dir, item.base, item.names, &o.warnings,
                                  false);
        if (o.result != DBIERR_NONE)
            o.text = last_error_text();
    } catch (...) {
        o.result = fail_exception();
        o.warnings = 0;
        try {
            o.text = last_error_text();
        } catch (...) {
            o.text.clear(); /* the result says it: out of memory */
        }
    }
    return o;
}

CopyChecker::~CopyChecker()
{
    if (!thread_.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(m_);
        abandoned_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

void CopyChecker::add(CopyCheckItem item)
{
    Queued q{std::move(item), nullptr};
    q.reader = std::make_unique<FamilyReader>(q.item.dir, q.item.base);
    if (!thread_.joinable() && !no_thread_) {
        {
            std::lock_guard<std::mutex> lock(m_);
            ending_ = false;
        }
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::exception &) {
            no_thread_ = true; /* checked here, one after the other */
        }
    }
    std::unique_lock<std::mutex> lock(m_);
    if (no_thread_) {
        added_++;
        lock.unlock();
        CopyCheckOutcome o = check_copy(q.item);
        q.reader.reset();
        lock.lock();
        keep(std::move(o), lock);
        return;
    }
    queue_.push_back(std::move(q));
    added_++;
    lock.unlock();
    cv_.notify_all();
}

void CopyChecker::keep(CopyCheckOutcome o, std::unique_lock<std::mutex> &) noexcept
{
    try {
        done_.push_back(std::move(o));
    } catch (...) {
        /* not kept: the caller checks that copy itself */
    }
    finished_++;
}

std::vector<CopyCheckOutcome> CopyChecker::finish()
{
    std::unique_lock<std::mutex> lock(m_);
    ending_ = true;
    cv_.notify_all();
    /* The copies still queued are checked here too, from the other end of
     * the queue, while the thread takes them from the front: the caller
     * would only wait, and a group committed at its end (a backup of
     * thousands of small tables is one commit) has every check still to
     * make.  Here is the calling thread, as for a check_here(). */
    while (!queue_.empty()) {
        Queued q = std::move(queue_.back());
        queue_.pop_back();
        lock.unlock();
        CopyCheckOutcome o = check_copy(q.item);
        q.reader.reset();
        lock.lock();
        keep(std::move(o), lock);
    }
    while (finished_ < added_) {
        cv_.wait_for(lock, std::chrono::milliseconds(os::progress_wait_piece_ms));
        lock.unlock();
        os::progress_waited();
        lock.lock();
    }
    lock.unlock();
    if (thread_.joinable())
        thread_.join();
    lock.lock();
    std::vector<CopyCheckOutcome> out = std::move(done_);
    done_.clear();
    /* in the order the copies came: the two ends met somewhere between */
    std::sort(out.begin(), out.end(),
              [](const CopyCheckOutcome &a, const CopyCheckOutcome &b) { return a.slot < b.slot; });
    added_ = finished_ = 0;
    return out;
}

void CopyChecker::run() noexcept
{
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
        cv_.wait(lock, [this] { return abandoned_ || ending_ || !queue_.empty(); });
        if (abandoned_ || queue_.empty())
            return;
        Queued q = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        CopyCheckOutcome o = check_copy(q.item);
        /* A copy or pack of the family in this process may go on now. */
        q.reader.reset();
        lock.lock();
        keep(std::move(o), lock);
        cv_.notify_all();
    }
}

} // namespace engine
