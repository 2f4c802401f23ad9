/*
 * engine/replace_calls.cpp - DbiGetReplaceState and DbiRecoverTable: a
 * table's unfinished copy or pack, looked at and put right (the
 * replacement itself: engine/replace.h).
 */
#include "engine/call.h"
#include "engine/errors.h"
#include "engine/names.h"
#include "engine/replace.h"

#include <string>

using namespace engine;

// Reports one state from a single look at the family: the first condition that holds wins, and the
// file named is the one behind it.
extern "C" DBIResult DbiGetReplaceState(const char *pszTablePath, DBIReplaceState *peState,
                                        char *pszFile)
try {
    Call call;
    if (DBIResult r = call.check())
        return r;
    // Cleared before the arguments are checked, so a call that fails after this point leaves an
    // empty name and not the buffer's old content.
    if (pszFile)
        *pszFile = '\0';
    std::string dir, base;
    if (!peState || !split_table_path(pszTablePath, &dir, &base))
        return fail(DBIERR_INVALIDPARAM, "DbiGetReplaceState: no table path or no state variable");
    *peState = dbiREPLACENONE;
    FamilyLook look;
    if (os::Status st = look_at_family(dir, base, &look); !st)
        return fail_os(st, "list", DBIERR_DIRNOTFOUND);
    std::string file;
    // The order matters where several hold: a journal beside leftovers gives dbiREPLACEINTERRUPTED
    // and the journal's path. For a running owner no file is named.
    if (look.owner_at_work) {
        *peState = dbiREPLACERUNNING;
    } else if (!look.not_files.empty()) {
        *peState = dbiREPLACEBLOCKED;
        file = os::join(dir, look.not_files[0]);
    } else if (!look.journal.empty()) {
        *peState = dbiREPLACEINTERRUPTED;
        file = os::join(dir, look.journal);
    } else if (!look.leftovers.empty()) {
        *peState = dbiREPLACELEFTOVERS;
        file = os::join(dir, look.leftovers[0]);
    } else if (!look.stale_lock.empty()) {
        *peState = dbiREPLACESTALELOCK;
        file = os::join(dir, look.stale_lock);
    }
    // A path that put_text refuses costs the caller the name but not the state: the call still
    // succeeds.
    if (pszFile && !put_text(pszFile, DBIMAXPATHLEN + 1, file))
        *pszFile = '\0';
    return DBIERR_NONE;
} catch (...) {
    return fail_exception();
}

extern "C" DBIResult DbiRecoverTable(const char *pszTablePath, BOOL16 *pbDone)
try {
    Call call;
    if (DBIResult r = call.check())
        return r;
    if (pbDone)
        *pbDone = DBI_FALSE16;
    std::string dir, base;
    if (!split_table_path(pszTablePath, &dir, &base))
        return fail(DBIERR_INVALIDPARAM, "DbiRecoverTable: no table path");
    FamilyRecovery r = recover_family(dir, base);
    if (!r.ok())
        return fail(r.result, r.text);
    // Removing a lock counts as done too. A recovery that succeeds with neither leaves FALSE
    // beside DBIERR_NONE, so the result alone does not tell whether something was changed.
    if (pbDone && (r.state == FamilyRecovery::State::done || r.lock_removed))
        *pbDone = DBI_TRUE16;
    return DBIERR_NONE;
} catch (...) {
    return fail_exception();
}
