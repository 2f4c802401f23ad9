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
 * Only the calling thread's work counts: a helper thread of the engine
 * (a background flush) moves no bytes through here.
 */
#ifndef PDXKEEP_OS_PROGRESS_H
#define PDXKEEP_OS_PROGRESS_H

#include <cstdint>

namespace os {

/* Every 1 MiB: one chunk of copy_data.  A disk moves that in a few
 * milliseconds, so even a slow one gives several calls a second. */
constexpr uint64_t progress_step = uint64_t(1) << 20;

/* bytes: moved by this thread since the sink was set. */
using ProgressSink = void (*)(void *context, uint64_t bytes);

/* Sets this thread's sink (null: none) and starts its count at 0.  The
 * file operations that the sink itself makes are not reported to it. */
void set_progress_sink(ProgressSink sink, void *context);

/* For the file layer's two halves. */
void progress_moved(uint64_t bytes);    /* after a read, write or copy step */
void progress_tick();                   /* after a file was opened */

} // namespace os

#endif
