/*
 * window_count.h - the recording engine's note at DbiExit: how many windows
 * of the calling thread are still alive when the session closes.
 */
#ifndef PDXKEEP_TESTS_WINE_WINDOW_COUNT_H
#define PDXKEEP_TESTS_WINE_WINDOW_COUNT_H

/* Makes DbiExit record " windows=N". */
void NoteWindowsAtExit();

#endif
