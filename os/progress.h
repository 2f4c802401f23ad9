/*
 * os/progress.h - how far the file work of this thread has got.
 *
 * A caller that must stay responsive during a long copy or pack (a window
 * that has to answer its messages, a console that shows progress) sets a
 * sink for its thread; the file layer then calls it
 *  - whenever the reads, writes and copies of this thread have moved
 *    another progress_step bytes, and
 *  - whenever this thread opens a file, which is between two members of a
 *    table's family (and between two tables),
 * so that the code doing the copy or the pack needs no calls of its own.
 * A flush after many bytes written can take seconds while the disk
 * catches up; with a sink set it runs on a helper thread, and this thread
 * calls the sink every 50 ms until it is done.
 * Only the calling thread's work counts: a helper thread of the engine
 * (a background flush) moves no bytes through here.
 */
#ifndef PDXKEEP_OS_PROGRESS_H
#define PDXKEEP_OS_PROGRESS_H

#include <cstdint>
#include <functional>

#include "os/file.h"

namespace os {

/* Every 1 MiB: one chunk of copy_data.  A disk moves that in a few
 * milliseconds, so even a slow one gives several calls a second. */
constexpr uint64_t progress_step = uint64_t(1) << 20;

/* bytes: moved by this thread since the sink was set. */
using ProgressSink = void (*)(void *context, uint64_t bytes);

/* Sets this thread's sink (null: none) and starts its count at 0.  The
 * file operations that the sink itself makes are not reported to it. */
void set_progress_sink(ProgressSink sink, void *context);

/* A flush waits on a helper thread (with the sink called meanwhile) only
 * after this much was written since the last flush: below it the disk is
 * done in a few milliseconds, not worth a thread. */
constexpr uint64_t progress_flush_inline = uint64_t(8) << 20;

/* For the file layer's two halves. */
void progress_moved(uint64_t bytes, bool written);  /* after a read, write or copy step */
void progress_tick();                               /* after a file was opened */
/* Runs flush as said above, and gives its result. */
Status flush_with_progress(const std::function<Status()> &flush);
/* Runs wait (which may keep the thread waiting on the disk, or on another
 * thread) on a helper thread, with the sink called every 50 ms meanwhile;
 * inline when there is no sink.  Gives wait's result. */
Status wait_with_progress(const std::function<Status()> &wait);
/* For a thread that waits on a helper of its own in pieces of
 * progress_wait_piece (as wait_with_progress does, without its thread):
 * called after each piece, it calls the sink. */
constexpr unsigned progress_wait_piece_ms = 50;
void progress_waited();

} // namespace os

#endif
