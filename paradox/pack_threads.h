/*
 * paradox/pack_threads.h - the threads of a pack, and what each may touch.
 *
 * A pack keeps a few cores busy where its work splits cleanly:
 *  - run_parts: work cut into parts that read shared data and write only
 *    their own part (the key index's sort by bucket, the .X lookups of a
 *    window by range of hashes);
 *  - BlockRelay: a walk of blocks on the caller's thread (reading,
 *    checking, copying records into new blocks) and the hashing and
 *    writing of each block on a thread of its own, about a megabyte of
 *    blocks at a time, so that a large table is read and written side by
 *    side.  All that thread touches is the relay's Sink, which the relay
 *    owns: the walk has no name for it until finish() has joined the
 *    thread and hands it back, so the compiler keeps the walk out of it.
 *    The blocks themselves cross in the relay's batches, each given to the
 *    thread whole and not touched by the walk until the thread is done
 *    with it.
 * Where the system will not start a thread, the same work runs on the
 * caller's thread, in the same order.
 */
#ifndef PDXKEEP_PARADOX_PACK_THREADS_H
#define PDXKEEP_PARADOX_PACK_THREADS_H

#include "paradox/table.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace paradox {

/* Threads for the work that splits evenly: four at most, since the memory,
 * not the cores, bounds it beyond that. */
unsigned work_threads();

/* Threads for jobs of a file each (the copies of the .X files, their
 * read-backs): one a file, at most eight.  Each holds about a megabyte
 * of its own file at a time (the copies share out one budget of pieces,
 * pack_write.cpp), so the cores bound it, not the memory; a job is
 * mostly reading, hashing and writing from the cache, and a table rarely
 * has more than a handful of indexes. */
unsigned file_threads(size_t files);

/* fn(0) .. fn(parts - 1), each but the first on a thread of its own (or
 * here, where the system will not start one), fn(0) here; back once all
 * are done, with the first exception of any thrown again. */
template <typename Fn> void run_parts(unsigned parts, const Fn &fn)
{
    std::vector<std::exception_ptr> errors(parts);
    auto part = [&](unsigned i) {
        try {
            fn(i);
        } catch (...) {
            errors[i] = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(parts);
    for (unsigned i = 1; i < parts; i++) {
        try {
            threads.emplace_back(part, i);
        } catch (const std::exception &) {
            part(i); /* no thread (or no memory for one): here, then */
        }
    }
    part(0);
    for (std::thread &t : threads)
        t.join();
    for (const std::exception_ptr &e : errors)
        if (e)
            std::rethrow_exception(e);
}

/* The thread and the batches of a BlockRelay, whatever its sink: `take` is
 * called for each block handed over, on the thread once start() has
 * succeeded, else at once on the caller's; `batch_end` (when set) after
 * the last block of each batch, before the batch's bytes go back to the
 * walk (without a thread, after each block). */
class RelayCore {
public:
    RelayCore(uint32_t block_size, std::function<bool(const Block &)> take,
              std::function<bool()> batch_end = {});
    ~RelayCore();
    RelayCore(const RelayCore &) = delete;
    RelayCore &operator=(const RelayCore &) = delete;

    bool start();
    bool put(const Block &b);
    uint8_t *slot();
    bool put_made(const Block &b);
    void finish();

private:
    static constexpr size_t batches = 4;
    static constexpr size_t batch_bytes = size_t(1) << 20;
    struct Batch {
        std::vector<uint8_t> bytes;
        std::vector<Block> blocks;
    };
    void hand_over();
    template <typename Pred> void wait(std::unique_lock<std::mutex> &g, Pred ready);
    void run();

    bool end_batch();

    const uint32_t bs_;
    const std::function<bool(const Block &)> take_;
    const std::function<bool()> batch_end_;
    /* The block being made when there is no thread (made by the first
     * slot()). */
    std::vector<uint8_t> single_;
    bool threaded_ = false;
    size_t per_ = 1;
    Batch batch_[batches];
    size_t handed_ = 0;         /* batches given to the thread (under m_) */
    size_t done_with_ = 0;      /* of them, done (under m_) */
    bool done_ = false;         /* no more batches come (under m_) */
    std::atomic<bool> stopped_{false};
    std::exception_ptr error_;
    std::mutex m_;
    std::condition_variable cv_;
    std::thread thread_;
};

/* Blocks handed from a walk to a thread that gives each to a Sink, a
 * callable bool(const Block &) that returns false to stop (the blocks
 * handed over after that are dropped); an exception of the sink stops it
 * too and is thrown again by finish().  A Sink may also have bool
 * batch_end(), called as RelayCore calls it: the blocks of a batch lie
 * one after another in its memory, and until then the sink may keep
 * pointers into them (to write a batch's blocks in one piece from where
 * they are).  The relay allocates nothing once started (its batches are
 * made by start()). */
template <typename Sink> class BlockRelay {
public:
    /* The sink is made here, of args, and lives in the relay. */
    template <typename... Args>
    explicit BlockRelay(uint32_t block_size, Args &&...args)
        : sink_(std::forward<Args>(args)...),
          core_(block_size, [this](const Block &b) { return sink_(b); }, batch_end_of(&sink_))
    {
    }

    /* Starts the thread; false when the system will not start one, and
     * the sink is then called on the walk's own thread as blocks come. */
    bool start() { return core_.start(); }
    /* b copied into the batch being filled; false once the sink has
     * stopped.  Without a thread b goes to the sink as it is. */
    bool put(const Block &b) { return core_.put(b); }
    /* The block_size bytes where the next block is to go, for a walk that
     * makes it there instead of copying it in: valid until the next put or
     * put_made.  Whatever was there before is left in them. */
    uint8_t *slot() { return core_.slot(); }
    /* The block made at slot() (b.bytes there), handed over as put hands
     * over its copy. */
    bool put_made(const Block &b) { return core_.put_made(b); }
    /* Every block handed over is done and the thread is gone: the sink,
     * back to the walk (a block put after this is dropped). */
    Sink &finish()
    {
        core_.finish();
        return sink_;
    }

private:
    static std::function<bool()> batch_end_of(Sink *s)
    {
        if constexpr (requires { s->batch_end(); })
            return [s] { return s->batch_end(); };
        else
            return {};
    }

    Sink sink_;
    /* After sink_: destroyed first, so the thread is gone before the sink. */
    RelayCore core_;
};

} // namespace paradox

#endif
