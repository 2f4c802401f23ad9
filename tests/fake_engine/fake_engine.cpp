/*
 * Answers the Dbi calls from a script held in memory instead of from real tables, and keeps a text
 * line with the result of nearly each call. Load or LoadFromEnvironment replaces the one shared
 * State; the calls then find aliases and tables in its catalogue, hand out handles, and return the
 * results that the script sets for them. A typical call builds its text, asks Injected whether it
 * must fail, checks its arguments, session and handles, and leaves through Record. Copies inside a
 * group are only noted until DbiEndCopyGroup puts them in place, after which copy lists and checks
 * can see them. The progress callback is kept outside State, so Load and DbiExit clear it
 * themselves.
 */
#include "tests/fake_engine/fake_engine.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <chrono>
#include <new>
#include <sstream>
#include <thread>

#include "paradox/family.h"

namespace fake_engine {
namespace {

// The kind decides which descriptor DbiGetNextRecord writes into the caller's buffer, so a new
// kind needs its own branch there.
enum class CursorKind { DatabaseList, TableList, Table, CopyList };

struct Cursor {
    CursorKind kind;
    // Stays 0 for a list of databases, which belongs to none; DbiCloseDatabase drops the cursors
    // whose value equals the handle being closed.
    hDBIDb database = 0;
    // Index of the next entry to hand out, so an entry already read is not given again by the same
    // cursor.
    size_t position = 0;
    size_t alias = 0;      /* index into the catalogue for table lists/tables */
    // The table's name as the script spells it, not as the caller did; DbiDoRestructure compares
    // it exactly.
    std::string table = {};
};

struct State {
    Script script;
    bool session = false;
    // One counter serves databases and cursors, so their numbers do not collide: a first database
    // gets 0x0100 and a list opened on it 0x0101.
    uint32_t nextHandle = 0x100;
    std::map<hDBIDb, size_t> databases;   /* handle -> catalogue index */
    std::map<hDBICur, Cursor> cursors;
    std::vector<std::string> calls;
    std::function<void(const std::string &)> hook;
    std::string logPath;
    size_t invalidHandles = 0;
    // Calls so far by operation name, counted from 1 by Injected; calls that later fail on an
    // argument or a handle count too.
    std::map<std::string, int> callCounts;
    // Makes the text that DbiExit adds to its recorded call; it outlives a Load.
    std::function<std::string()> exitNote;
    /* Open copy groups: the copies accepted in each, destination name and
     * the result of putting it in place. */
    std::map<hDBIDb, std::vector<std::pair<std::string, DBIResult>>> groups;
    /* The copies each database has put in place (destination names), and
     * for each copy's .DB member the check result of its table. */
    std::map<hDBIDb, std::vector<std::string>> placed;
    // The key is the full path of the copy's .DB. Closing the database leaves the entries here, so
    // a copy can still be checked afterwards; Load drops them.
    std::map<std::string, DBIResult> checkOfCopy;
    /* A copy list cursor's destination names. */
    std::map<hDBICur, std::vector<std::string>> copyLists;
    /* DbiRegisterCopyCheck of each database. */
    std::map<hDBIDb, std::pair<pfDBICopyChecked, void *>> copyChecks;
    /* DbiGetLastErrorText: what the last call set (only DbiCheckTable
     * sets a text; every other call leaves it empty). */
    std::string pendingError, lastError;
};

// The state is built on first use, so LoadFromEnvironment can run from another file's static
// initializer before main, whatever the order in which files are initialized.
State &S()
{
    static State state;
    return state;
}

// A null pointer gives the bare word null and an empty string gives a pair of quotes, so the
// recorded line tells the two apart.
std::string Text(const char *text)
{
    return text ? "\"" + std::string(text) + "\"" : "null";
}

// Pads to at least four digits: 0x100 becomes "0x0100". Larger values keep all their digits, and
// 16 characters hold the longest 32-bit value.
std::string Hex(unsigned value)
{
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%04X", value);
    return buffer;
}

/* Counts the call and tells whether the script makes it fail. */
bool Injected(const char *operation, DBIResult *result)
{
    // The scripted exception comes before the count, so such a call is neither counted nor
    // recorded, and std::bad_alloc passes through the Dbi function to its caller.
    State &s = S();
    if (s.script.throwsOutOfMemory == operation)
        throw std::bad_alloc();
    // Counting comes before the comparison, so a failure with nth 1 hits the first call of that
    // operation and nth 3 the third.
    int n = ++s.callCounts[operation];
    // The first matching entry wins. Without a match *result stays unset, which is why callers
    // read their variable only after a true return.
    for (const InjectedFailure &f : s.script.failures)
        if (f.operation == operation && f.nth == n) {
            *result = f.result;
            return true;
        }
    return false;
}

bool SameName(const std::string &a, const char *b)
{
    return os::iequals_ascii(a, b);
}

// Hands the result back unchanged, so that a call can record and return in one statement. A way
// out that bypasses this function leaves no line and keeps the previous error text.
DBIResult Record(const std::string &call, DBIResult result)
{
    State &s = S();
    std::string line = call + " = " + Hex(result);
    s.calls.push_back(line);
    // The text a call left in pendingError becomes the last error; a call that left none thereby
    // empties it. The clear is needed because a moved-from string has no promised content.
    s.lastError = std::move(s.pendingError);
    s.pendingError.clear();
    // Counted by result, so an injected DBIERR_INVALIDHANDLE counts as well.
    if (result == DBIERR_INVALIDHANDLE)
        ++s.invalidHandles;
    // The file is opened for appending and closed again for each line, so lines already written do
    // not depend on how the process ends. If it cannot be opened, the line is still in calls.
    if (!s.logPath.empty()) {
        if (FILE *f = std::fopen(s.logPath.c_str(), "ab")) {
            std::fprintf(f, "%s\n", line.c_str());
            std::fclose(f);
        }
    }
    // The hook runs last, so one that reads Calls() or the last error text already sees this call.
    if (s.hook)
        s.hook(line);
    return result;
}

hDBICur NewCursor(const Cursor &cursor)
{
    hDBICur handle = S().nextHandle++;
    S().cursors[handle] = cursor;
    return handle;
}

// Cuts the text to N - 1 characters and zeroes the rest, so the field is always terminated: a
// field of 8 takes at most 7 characters.
template <size_t N>
void Put(char (&field)[N], const std::string &text)
{
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), text.size() < N - 1 ? text.size() : N - 1);
}

/* The one member a copy to dest has: its .DB, named "<base>.DB". */
std::string CopyMemberName(const std::string &dest)
{
    // The last dot counts: "orders.db" gives "orders.DB", "a.b.db" gives "a.b.DB", and "orders"
    // without a dot gives "orders.DB".
    std::string file = os::file_part(dest);
    size_t dot = file.rfind('.');
    return (dot == std::string::npos ? file : file.substr(0, dot)) + ".DB";
}

/* A copy in place: listed, and its check's result noted by its path. */
void Place(hDBIDb database, const std::string &dest, DBIResult check)
{
    // Outside a group the list keeps growing with each lone copy until DbiBeginCopyGroup or
    // DbiCloseDatabase empties it.
    S().placed[database].push_back(dest);
    // ReportChecks builds the same key and DbiCheckTable looks it up by exact text, so the
    // spelling must stay the same in both. A second copy to the same path replaces the earlier
    // result.
    S().checkOfCopy[os::dir_part(dest) + CopyMemberName(dest)] = check;
}

/* The engine's check of each copy of dests in place, reported to the
 * database's DbiRegisterCopyCheck callback, with the result DbiCheckTable
 * gives for it; each report is logged as "CopyChecked(PATH) = RESULT"
 * after the call that made it. */
void ReportChecks(hDBIDb database, const std::vector<std::string> &dests)
{
    // Called after the copy or the end of the group has been recorded, and does nothing for a
    // database without a registered callback.
    State &s = S();
    auto it = s.copyChecks.find(database);
    if (it == s.copyChecks.end())
        return;
    // The pair is copied out of the map, so a callback that registers another one or removes
    // itself does not disturb this loop.
    const auto [told, data] = it->second;
    for (const std::string &dest : dests) {
        const std::string path = os::dir_part(dest) + CopyMemberName(dest);
        auto check = s.checkOfCopy.find(path);
        const DBIResult r = check == s.checkOfCopy.end() ? DBIERR_NONE : check->second;
        const std::string text = r == DBIERR_NONE ? std::string()
                                                  : path + ": block 1 (offset 0x800): scripted damage [fake]";
        // The line is written here and not through Record, because a report is no call: it must
        // not change the last error text or the count of invalid handles, and the hook does not
        // run for it.
        const std::string line = "CopyChecked(" + Text(path.c_str()) + ") = " + Hex(r);
        s.calls.push_back(line);
        if (!s.logPath.empty())
            if (FILE *f = std::fopen(s.logPath.c_str(), "ab")) {
                std::fprintf(f, "%s\n", line.c_str());
                std::fclose(f);
            }
        told(dest.c_str(), path.c_str(), r, 0, text.c_str(), data);
    }
}

} // namespace

namespace {

// Read again at each step of Work; null means that no progress is reported.
pfDBIProgress g_progress = nullptr;    /* DbiRegisterProgressCallback */
void *g_progressData = nullptr;

} // namespace

// Starts a new script with fresh handles, counts, recorded calls and no hook, so SetCallHook has
// to come after it. The log path and the exit note are carried over.
void Load(const Script &script)
{
    g_progress = nullptr;
    g_progressData = nullptr;
    State &s = S();
    // Saved before the assignment of an empty State below, which would otherwise wipe them.
    std::string logPath = s.logPath;
    std::function<std::string()> exitNote = s.exitNote;
    s = State();
    s.exitNote = exitNote;
    s.script = script;
    // A script with sessionOpen begins as if DbiInitFn had already succeeded; a further DbiInitFn
    // then gets DBIERR_ALREADYINIT.
    s.session = script.sessionOpen;
    s.logPath = logPath;
}

// Builds a script from environment variables. "Sales=STANDARD;Old=OTHER" gives two aliases, each
// with tables A and B; DbiOpenDatabase opens the first and refuses the second for its type.
void LoadFromEnvironment()
{
    Script script;
    // The program under test has to open the session itself with DbiInitFn.
    script.sessionOpen = false;
    if (const char *aliases = std::getenv("PDXKEEP_FAKE_ALIASES")) {
        std::stringstream list(aliases);
        std::string entry;
        while (std::getline(list, entry, ';')) {
            size_t equals = entry.find('=');
            // An entry without an equals sign is skipped, which covers the empty one between two
            // semicolons.
            if (equals == std::string::npos)
                continue;
            Alias alias;
            alias.name = entry.substr(0, equals);
            // Only the first equals sign separates: "X=Y=Z" is alias X of type "Y=Z".
            alias.type = entry.substr(equals + 1);
            alias.tables = {{"A"}, {"B"}};
            // The named table is copied without error but fails when its group is put in place.
            // The name must match in case, and the failure applies to that table in each alias.
            if (const char *late = std::getenv("PDXKEEP_FAKE_LATE_FAIL"))
                for (Table &table : alias.tables)
                    if (table.name == late)
                        table.placeResult = DBIERR_IO;
            // The copy itself succeeds and lands in place; the damage shows in the check reported
            // after it and in DbiCheckTable.
            if (const char *damaged = std::getenv("PDXKEEP_FAKE_DAMAGED"))
                for (Table &table : alias.tables)
                    if (table.name == damaged)
                        table.checkResult = DBIERR_CORRUPT;
            script.catalogue.push_back(alias);
        }
    }
    // Text that is not a number gives 0, and Work then returns at once.
    if (const char *work = std::getenv("PDXKEEP_FAKE_WORK_MS"))
        script.workMilliseconds = std::atoi(work);
    // Only the exact value "1" makes DbiInitFn fail; "0" or "yes" leaves it working.
    if (const char *none = std::getenv("PDXKEEP_FAKE_NO_ENGINE"))
        script.initFails = std::string(none) == "1";
    Load(script);
    // Set after Load, which keeps an earlier path: with the variable unset, logging stays as it
    // was.
    if (const char *log = std::getenv("PDXKEEP_FAKE_LOG"))
        S().logPath = log;
}

// The reference is to the live list: later calls add to it and Load empties it, so a caller that
// wants a fixed state must take a copy.
const std::vector<std::string> &Calls() { return S().calls; }

void SetCallHook(std::function<void(const std::string &)> hook) { S().hook = std::move(hook); }

size_t InvalidHandleCalls() { return S().invalidHandles; }

// Counts cursors on tables alone; open lists of databases, tables or copies are left out.
size_t OpenTableCursors()
{
    size_t open = 0;
    for (const auto &entry : S().cursors)
        open += entry.second.kind == CursorKind::Table;
    return open;
}

void SetExitNote(std::function<std::string()> note) { S().exitNote = std::move(note); }

} // namespace fake_engine

using namespace fake_engine;

extern "C" {

// The checks run in a fixed order: injected failure, arguments, the script's missing engine, then
// a session already open. When several apply, the first decides the result.
DBIResult DbiInitFn(uint16_t iVer, void *pEnv)
{
    std::string call = "DbiInitFn(" + std::to_string(iVer) + ", " +
                       (pEnv ? "env" : "null") + ")";
    if (DBIResult injected; Injected("DbiInitFn", &injected))
        return Record(call, injected);
    if (iVer != DBIINTFVER || pEnv)
        return Record(call, DBIERR_INVALIDPARAM);
    if (S().script.initFails)
        return Record(call, DBIERR_NOTINITIALIZED);
    if (S().session)
        return Record(call, DBIERR_ALREADYINIT);
    S().session = true;
    return Record(call, DBIERR_NONE);
}

DBIResult DbiExit(void)
{
    // The exit note is taken while the text is built, so it appears even when the exit then fails.
    std::string call = "DbiExit()" + (S().exitNote ? S().exitNote() : std::string());
    if (DBIResult injected; Injected("DbiExit", &injected))
        return Record(call, injected);
    if (!S().session)
        return Record(call, DBIERR_NOTINITIALIZED);
    // Ending the session drops its databases and cursors. The handle counter goes on, so a handle
    // kept from this session is not found in the next one.
    S().session = false;
    g_progress = nullptr;
    S().databases.clear();
    S().cursors.clear();
    return Record(call, DBIERR_NONE);
}

DBIResult DbiOpenDatabaseList(hDBICur *phCur)
{
    std::string call = "DbiOpenDatabaseList()";
    if (DBIResult injected; Injected("DbiOpenDatabaseList", &injected))
        return Record(call, injected);
    if (!phCur)
        return Record(call, DBIERR_INVALIDPARAM);
    *phCur = 0;
    if (!S().session)
        return Record(call, DBIERR_NOTINITIALIZED);
    *phCur = NewCursor({CursorKind::DatabaseList});
    return Record(call, DBIERR_NONE);
}

// Serves the three kinds of list. A null buffer still moves the cursor on, so that entry is
// skipped.
DBIResult DbiGetNextRecord(hDBICur hCur, DBILockType eLock, void *pRecBuf,
                           void *pRecProps)
{
    // Pointers are recorded as present or null, not as addresses, so that the lines are the same
    // from run to run.
    std::string call = "DbiGetNextRecord(" + Hex(hCur) + ", " + std::to_string(eLock) +
                       ", " + (pRecBuf ? "buffer" : "null") + ", " +
                       (pRecProps ? "props" : "null") + ")";
    if (DBIResult injected; Injected("DbiGetNextRecord", &injected))
        return Record(call, injected);
    State &s = S();
    if (!s.session)
        return Record(call, DBIERR_NOTINITIALIZED);
    auto it = s.cursors.find(hCur);
    if (it == s.cursors.end())
        return Record(call, DBIERR_INVALIDHANDLE);
    Cursor &cursor = it->second;
    if (cursor.kind == CursorKind::DatabaseList) {
        // The script chooses how the list ends, so a test can let it break off with an error
        // instead of the normal end. Further calls give the same result, as the position no longer
        // moves.
        if (cursor.position >= s.script.catalogue.size())
            return Record(call, s.script.catalogueEndResult);
        const Alias &alias = s.script.catalogue[cursor.position++];
        if (pRecBuf) {
            DBDesc *desc = static_cast<DBDesc *>(pRecBuf);
            std::memset(desc, 0, sizeof *desc);
            Put(desc->szName, alias.name);
            Put(desc->szDbType, alias.type);
            // A made-up path, formed from the name alone: alias Sales is reported at
            // C:\data\Sales.
            Put(desc->szPath, "C:\\data\\" + alias.name);
        }
        return Record(call, DBIERR_NONE);
    }
    // Walks the names that DbiOpenCopyList stored for this handle, not the database's current
    // list.
    if (cursor.kind == CursorKind::CopyList) {
        const std::vector<std::string> &list = s.copyLists[hCur];
        if (cursor.position >= list.size())
            return Record(call, DBIERR_EOF);
        const std::string &dest = list[cursor.position++];
        if (pRecBuf) {
            COPYMemberDesc *desc = static_cast<COPYMemberDesc *>(pRecBuf);
            std::memset(desc, 0, sizeof *desc);
            if (dest.size() < sizeof desc->szDestName) /* else empty, as the engine leaves it */
                Put(desc->szDestName, dest);
            Put(desc->szMember, CopyMemberName(dest));
            // Each member gets the same fixed size and digest, so neither says anything about a
            // file on disk.
            desc->iSizeLow = 2048;
            Put(desc->szDigest, "xxh128:00000000000000000000000000000800");
        }
        return Record(call, DBIERR_NONE);
    }
    if (cursor.kind == CursorKind::TableList) {
        const Alias &alias = s.script.catalogue[cursor.alias];
        // As with the list of databases, the end result comes from the script, here separately for
        // each alias.
        if (cursor.position >= alias.tables.size())
            return Record(call, alias.listEndResult);
        const Table &table = alias.tables[cursor.position++];
        if (pRecBuf) {
            TBLBaseDesc *desc = static_cast<TBLBaseDesc *>(pRecBuf);
            std::memset(desc, 0, sizeof *desc);
            Put(desc->szName, table.name);
            Put(desc->szExt, "DB");
        }
        return Record(call, DBIERR_NONE);
    }
    // A cursor on a table ends up here: the catalogue holds no rows to read.
    return Record(call, DBIERR_NOTSUPPORTED);
}

DBIResult DbiCloseCursor(hDBICur *phCur)
{
    std::string call = "DbiCloseCursor(" + (phCur ? Hex(*phCur) : std::string("null")) + ")";
    if (DBIResult injected; Injected("DbiCloseCursor", &injected))
        return Record(call, injected);
    if (!phCur)
        return Record(call, DBIERR_INVALIDPARAM);
    if (!S().session)
        return Record(call, DBIERR_NOTINITIALIZED);
    // Erasing doubles as the validity check. The caller's variable is zeroed on success, so
    // closing through it a second time gives DBIERR_INVALIDHANDLE.
    if (S().cursors.erase(*phCur) == 0)
        return Record(call, DBIERR_INVALIDHANDLE);
    *phCur = 0;
    return Record(call, DBIERR_NONE);
}

DBIResult DbiOpenDatabase(const char *pszDbName, const char *pszDbType,
                          DBIOpenMode eOpenMode, DBIShareMode eShareMode,
                          const char *pszPassword, uint16_t iOptFlds,
                          void *pOptFldDesc, void *pOptParams, hDBIDb *phDb)
{
    std::string call = "DbiOpenDatabase(" + Text(pszDbName) + ", " + Text(pszDbType) +
                       ", " + std::to_string(eOpenMode) + ", " + std::to_string(eShareMode) +
                       ", " + Text(pszPassword) + ", " + std::to_string(iOptFlds) + ", " +
                       (pOptFldDesc ? "fields" : "null") + ", " +
                       (pOptParams ? "params" : "null") + ")";
    if (DBIResult injected; Injected("DbiOpenDatabase", &injected))
        return Record(call, injected);
    State &s = S();
    // A null name is refused here, so the standard database that pdxtool verify opens for a folder
    // is not available from this engine.
    if (!phDb || !pszDbName)
        return Record(call, DBIERR_INVALIDPARAM);
    *phDb = 0;
    if (!s.session)
        return Record(call, DBIERR_NOTINITIALIZED);
    // The first alias whose name matches without regard to ASCII case decides the result, even
    // when its type or openResult makes the open fail. The type must be exactly "STANDARD".
    for (size_t i = 0; i < s.script.catalogue.size(); ++i) {
        const Alias &alias = s.script.catalogue[i];
        if (!SameName(alias.name, pszDbName))
            continue;
        if (alias.type != "STANDARD")
            return Record(call, DBIERR_WRONGDBTYPE);
        if (alias.openResult != DBIERR_NONE)
            return Record(call, alias.openResult);
        hDBIDb handle = s.nextHandle++;
        s.databases[handle] = i;
        *phDb = handle;
        // The new handle is part of the recorded line, so that later lines naming it can be traced
        // to this open. Opening the same alias twice gives two handles.
        return Record(call + " -> " + Hex(handle), DBIERR_NONE);
    }
    return Record(call, DBIERR_UNKNOWNDB);
}

DBIResult DbiCloseDatabase(hDBIDb *phDb)
{
    std::string call = "DbiCloseDatabase(" + (phDb ? Hex(*phDb) : std::string("null")) + ")";
    if (DBIResult injected; Injected("DbiCloseDatabase", &injected))
        return Record(call, injected);
    State &s = S();
    if (!phDb)
        return Record(call, DBIERR_INVALIDPARAM);
    if (!s.session)
        return Record(call, DBIERR_NOTINITIALIZED);
    if (s.databases.erase(*phDb) == 0)
        return Record(call, DBIERR_INVALIDHANDLE);
    // Cursors still open on the database go with it. The loop takes its next iterator from erase,
    // since the erased one is no longer valid.
    for (auto it = s.cursors.begin(); it != s.cursors.end();)
        it = it->second.database == *phDb ? s.cursors.erase(it) : std::next(it);
    // A group that is still open is dropped without putting its copies in place or calling back.
    s.groups.erase(*phDb);
    s.placed.erase(*phDb);
    s.copyChecks.erase(*phDb);
    *phDb = 0;
    return Record(call, DBIERR_NONE);
}

// The pattern and the two flags are recorded but select nothing: the list gives all tables of the
// alias in script order.
DBIResult DbiOpenTableList(hDBIDb hDb, BOOL16 bExtended, BOOL16 bSystem,
                           const char *pszWild, hDBICur *phCur)
{
    std::string call = "DbiOpenTableList(" + Hex(hDb) + ", " + Hex(bExtended) + ", " +
                       Hex(bSystem) + ", " + Text(pszWild) + ")";
    if (DBIResult injected; Injected("DbiOpenTableList", &injected))
        return Record(call, injected);
    State &s = S();
    if (!phCur)
        return Record(call, DBIERR_INVALIDPARAM);
    /* The old list in the same variable stays open (closed with the
     * database), as the caller expects. */
    if (!s.session)
        return Record(call, DBIERR_NOTINITIALIZED);
    auto db = s.databases.find(hDb);
    if (db == s.databases.end())
        return Record(call, DBIERR_INVALIDHANDLE);
    const Alias &alias = s.script.catalogue[db->second];
    if (alias.listOpenResult != DBIERR_NONE)
        return Record(call, alias.listOpenResult);
    Cursor cursor{CursorKind::TableList};
    cursor.database = hDb;
    cursor.alias = db->second;
    *phCur = NewCursor(cursor);
    return Record(call + " -> " + Hex(*phCur), DBIERR_NONE);
}

// Expects a name without extension and ignores ASCII case. The pointer leads into the script's
// catalogue, so a Load makes it invalid.
static const Table *FindTable(hDBIDb hDb, const std::string &name, size_t *aliasIndex)
{
    State &s = S();
    auto db = s.databases.find(hDb);
    if (db == s.databases.end())
        return nullptr;
    *aliasIndex = db->second;
    for (const Table &table : s.script.catalogue[db->second].tables)
        if (SameName(table.name, name.c_str()))
            return &table;
    return nullptr;
}

} // extern "C"

namespace {

/* The time a copy or a pack of the script takes, with the progress
 * callback called as the engine calls it, some 20 ms apart. */
void Work()
{
    // Whole steps of 20 ms are taken, so 50 gives three steps (0, 20, 40), about 60 ms and a final
    // count of 3 MiB. Zero gives no step and no progress call.
    const int total = S().script.workMilliseconds;
    uint64_t bytes = 0;
    for (int spent = 0; spent < total; spent += 20) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        bytes += uint64_t(1) << 20;
        // Looked up at each step, so a callback can unregister itself while the work is running.
        if (g_progress) {
            DBIProgressDesc d;
            // The running total is split into two 32-bit halves; the high one stays 0 until 4 GiB,
            // that is 4096 steps.
            d.iBytesLow = uint32_t(bytes);
            d.iBytesHigh = uint32_t(bytes >> 32);
            g_progress(&d, g_progressData);
        }
    }
}

} // namespace

extern "C" {

// Neither recorded nor open to an injected failure, so it does not show in Calls() and leaves the
// last error text alone. A null callback turns progress off.
DBIResult DbiRegisterProgressCallback(pfDBIProgress pfnCallback, void *pClientData)
{
    if (!S().session)
        return DBIERR_NOTINITIALIZED;
    g_progress = pfnCallback;
    g_progressData = pClientData;
    return DBIERR_NONE;
}

// Recorded but always refused, whatever the handle or session.
DBIResult DbiSetDirectory(hDBIDb hDb, const char *pszDir)
{
    return Record("DbiSetDirectory(" + Hex(hDb) + ", " + Text(pszDir) + ")", DBIERR_NOTSUPPORTED);
}

DBIResult DbiCopyTable(hDBIDb hDb, BOOL16 bOverWrite, const char *pszSrcTableName,
                       const char *pszSrcDriverType, const char *pszDestName)
{
    std::string call = "DbiCopyTable(" + Hex(hDb) + ", " + Hex(bOverWrite) + ", " +
                       Text(pszSrcTableName) + ", " + Text(pszSrcDriverType) + ", " +
                       Text(pszDestName) + ")";
    if (DBIResult injected; Injected("DbiCopyTable", &injected))
        return Record(call, injected);
    State &s = S();
    if (!s.session)
        return Record(call, DBIERR_NOTINITIALIZED);
    if (!s.databases.count(hDb))
        return Record(call, DBIERR_INVALIDHANDLE);
    if (!pszSrcTableName || !pszDestName)
        return Record(call, DBIERR_INVALIDPARAM);
    std::string name = pszSrcTableName;
    // "orders.DB" is looked up as "orders"; a name of three characters or fewer is left whole.
    if (name.size() > 3 && SameName(name.substr(name.size() - 3), ".db"))
        name.resize(name.size() - 3);
    size_t alias = 0;
    const Table *table = FindTable(hDb, name, &alias);
    if (!table)
        return Record(call, DBIERR_NOSUCHTABLE);
    // The time is spent before the result is looked at, so a copy scripted to fail takes as long
    // as a good one.
    Work();
    auto group = s.groups.find(hDb);
    // A good copy goes one of two ways: put in place at once when no group is open, or added to
    // the open group with the result it will get at the end. A failed copy does neither, and an
    // open group stays open.
    const bool alone = group == s.groups.end() && table->copyResult == DBIERR_NONE;
    if (group != s.groups.end() && table->copyResult == DBIERR_NONE)
        group->second.emplace_back(pszDestName, table->placeResult);
    else if (alone)
        Place(hDb, pszDestName, table->checkResult);
    // Recorded before the checks are reported, so the CopyChecked line follows the line of the
    // copy that caused it.
    const DBIResult r = Record(call, table->copyResult);
    if (alone)
        ReportChecks(hDb, {pszDestName});
    return r;
}

DBIResult DbiRegisterCopyCheck(hDBIDb hDb, pfDBICopyChecked pfnChecked, void *pClientData)
{
    std::string call = "DbiRegisterCopyCheck(" + Hex(hDb) + ")";
    if (DBIResult injected; Injected("DbiRegisterCopyCheck", &injected))
        return Record(call, injected);
    State &s = S();
    if (!s.session)
        return Record(call, DBIERR_NOTINITIALIZED);
    if (!s.databases.count(hDb))
        return Record(call, DBIERR_INVALIDHANDLE);
    // Each database has one callback: registering again replaces it, and null removes it.
    if (pfnChecked)
        s.copyChecks[hDb] = {pfnChecked, pClientData};
    else
        s.copyChecks.erase(hDb);
    return Record(call, DBIERR_NONE);
}

DBIResult DbiBeginCopyGroup(hDBIDb hDb)
{
    std::string call = "DbiBeginCopyGroup(" + Hex(hDb) + ")";
    if (DBIResult injected; Injected("DbiBeginCopyGroup", &injected))
        return Record(call, injected);
    State &s = S();
    if (!s.session)
        return Record(call, DBIERR_NOTINITIALIZED);
    if (!s.databases.count(hDb))
        return Record(call, DBIERR_INVALIDHANDLE);
    // Groups do not nest: a second begin before the end is refused and leaves the first group as
    // it is.
    if (s.groups.count(hDb))
        return Record(call, DBIERR_INVALIDPARAM);
    // The lookup itself creates the empty entry, and its presence is what marks the group as open.
    s.groups[hDb];
    s.placed[hDb].clear(); /* the copy list starts again */
    return Record(call, DBIERR_NONE);
}

DBIResult DbiEndCopyGroup(hDBIDb hDb, pfDBICopyFailed pfnFailed, void *pClientData)
{
    std::string call = "DbiEndCopyGroup(" + Hex(hDb) + ")";
    if (DBIResult injected; Injected("DbiEndCopyGroup", &injected))
        return Record(call, injected);
    State &s = S();
    if (!s.session)
        return Record(call, DBIERR_NOTINITIALIZED);
    if (!s.databases.count(hDb))
        return Record(call, DBIERR_INVALIDHANDLE);
    auto group = s.groups.find(hDb);
    if (group == s.groups.end())
        return Record(call, DBIERR_INVALIDPARAM);
    // The copies are taken out and the group is closed before any of them is handled, so it is
    // over even when some fail, and a callback can begin a new one.
    std::vector<std::pair<std::string, DBIResult>> copies = std::move(group->second);
    s.groups.erase(group);
    DBIResult first = DBIERR_NONE;
    std::string failed;
    std::vector<std::string> placed;
    // One failure does not stop the rest. With A good, B failing and C good, A and C are put in
    // place, pfnFailed is told of B, and the call returns B's result; with several failures, the
    // first one's.
    for (const auto &copy : copies) {
        if (copy.second == DBIERR_NONE) {
            placed.push_back(copy.first);
            std::string name = copy.first;
            const size_t slash = name.find_last_of("/\\");
            name = name.substr(slash == std::string::npos ? 0 : slash + 1);
            size_t alias = 0;
            // The group kept only the destination, so the table is found again by its base name:
            // "C:\bk\B.DB" gives "B". A copy under a name that the alias does not have counts as
            // sound.
            const Table *table = FindTable(hDb, name.substr(0, name.rfind('.')), &alias);
            Place(hDb, copy.first, table ? table->checkResult : DBIERR_NONE);
        }
        if (copy.second != DBIERR_NONE) {
            if (first == DBIERR_NONE)
                first = copy.second;
            failed += " " + copy.first;
            if (pfnFailed)
                pfnFailed(copy.first.c_str(), copy.second, "could not be put in place",
                          pClientData);
        }
    }
    // Names the failed destinations in the call's text. It is recorded after the pfnFailed calls,
    // so lines of calls made from that callback come before it.
    const DBIResult r = Record(call + (failed.empty() ? "" : " failed" + failed), first);
    ReportChecks(hDb, placed);
    return r;
}

DBIResult DbiOpenTable(hDBIDb hDb, const char *pszTableName, const char *pszDriverType,
                       const char *pszIndexName, const char *pszIndexTagName,
                       uint16_t iIndexId, DBIOpenMode eOpenMode, DBIShareMode eShareMode,
                       XLTMode exltMode, BOOL16 bUniDirectional, void *pOptParams,
                       hDBICur *phCursor)
{
    std::string call = "DbiOpenTable(" + Hex(hDb) + ", " + Text(pszTableName) + ", " +
                       Text(pszDriverType) + ", " + Text(pszIndexName) + ", " +
                       Text(pszIndexTagName) + ", " + std::to_string(iIndexId) + ", " +
                       std::to_string(eOpenMode) + ", " + std::to_string(eShareMode) + ", " +
                       std::to_string(exltMode) + ", " + Hex(bUniDirectional) + ", " +
                       (pOptParams ? "params" : "null") + ")";
    if (DBIResult injected; Injected("DbiOpenTable", &injected))
        return Record(call, injected);
    State &s = S();
    if (!phCursor || !pszTableName)
        return Record(call, DBIERR_INVALIDPARAM);
    if (!s.session)
        return Record(call, DBIERR_NOTINITIALIZED);
    if (!s.databases.count(hDb))
        return Record(call, DBIERR_INVALIDHANDLE);
    size_t alias = 0;
    // The name is matched as given: for a table scripted as "A", "a" is found but "A.DB" is not.
    const Table *table = FindTable(hDb, pszTableName, &alias);
    if (!table)
        return Record(call, DBIERR_NOSUCHTABLE);
    if (table->openResult != DBIERR_NONE) {
        /* A failed open leaves rubbish in the caller's variable, so that a
         * caller that uses it anyway is caught. */
        *phCursor = 0xDEAD;
        return Record(call, table->openResult);
    }
    Cursor cursor{CursorKind::Table};
    cursor.database = hDb;
    cursor.alias = alias;
    cursor.table = table->name;
    *phCursor = NewCursor(cursor);
    return Record(call + " -> " + Hex(*phCursor), DBIERR_NONE);
}

DBIResult DbiGetCursorProps(hDBICur hCursor, CURProps *pCurProps)
{
    std::string call = "DbiGetCursorProps(" + Hex(hCursor) + ")";
    if (DBIResult injected; Injected("DbiGetCursorProps", &injected))
        return Record(call, injected);
    State &s = S();
    if (!s.session)
        return Record(call, DBIERR_NOTINITIALIZED);
    auto it = s.cursors.find(hCursor);
    // A list cursor is a known handle but has no table, so it gets the same answer as an unknown
    // one.
    if (it == s.cursors.end() || it->second.kind != CursorKind::Table)
        return Record(call, DBIERR_INVALIDHANDLE);
    if (!pCurProps)
        return Record(call, DBIERR_INVALIDPARAM);
    std::memset(pCurProps, 0, sizeof *pCurProps);
    Put(pCurProps->szName, it->second.table);
    Put(pCurProps->szTableType, s.script.tableType);
    return Record(call, DBIERR_NONE);
}

// Gives the database a cursor was opened on, the one relation supported; hObj must be a cursor
// handle, and a list of databases yields 0.
DBIResult DbiGetObjFromObj(hDBIObj hObj, DBIObjType eObjType, hDBIObj *phObj)
{
    std::string call = "DbiGetObjFromObj(" + Hex(hObj) + ", " + std::to_string(eObjType) + ")";
    if (DBIResult injected; Injected("DbiGetObjFromObj", &injected))
        return Record(call, injected);
    State &s = S();
    if (!phObj)
        return Record(call, DBIERR_INVALIDPARAM);
    if (!s.session)
        return Record(call, DBIERR_NOTINITIALIZED);
    auto it = s.cursors.find(hObj);
    if (it == s.cursors.end())
        return Record(call, DBIERR_INVALIDHANDLE);
    if (eObjType != objDATABASE)
        return Record(call, DBIERR_NOTSUPPORTED);
    *phObj = it->second.database;
    return Record(call + " -> " + Hex(*phObj), DBIERR_NONE);
}

DBIResult DbiDoRestructure(hDBIDb hDb, uint16_t iTblDescCount, CRTblDesc *pTblDesc,
                           const char *pszSaveAs, const char *pszKeyviolName,
                           const char *pszProblemsName, BOOL16 bAnalyzeOnly)
{
    State &s = S();
    std::string call = "DbiDoRestructure(" + Hex(hDb) + ", " + std::to_string(iTblDescCount);
    // The descriptor's state goes into the recorded text before any check, so even a call that is
    // refused shows what it was given.
    if (pTblDesc) {
        /* Every byte must be zero but szTblName and szTblType up to their
         * terminating zero, and bPack: the bytes after a name's zero count
         * too, so that a descriptor not zeroed for each table shows. */
        CRTblDesc rest = *pTblDesc;
        // Done on a copy, and only up to each name's terminating zero. If "LONGER.DB" is
        // overwritten by "A.DB", the bytes "R.DB" remain behind the zero and the line says OTHER
        // FIELDS SET. The bounded length keeps an unterminated name within its field.
        std::memset(rest.szTblName, 0, strnlen(rest.szTblName, sizeof rest.szTblName));
        std::memset(rest.szTblType, 0, strnlen(rest.szTblType, sizeof rest.szTblType));
        rest.bPack = 0;
        CRTblDesc zero;
        std::memset(&zero, 0, sizeof zero);
        bool clean = std::memcmp(&rest, &zero, sizeof zero) == 0;
        call += ", {" + Text(pTblDesc->szTblName) + ", " + Text(pTblDesc->szTblType) +
                ", pack " + Hex(pTblDesc->bPack) + (clean ? "" : ", OTHER FIELDS SET") + "}";
    } else {
        call += ", null";
    }
    call += ", " + Text(pszSaveAs) + ", " + Text(pszKeyviolName) + ", " +
            Text(pszProblemsName) + ", " + Hex(bAnalyzeOnly) + ")";
    if (DBIResult injected; Injected("DbiDoRestructure", &injected))
        return Record(call, injected);
    if (!s.session)
        return Record(call, DBIERR_NOTINITIALIZED);
    if (!s.databases.count(hDb))
        return Record(call, DBIERR_INVALIDHANDLE);
    if (!pTblDesc || iTblDescCount != 1)
        return Record(call, DBIERR_INVALIDPARAM);
    std::string name = pTblDesc->szTblName;
    // Takes off the last three characters without looking at them, so the caller must pass the
    // extension: "A.DB" becomes "A".
    if (name.size() > 3)
        name.resize(name.size() - 3);
    size_t alias = 0;
    const Table *table = FindTable(hDb, name, &alias);
    if (!table)
        return Record(call, DBIERR_NOSUCHTABLE);
    // An open cursor on a table of this name blocks the call, so the caller has to close the one
    // it read the properties with first.
    for (const auto &entry : s.cursors)
        if (entry.second.kind == CursorKind::Table && entry.second.table == table->name)
            return Record(call, DBIERR_LOCKED);   /* our own cursor still open */
    Work();
    return Record(call, table->restructureResult);
}

DBIResult DbiOpenCopyList(hDBIDb hDb, hDBICur *phCur)
{
    std::string call = "DbiOpenCopyList(" + Hex(hDb) + ")";
    if (DBIResult injected; Injected("DbiOpenCopyList", &injected))
        return Record(call, injected);
    State &s = S();
    if (!phCur)
        return Record(call, DBIERR_INVALIDPARAM);
    if (!s.session)
        return Record(call, DBIERR_NOTINITIALIZED);
    if (!s.databases.count(hDb))
        return Record(call, DBIERR_INVALIDHANDLE);
    Cursor cursor{CursorKind::CopyList};
    cursor.database = hDb;
    *phCur = NewCursor(cursor);
    // A snapshot: copies put in place after this call do not appear in the list already open.
    s.copyLists[*phCur] = s.placed[hDb];
    return Record(call + " -> " + Hex(*phCur), DBIERR_NONE);
}

/* The check of a copy in place gives its table's checkResult; any other
 * path is a sound table. */
DBIResult DbiCheckTable(const char *pszTablePath, uint32_t *piWarnings)
{
    std::string call = "DbiCheckTable(" + Text(pszTablePath) + ")";
    // Zeroed before any check, so the caller finds a defined count even after a failure.
    if (piWarnings)
        *piWarnings = 0;
    if (DBIResult injected; Injected("DbiCheckTable", &injected))
        return Record(call, injected);
    State &s = S();
    if (!s.session)
        return Record(call, DBIERR_NOTINITIALIZED);
    if (!pszTablePath)
        return Record(call, DBIERR_INVALIDPARAM);
    auto it = s.checkOfCopy.find(pszTablePath);
    const DBIResult r = it == s.checkOfCopy.end() ? DBIERR_NONE : it->second;
    // Must be set before Record, which turns it into the text that DbiGetLastErrorText returns.
    // The wording is the one ReportChecks gives its callback for the same damage.
    if (r != DBIERR_NONE)
        s.pendingError = std::string(pszTablePath) + ": block 1 (offset 0x800): scripted damage [fake]";
    return Record(call, r);
}

/* Nothing is ever restored or set aside in the scripted catalogue. */
DBIResult DbiRestoreTable(hDBIDb hDb, const char *pszTableName, const char *pszBackupFolder,
                          uint32_t, const RESTOREMemberDesc *, BOOL16 bDryRun, pfDBIRestoreItem,
                          void *)
{
    return Record("DbiRestoreTable(" + Hex(hDb) + ", " + Text(pszTableName) + ", " +
                      Text(pszBackupFolder) + ", " + Hex(bDryRun) + ")",
                  DBIERR_NOTSUPPORTED);
}

/* Nor repaired. */
DBIResult DbiRepairTable(hDBIDb hDb, const char *pszTableName, BOOL16 bDryRun,
                         DBIRepairState *peState, pfDBIRepairItem, void *)
{
    // The state is filled in although the call is refused, so the caller does not read an unset
    // variable.
    if (peState)
        *peState = dbiREPAIRSOUND;
    return Record("DbiRepairTable(" + Hex(hDb) + ", " + Text(pszTableName) + ", " +
                      Hex(bDryRun) + ")",
                  DBIERR_NOTSUPPORTED);
}

DBIResult DbiSetAsideJournal(const char *pszTablePath, char *pszKeptFolder, uint32_t iKeptSize,
                             BOOL16 *pbDone)
{
    // The folder is emptied and done set to false while the call succeeds: there was no journal to
    // set aside.
    if (pszKeptFolder && iKeptSize)
        pszKeptFolder[0] = '\0';
    if (pbDone)
        *pbDone = DBI_FALSE16;
    return Record("DbiSetAsideJournal(" + Text(pszTablePath) + ")", DBIERR_NONE);
}

/* No replacement is ever under way in the scripted catalogue. */
DBIResult DbiGetReplaceState(const char *pszTablePath, DBIReplaceState *peState, char *pszFile)
{
    // The outputs are set before the result is chosen. A null peState is the one case that fails,
    // since the answer would have nowhere to go.
    if (peState)
        *peState = dbiREPLACENONE;
    if (pszFile)
        pszFile[0] = '\0';
    return Record("DbiGetReplaceState(" + Text(pszTablePath) + ")",
                  peState ? DBIERR_NONE : DBIERR_INVALIDPARAM);
}

DBIResult DbiRecoverTable(const char *pszTablePath, BOOL16 *pbDone)
{
    // Success with done false tells the caller that nothing was waiting to be finished.
    if (pbDone)
        *pbDone = DBI_FALSE16;
    return Record("DbiRecoverTable(" + Text(pszTablePath) + ")", DBIERR_NONE);
}

DBIResult DbiGetSysConfig(SYSConfig *pSysConfig)
{
    /* The recording engine's catalogue is its script: no file. */
    if (!pSysConfig)
        return DBIERR_INVALIDPARAM;
    // An all-zero record is a successful answer here, so its strings read as empty. The call is
    // not recorded.
    std::memset(pSysConfig, 0, sizeof *pSysConfig);
    return DBIERR_NONE;
}

// Does not go through Record, which would clear the very text being asked for; it can therefore be
// read more than once.
DBIResult DbiGetLastErrorText(char *pszBuf, uint32_t iBufSize)
{
    // A size of 0 must be kept out, as iBufSize - 1 would wrap round to a huge length. A size of 8
    // gives at most 7 characters and the zero; a size of 1 gives the zero alone.
    if (pszBuf && iBufSize) {
        const std::string &text = S().lastError;
        const size_t n = text.size() < iBufSize - 1 ? text.size() : iBufSize - 1;
        std::memcpy(pszBuf, text.data(), n);
        pszBuf[n] = '\0';
    }
    return DBIERR_NONE;
}

} // extern "C"
