/*
 * engine/copy_check.h - the check of each copy in place (DbiRegisterCopyCheck),
 * internal: for a copy group on a thread of its own, while the caller goes
 * on with the next copies.  copy.h says when a copy is handed over and why
 * that order is safe.
 */
#ifndef PDXKEEP_ENGINE_COPY_CHECK_H
#define PDXKEEP_ENGINE_COPY_CHECK_H

#include "engine/dbi.h"
#include "engine/replace.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace engine {

/* One copy in place, to be checked where it lies. */
struct CopyCheckItem {
    size_t slot = 0;                    /* the copy's place in the database's CopyRecord::list */
    std::string dir;                    /* its destination folder */
    std::string base;                   /* its .DB's name without the extension */
    std::string path;                   /* its .DB there */
    std::vector<std::string> names;     /* the names of its members there, as the copy put them */
};

/* What the check of a copy found. */
struct CopyCheckOutcome {
    size_t slot = 0;                    /* as in its CopyCheckItem */
    DBIResult result = DBIERR_NONE;     /* as DbiCheckTable gives it */
    uint32_t warnings = 0;
    std::string text;                   /* the engine's words; empty for a sound copy */
};

/* The check of one copy, on this thread, now: check_table_at over the
 * names the copy put in place.  Lets no exception out (out of memory is
 * DBIERR_NOMEMORY, in words). */
CopyCheckOutcome check_copy(const CopyCheckItem &item) noexcept;

/*
 * The checks of a group's copies: add() hands one over, and the checker's
 * thread (started at the first) checks them one after the other, in the
 * order they came; finish() checks on the calling thread too what is
 * still queued then (from the queue's other end: the caller would only
 * wait), waits for the last and gives their outcomes.
 * A copy whose outcome is not among them (add() failed, or its outcome
 * could not be kept: out of memory) is the caller's to check.  Each
 * copy's family has a FamilyReader from add() until its
 * check is done, so that a copy or pack of it in this process waits.  The
 * thread calls nothing of the engine's interface and holds no Call: it
 * runs check_table_at on names it is given (it never lists a folder,
 * whose kept names the calling thread's creates and renames are keeping
 * current meanwhile, os/file_posix.cpp), with no progress sink.  Where no
 * thread can be had, add() checks the copy at once.
 * The calling thread's: everything but the thread's own run().
 */
class CopyChecker {
public:
    CopyChecker() = default;
    /* Stops after the check under way; the others are dropped. */
    ~CopyChecker();
    CopyChecker(const CopyChecker &) = delete;
    CopyChecker &operator=(const CopyChecker &) = delete;

    /* May throw (out of memory): then the copy is not handed over. */
    void add(CopyCheckItem item);
    /* Every check done (the caller's progress sink is called meanwhile, as
     * in any other wait), the thread gone, and the outcomes, in the order
     * the copies came.  The checker may be used again after. */
    std::vector<CopyCheckOutcome> finish();

private:
    void run() noexcept;
    struct Queued {
        CopyCheckItem item;
        std::unique_ptr<FamilyReader> reader;
    };
    void keep(CopyCheckOutcome o, std::unique_lock<std::mutex> &lock) noexcept;
    std::thread thread_;
    bool no_thread_ = false;
    std::mutex m_;                          /* guards what follows */
    std::condition_variable cv_;
    std::deque<Queued> queue_;
    std::vector<CopyCheckOutcome> done_;
    size_t added_ = 0, finished_ = 0;       /* copies handed over, and checked */
    bool ending_ = false, abandoned_ = false;
};

} // namespace engine

#endif
