/*
 * paradox/pack_threads.cpp - the relay's thread and batches (see
 * pack_threads.h).
 */
#include "paradox/pack_threads.h"

#include "os/progress.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace paradox {

// Passes blocks from the calling thread to one worker through a ring of four fixed batches, or
// straight to the callbacks when start() did not get a thread. The caller fills the batch at
// handed_ % batches and the worker empties the one at done_with_ % batches; those two counters,
// under m_, decide who owns a batch. A stop or an exception on the worker only sets stopped_, so
// batches still drain, and finish() joins before it rethrows.
unsigned work_threads()
{
    const unsigned n = std::thread::hardware_concurrency();
    // hardware_concurrency() may return 0 when the count is unknown; the lower bound turns that
    // into 1.
    return std::clamp(n, 1u, 4u);
}

unsigned file_threads(size_t files)
{
    return unsigned(std::clamp<size_t>(files, 1, 8));
}

RelayCore::RelayCore(uint32_t block_size, std::function<bool(const Block &)> take,
                     std::function<bool()> batch_end)
    : bs_(block_size), take_(std::move(take)), batch_end_(std::move(batch_end))
{
}

bool RelayCore::end_batch()
{
    return !batch_end_ || batch_end_();
}

RelayCore::~RelayCore()
{
    if (thread_.joinable()) {
        {
            std::lock_guard<std::mutex> g(m_);
            done_ = true;
            // With stopped_ set the worker skips the blocks still queued, so the join waits for at
            // most the callback in progress.
            stopped_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
}

bool RelayCore::start()
{
    try {
        // Blocks of 4096 bytes give 256 a batch; a block above 1 MiB still gets a batch of one.
        per_ = std::max<size_t>(1, batch_bytes / bs_);
        for (Batch &b : batch_) {
            b.bytes.resize(per_ * bs_);
            b.blocks.reserve(per_);
        }
        thread_ = std::thread([this] { run(); });
    } catch (const std::exception &) {
        return false;
    }
    threaded_ = true;
    return true;
}

bool RelayCore::put(const Block &b)
{
    if (stopped_.load(std::memory_order_relaxed))
        return false;
    if (!threaded_)
        return put_made(b);
    uint8_t *at = slot();
    const size_t n = std::min<size_t>(b.bytes.size(), bs_);
    std::memcpy(at, b.bytes.data(), n);
    Block copy = b;
    copy.bytes = std::span<const uint8_t>(at, n);
    return put_made(copy);
}

uint8_t *RelayCore::slot()
{
    if (!threaded_) {
        single_.resize(bs_);
        return single_.data();
    }
    Batch &f = batch_[handed_ % batches];
    return f.bytes.data() + f.blocks.size() * bs_;
}

bool RelayCore::put_made(const Block &b)
{
    if (stopped_.load(std::memory_order_relaxed))
        return false;
    if (!threaded_) {
        // Here an exception from a callback leaves through put_made itself, not through finish().
        if (!take_(b) || !end_batch())
            stopped_ = true;
        return !stopped_;
    }
    Batch &f = batch_[handed_ % batches];
    f.blocks.push_back(b);
    if (f.blocks.size() == per_)
        hand_over();
    return true;
}

void RelayCore::finish()
{
    if (!threaded_) {
        stopped_ = true;
        return;
    }
    if (!batch_[handed_ % batches].blocks.empty())
        hand_over();
    {
        std::unique_lock<std::mutex> g(m_);
        done_ = true;
        cv_.notify_all();
        wait(g, [this] { return done_with_ == handed_; });
    }
    if (thread_.joinable())
        thread_.join();
    stopped_ = true; /* the sink is the walk's again: nothing more goes to it */
    if (error_)
        std::rethrow_exception(error_);
}

/* The batch filled goes to the thread; the next one is waited for until
 * the thread has done with it. */
void RelayCore::hand_over()
{
    std::unique_lock<std::mutex> g(m_);
    handed_++;
    cv_.notify_all();
    // With handed_ at 4 and done_with_ at 0, slot 4 % 4 = 0 is still the worker's; once done_with_
    // is 1 it can be cleared and refilled.
    wait(g, [this] { return handed_ - done_with_ < batches; });
    batch_[handed_ % batches].blocks.clear();
}

/* A slow disk may keep the thread in a write for long: the progress sink
 * of the walk's thread goes on being called meanwhile. */
template <typename Pred> void RelayCore::wait(std::unique_lock<std::mutex> &g, Pred ready)
{
    while (!cv_.wait_for(g, std::chrono::milliseconds(os::progress_wait_piece_ms), ready)) {
        // The worker needs m_ to count a batch as done, so the progress call must not hold it.
        g.unlock();
        os::progress_waited();
        g.lock();
    }
}

void RelayCore::run()
{
    for (;;) {
        size_t next;
        {
            std::unique_lock<std::mutex> g(m_);
            cv_.wait(g, [this] { return done_with_ < handed_ || done_; });
            // done_ alone does not end the loop: batches already handed over are taken first.
            if (done_with_ == handed_)
                return;
            next = done_with_;
        }
        for (const Block &b : batch_[next % batches].blocks) {
            if (stopped_.load(std::memory_order_relaxed))
                break;
            bool go_on = false;
            try {
                go_on = take_(b);
            } catch (...) {
                error_ = std::current_exception();
            }
            if (!go_on)
                stopped_ = true;
        }
        if (!stopped_.load(std::memory_order_relaxed)) {
            bool go_on = false;
            try {
                go_on = end_batch();
            } catch (...) {
                error_ = std::current_exception();
            }
            if (!go_on)
                stopped_ = true;
        }
        {
            std::lock_guard<std::mutex> g(m_);
            // Counted even after a stop, or hand_over() and finish() would wait forever.
            done_with_++;
        }
        cv_.notify_all();
    }
}

} // namespace paradox
