/*
 * fake_engine.h - a recording engine for the tests of the batch, the
 * commands and the dialog (portable: built natively and for Windows).
 *
 * Implements every operation of engine/dbi.h over a scripted catalogue of
 * aliases and tables, records each call with its arguments and result, and
 * checks handles as the real engine does (a null, closed or foreign handle
 * is refused with DBIERR_INVALIDHANDLE, which the tests look for).
 *
 * In-process tests load a Script; child processes (the recording
 * pdxkeep.exe) take their script from the environment:
 *   PDXKEEP_FAKE_ALIASES  "NAME=TYPE;NAME=TYPE;..." in catalogue order,
 *                         each STANDARD alias with the tables A and B
 *   PDXKEEP_FAKE_LOG      file that receives every call, one per line
 *   PDXKEEP_FAKE_NO_ENGINE  "1": DbiInitFn fails as with no engine present,
 *                         and every later call finds no session
 *   PDXKEEP_FAKE_WORK_MS  each DbiCopyTable and DbiDoRestructure takes this
 *                         long, calling the progress callback every 20 ms
 *                         (a long run of the dialog, without large tables)
 *   PDXKEEP_FAKE_LATE_FAIL  a table name: its copies inside a group fail
 *                         with DBIERR_IO when the group ends
 *   PDXKEEP_FAKE_DAMAGED  a table name: the check of its copy in place
 *                         (DbiCheckTable) finds it damaged (DBIERR_CORRUPT)
 *
 * A copy is put in place by DbiCopyTable outside a group, or by
 * DbiEndCopyGroup (when its placeResult is none); DbiOpenCopyList lists
 * those of the database, one member each (the destination's name with
 * ".DB"), and DbiCheckTable of that member gives its table's checkResult.
 * With DbiRegisterCopyCheck, the call that puts a copy in place reports
 * that result to its callback, logged as "CopyChecked(PATH) = RESULT"
 * after the call's own line.
 *
 * DbiRegisterProgressCallback is not recorded (the dialog registers it
 * around every run); the callback is called only as above.
 */
#ifndef PDXKEEP_TESTS_FAKE_ENGINE_H
#define PDXKEEP_TESTS_FAKE_ENGINE_H

#include <functional>
#include <string>
#include <vector>

#include "engine/dbi.h"

namespace fake_engine {

struct Table {
    std::string name;                  /* szName of its table-list entry */
    DBIResult copyResult = DBIERR_NONE;
    DBIResult openResult = DBIERR_NONE;
    DBIResult restructureResult = DBIERR_NONE;
    /* Of putting a copy in place when its group ends (DbiEndCopyGroup),
     * for a copy that DbiCopyTable accepted inside a group. */
    DBIResult placeResult = DBIERR_NONE;
    /* Of DbiCheckTable on its copy in place. */
    DBIResult checkResult = DBIERR_NONE;
};

struct Alias {
    std::string name;
    std::string type = "STANDARD";
    DBIResult openResult = DBIERR_NONE;     /* of DbiOpenDatabase */
    DBIResult listOpenResult = DBIERR_NONE; /* of DbiOpenTableList */
    DBIResult listEndResult = DBIERR_EOF;   /* the read after the last table */
    std::vector<Table> tables;
};

/* The nth call (1-based) of the operation named fails with result and
 * does nothing else: a read does not advance, a close closes nothing. */
struct InjectedFailure {
    std::string operation;         /* "DbiCloseCursor", ... */
    int nth;
    DBIResult result;
};

struct Script {
    int workMilliseconds = 0;      /* PDXKEEP_FAKE_WORK_MS */
    std::vector<Alias> catalogue;
    DBIResult catalogueEndResult = DBIERR_EOF;
    bool sessionOpen = true;       /* false: DbiInitFn must open it */
    bool initFails = false;        /* DbiInitFn fails, the session stays closed */
    std::string tableType = "PARADOX";
    std::vector<InjectedFailure> failures;
    /* Every call of this operation throws std::bad_alloc, as code in the
     * caller's process that ran out of memory would. */
    std::string throwsOutOfMemory;
};

/* Replaces the script, clears the record and the handles. */
void Load(const Script &script);

/* Reads PDXKEEP_FAKE_ALIASES and PDXKEEP_FAKE_LOG; session closed. */
void LoadFromEnvironment();

/* Every call so far, as "Name(arg, arg) = 0xNNNN". */
const std::vector<std::string> &Calls();

/* Called on the calling thread after each call has been recorded. */
void SetCallHook(std::function<void(const std::string &call)> hook);

/* Calls whose result was DBIERR_INVALIDHANDLE: a caller fault. */
size_t InvalidHandleCalls();

/* The table cursors (DbiOpenTable) open now. */
size_t OpenTableCursors();

/* Text appended to the record of DbiExit (the Wine tests note the windows
 * still alive there); null for none. */
void SetExitNote(std::function<std::string()> note);

} // namespace fake_engine

#endif
