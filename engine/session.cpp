/*
 * engine/session.cpp - the session, the handle table, the database list,
 * databases and table lists.
 */
#include "engine/catalogue.h"
#include "engine/copy.h"
#include "engine/internal.h"
#include "engine/replace.h"
#include "os/progress.h"
#include "paradox/family.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <system_error>

namespace engine {

/* ---- handle table ------------------------------------------------------ */

constexpr uint32_t handle_database = 1;
// A kind goes into the top four bits of a handle, so a cursor's handle never passes for a
// database's. Zero is left out because a slot of kind 0 is free.
constexpr uint32_t handle_cursor = 2;
// A slot index must fit the low 16 bits of a handle; with at most 0xFFFF slots the highest index
// is 0xFFFE.
constexpr size_t max_slots = 0xFFFF;
// Twelve bits of the handle hold the generation, so it runs from 1 to 4095 and then starts at 1
// again. Widening it means changing the shifts and masks in make_handle and find_slot too.
constexpr uint32_t max_generation = 0xFFF;

namespace {

// One place in the handle table. While it is in use, either db or cur is filled, according to
// kind. The objects sit behind pointers so that a Database or Cursor keeps its address when the
// vector of slots grows.
struct Slot {
    // Part of the handles given out for this slot. free_slot moves it on, so a handle kept after
    // its close no longer matches the slot's next user.
    uint32_t generation = 1;
    uint32_t kind = 0;              /* 0: free */
    std::unique_ptr<Database> db;
    std::unique_ptr<Cursor> cur;
};

// What all threads share. Entry points that touch it hold the mutex, most of them through a Call.
// It is recursive so that an engine call made inside the progress callback, on the thread that
// already holds it, gets as far as being refused instead of deadlocking.
struct State {
    std::recursive_mutex mutex;
    bool open = false;
    // Freed slots stay in the vector and are reused, never erased: a handle carries the index, and
    // erasing one slot would shift the handles of those behind it.
    std::vector<Slot> slots;
    pfDBIProgress progress = nullptr;   /* DbiRegisterProgressCallback */
    void *progress_data = nullptr;
};

State &state()
{
    // Built on first use, which C++ makes thread-safe, so it does not depend on the order in which
    // static objects of other files are initialised.
    static State s;
    return s;
}

// Kept per thread, so a failure on one thread does not overwrite the text another is about to
// read. Success does not clear it: the text means something after a failure, and after
// DbiCloseDatabase, which may leave one while returning DBIERR_NONE.
thread_local std::string t_last_error;
thread_local int t_call_depth = 0;          /* Calls alive on this thread */
thread_local bool t_in_progress = false;    /* the progress callback runs */

/* The file layer's sink during an engine call: hands the count on to the
 * session's callback, which may have been removed meanwhile. */
void report_progress(void *, uint64_t bytes)
{
    State &s = state();
    if (!s.progress)
        return;
    DBIProgressDesc d;
    // The 64-bit count goes out in two halves: 0x100000005 bytes become iBytesLow 5 and iBytesHigh
    // 1.
    d.iBytesLow = uint32_t(bytes);
    d.iBytesHigh = uint32_t(bytes >> 32);
    /* Cleared however the callback leaves (an exception passes on to the
     * entry point, which turns it into a result). */
    struct InCallback {
        InCallback() { t_in_progress = true; }
        ~InCallback() { t_in_progress = false; }
    } in_callback;
    s.progress(&d, s.progress_data);
}

// Packs kind, generation and index into 4, 12 and 16 bits. Kind 2, generation 1, index 3 gives
// 0x20010003. As no kind is 0, a real handle is never 0, which leaves 0 free to mean "no handle".
uint32_t make_handle(uint32_t kind, uint32_t generation, size_t index)
{
    return (kind << 28) | (generation << 16) | uint32_t(index);
}

// Checks a handle from the caller part by part and returns null for one that is zero, of another
// kind, out of range or already closed. The Slot pointer holds only until the next add_slot, which
// may move the vector; the Database or Cursor behind it stays where it is.
Slot *find_slot(uint32_t h, uint32_t kind)
{
    State &s = state();
    if (!s.open || h == 0 || (h >> 28) != kind)
        return nullptr;
    size_t index = h & 0xFFFF;
    uint32_t generation = (h >> 16) & 0xFFF;
    if (index >= s.slots.size())
        return nullptr;
    Slot &slot = s.slots[index];
    if (slot.kind != kind || slot.generation != generation)
        return nullptr;
    return &slot;
}

// Takes the first free slot and grows the table only when there is none. Returns 0 when the table
// is full; the object passed in is then destroyed with the parameter, so callers have nothing to
// clean up.
uint32_t add_slot(uint32_t kind, std::unique_ptr<Database> db, std::unique_ptr<Cursor> cur)
{
    State &s = state();
    size_t index = 0;
    while (index < s.slots.size() && s.slots[index].kind != 0)
        index++;
    if (index == s.slots.size()) {
        if (s.slots.size() >= max_slots)
            return 0;
        s.slots.emplace_back();
    }
    Slot &slot = s.slots[index];
    slot.kind = kind;
    slot.db = std::move(db);
    slot.cur = std::move(cur);
    return make_handle(kind, slot.generation, index);
}

// Empties the slot and moves its generation on. After 0x20010003 is closed, slot 3 has generation
// 2, so the next cursor there is 0x20020003 and the old handle is refused. The generation skips 0
// when it wraps.
void free_slot(Slot &slot)
{
    slot.kind = 0;
    slot.db.reset();
    slot.cur.reset();   /* closes a table cursor's files */
    slot.generation = slot.generation == max_generation ? 1 : slot.generation + 1;
}

void close_everything()
{
    /* A copy group left open is put in place, as DbiCloseDatabase does. */
    for (Slot &slot : state().slots)
        if (slot.kind != 0 && slot.db)
            end_copy_group(*slot.db);
    // A second pass, so that all copy groups have been ended before the first slot is freed. The
    // slots stay in the vector with their new generations, and handles from before DbiExit are
    // refused in a later session too.
    for (Slot &slot : state().slots)
        if (slot.kind != 0)
            free_slot(slot);
}

} // namespace

// Stands at the top of an entry point and holds the session's mutex for as long as it lives, so
// calls from several threads run one after another. It does not throw on a refusal: the entry
// point must ask check() and return what it says before touching any handle.
Call::Call() : lock_(state().mutex)
{
    if (t_in_progress) {
        /* The callback runs in the middle of another call, whose objects
         * are in use: nothing may change them under it. */
        state_ = fail(DBIERR_INCALLBACK, "an engine call from inside the progress callback");
        // Leaves before the depth is counted and the sink is set, because both belong to the call
        // that is still running. The destructor returns early in the same case, to match.
        return;
    }
    state_ = state().open ? DBIERR_NONE
                          : fail(DBIERR_NOTINITIALIZED, "the engine session is not open");
    // True for the first Call on this thread, when the depth goes from 0 to 1. A nested one finds
    // 1 or more and leaves the sink alone. A call refused because the session is closed is counted
    // as well, and the destructor counts it off again.
    outermost_ = t_call_depth++ == 0;
    if (outermost_ && state().progress)
        os::set_progress_sink(report_progress, nullptr);
}

Call::~Call()
{
    if (state_ == DBIERR_INCALLBACK)
        return;
    // Undoes the constructor step for step. The sink is removed by the outermost Call alone; a
    // nested one doing so would silence progress for the rest of the outer call.
    t_call_depth--;
    if (outermost_)
        os::set_progress_sink(nullptr, nullptr);
}

// Records the text for DbiGetLastErrorText and hands the code back, so that a failure is a single
// return statement. Storing the text may itself run out of memory; the entry points catch that and
// end in fail_exception.
DBIResult fail(DBIResult r, const std::string &text)
{
    t_last_error = text;
    return r;
}

const std::string &last_error_text() { return t_last_error; }

// Must be called from inside a catch block: the bare throw raises the current exception again to
// sort it by type, and without one it would end the program. Nothing may escape from here, as the
// callers are extern "C" functions.
DBIResult fail_exception() noexcept
{
    DBIResult r = DBIERR_INTERNAL;
    const char *text = "an unexpected failure inside the engine";
    try {
        throw;
    } catch (const std::bad_alloc &) {
        r = DBIERR_NOMEMORY;
        text = "out of memory";
    } catch (const std::length_error &) {
        r = DBIERR_NOMEMORY;
        text = "out of memory (a size beyond what can be allocated)";
    } catch (const std::system_error &e) {
        // std::thread and the mutexes report a lack of system resources in this way. Other system
        // errors keep DBIERR_INTERNAL.
        if (e.code() == std::errc::resource_unavailable_try_again ||
            e.code() == std::errc::not_enough_memory) {
            r = DBIERR_NOMEMORY;
            text = "out of memory or threads";
        }
    } catch (...) {
    }
    /* The text itself needs memory, which may be what ran out. */
    try {
        t_last_error = text;
    } catch (...) {
        // clear() needs no memory. An empty text is better than one left over from an earlier
        // failure.
        t_last_error.clear();
    }
    return r;
}

// The caller says what a missing file means through the parameter missing, since that may be a
// table, a folder or something else. There is no default case, so a compiler that checks enum
// switches points out a newly added os::Err; the last return covers values outside the enum.
DBIResult result_of(const os::Status &st, DBIResult missing)
{
    switch (st.err) {
    case os::Err::ok: return DBIERR_NONE;
    case os::Err::not_found: return missing;
    case os::Err::access: return DBIERR_NOACCESS;
    case os::Err::busy: return DBIERR_LOCKED;
    case os::Err::disk_full: return DBIERR_DISKFULL;
    case os::Err::path_too_long: return DBIERR_PATHTOOLONG;
    case os::Err::invalid: return DBIERR_INVALIDPARAM;
    case os::Err::not_file: case os::Err::link: return DBIERR_NOTSUPPORTED;
    case os::Err::exists: case os::Err::io: case os::Err::not_dir:
    case os::Err::too_many_files: return DBIERR_IO;
    }
    return DBIERR_IO;
}

DBIResult fail_os(const os::Status &st, const char *what, DBIResult missing)
{
    return fail(result_of(st, missing), os::describe(st, what));
}

Database *find_database(hDBIDb h)
{
    Slot *s = find_slot(h, handle_database);
    return s ? s->db.get() : nullptr;
}

Cursor *find_cursor(hDBICur h)
{
    Slot *s = find_slot(h, handle_cursor);
    return s ? s->cur.get() : nullptr;
}

// Null means either that the handle is not an open cursor or that it is a cursor over a list. A
// caller that wants to tell the two apart asks find_cursor first.
TableCursor *find_table_cursor(hDBICur h)
{
    Cursor *c = find_cursor(h);
    return c ? c->table.get() : nullptr;
}

hDBIDb add_database(std::unique_ptr<Database> db)
{
    return add_slot(handle_database, std::move(db), nullptr);
}

hDBICur add_cursor(std::unique_ptr<Cursor> cur)
{
    return add_slot(handle_cursor, nullptr, std::move(cur));
}

// Wraps the list in a cursor owned by the handle table. The db stored with it is what
// DbiCloseDatabase and DbiGetObjFromObj go by; 0 marks a list that belongs to no database. The out
// variable is written on success alone.
DBIResult add_list_cursor(hDBIDb db, std::unique_ptr<ListCursor> list, hDBICur *out)
{
    auto cur = std::make_unique<Cursor>();
    cur->db = db;
    cur->list = std::move(list);
    hDBICur h = add_cursor(std::move(cur));
    if (!h)
        return fail(DBIERR_TOOMANYHANDLES, "too many open handles");
    *out = h;
    return DBIERR_NONE;
}

bool close_cursor(hDBICur h)
{
    Slot *s = find_slot(h, handle_cursor);
    if (!s)
        return false;
    free_slot(*s);
    return true;
}

// Returns handles, not pointers, so the caller can close them one by one without disturbing the
// rest. The whole database handle is compared, generation included, so cursors of an earlier user
// of the same slot do not match.
std::vector<hDBICur> cursors_of(hDBIDb db)
{
    std::vector<hDBICur> out;
    State &s = state();
    for (size_t i = 0; i < s.slots.size(); i++)
        if (s.slots[i].kind == handle_cursor && s.slots[i].cur && s.slots[i].cur->db == db)
            out.push_back(make_handle(handle_cursor, s.slots[i].generation, i));
    return out;
}

/* ---- names ------------------------------------------------------------- */


bool wildcard_match(std::string_view p, std::string_view n)
{
    /* Greedy with one back-up point: linear enough for file names. */
    size_t pi = 0, ni = 0, star = std::string_view::npos, mark = 0;
    // Pattern A*B against AXBYB: the star first stands for nothing, X is not B, so it takes X, and
    // B matches. The pattern is then used up with YB left, so the star is widened over B and then
    // Y until the last B matches. Only the latest star is ever widened.
    while (ni < n.size()) {
        if (pi < p.size() && (p[pi] == '?' || os::upper_ascii(p[pi]) == os::upper_ascii(n[ni]))) {
            pi++;
            ni++;
        } else if (pi < p.size() && p[pi] == '*') {
            star = pi++;
            // Where the text covered by the star ends for now. Each failed try moves it one
            // character further and starts again just behind the star.
            mark = ni;
        } else if (star != std::string_view::npos) {
            pi = star + 1;
            ni = ++mark;
        } else {
            return false;
        }
    }
    // Stars left at the end stand for nothing, so AB* matches AB. Anything else left over means
    // the name was too short.
    while (pi < p.size() && p[pi] == '*')
        pi++;
    return pi == p.size();
}

// Takes a bare table name, with or without .DB in any case: Orders and Orders.db both give Orders,
// x.y.db gives x.y, while a.px and .DB are refused. On failure base is not touched.
bool table_base_name(const char *name, std::string *base)
{
    if (!name || !*name)
        return false;
    std::string n = name;
    // A separator or drive colon would let the name point outside the database's folder, to which
    // callers join it.
    for (char c : n)
        if (c == '/' || c == '\\' || c == ':')
            return false;
    size_t dot = n.rfind('.');
    if (dot != std::string::npos) {
        if (!os::iequals_ascii(std::string_view(n).substr(dot + 1), "DB"))
            return false;
        n.resize(dot);
    }
    if (n.empty())
        return false;
    *base = n;
    return true;
}

// Unlike table_base_name this takes any extension, or none: the part after the last dot is dropped
// unchecked. A name that starts with its only dot is refused, having no base. The dir variable is
// already written when that refusal comes.
bool split_table_path(const char *path, std::string *dir, std::string *base)
{
    if (!path || !*path)
        return false;
    *dir = os::dir_part(path);
    std::string file = os::file_part(path);
    size_t dot = file.rfind('.');
    if (dot == 0 || file.empty())
        return false;
    *base = file.substr(0, dot);
    return true;
}

// Fills a fixed text field of a record, or leaves it all zero and returns false if the text does
// not fit whole. A field of 32 bytes takes 31 characters, so that a terminating zero remains. A
// zero inside the text is refused, as the reader would see it cut there.
bool put_text(char *field, size_t n, const std::string &s)
{
    std::memset(field, 0, n);
    if (s.size() >= n || s.find('\0') != std::string::npos)
        return false;
    std::memcpy(field, s.data(), s.size());
    return true;
}

// A null or empty type counts as Paradox, so callers may leave it out.
bool is_paradox_driver(const char *type)
{
    return !type || !*type || os::iequals_ascii(type, "PARADOX");
}

} // namespace engine

using namespace engine;

/* ---- session ----------------------------------------------------------- */

extern "C" DBIResult DbiInitFn(uint16_t iVer, void *pEnv)
try {
    // Takes the mutex directly instead of through a Call, which would refuse because the session
    // is not open yet.
    std::lock_guard<std::recursive_mutex> lock(state().mutex);
    if (state().open)
        return fail(DBIERR_ALREADYINIT, "the engine session is already open");
    if (iVer != DBIINTFVER)
        return fail(DBIERR_INVALIDVERSION, "interface version " + std::to_string(iVer) +
                                               " asked for, the engine has 500");
    if (pEnv)
        return fail(DBIERR_NOTSUPPORTED, "the engine takes no environment record");
    state().open = true;
    return DBIERR_NONE;
} catch (...) {
    return fail_exception();
}

extern "C" DBIResult DbiExit(void)
try {
    Call call;
    if (DBIResult r = call.check())
        return r;
    // Comes before open is cleared: find_slot finds nothing in a closed session. The callback goes
    // last, so the work of closing can still report to it.
    close_everything();
    state().open = false;
    state().progress = nullptr;
    state().progress_data = nullptr;
    return DBIERR_NONE;
} catch (...) {
    return fail_exception();
}

extern "C" DBIResult DbiRegisterProgressCallback(pfDBIProgress pfnCallback, void *pClientData)
try {
    Call call;
    if (DBIResult r = call.check())
        return r;
    // A null callback removes the one registered. The sink is set when an outermost Call begins,
    // so a newly registered callback is first heard from in the next engine call.
    state().progress = pfnCallback;
    state().progress_data = pfnCallback ? pClientData : nullptr;
    return DBIERR_NONE;
} catch (...) {
    return fail_exception();
}

extern "C" DBIResult DbiGetLastErrorText(char *pszBuf, uint32_t iBufSize)
try {
    // Makes no Call, so it works without an open session, after a failed DbiInitFn for instance,
    // and inside the progress callback. Its own refusal leaves the stored text as it was.
    if (!pszBuf || iBufSize == 0)
        return DBIERR_INVALIDPARAM;
    // Cuts the text to leave room for the zero: with a buffer of 5, "out of memory" comes out as
    // its first 4 characters.
    size_t n = std::min<size_t>(t_last_error.size(), iBufSize - 1);
    std::memcpy(pszBuf, t_last_error.data(), n);
    pszBuf[n] = '\0';
    return DBIERR_NONE;
} catch (...) {
    return fail_exception();
}

extern "C" DBIResult DbiGetSysConfig(SYSConfig *pSysConfig)
try {
    if (!pSysConfig)
        return DBIERR_INVALIDPARAM;
    // Also supplies the terminating zero of szIniFile, since the path is copied without one and
    // must be shorter than the field.
    std::memset(pSysConfig, 0, sizeof *pSysConfig);
    const std::string path = catalogue_path();
    if (path.size() >= sizeof pSysConfig->szIniFile)
        return fail(DBIERR_PATHTOOLONG, "the alias catalogue's path is too long: " + path);
    std::memcpy(pSysConfig->szIniFile, path.data(), path.size());
    return DBIERR_NONE;
} catch (...) {
    return fail_exception();
}

/* ---- lists ------------------------------------------------------------- */

extern "C" DBIResult DbiOpenDatabaseList(hDBICur *phCur)
try {
    Call call;
    if (phCur)
        *phCur = 0;
    if (DBIResult r = call.check())
        return r;
    if (!phCur)
        return fail(DBIERR_INVALIDPARAM, "DbiOpenDatabaseList: no cursor variable");
    std::vector<Alias> aliases;
    if (os::Status st = load_catalogue(&aliases); !st)
        return fail_os(st, "read the alias catalogue");
    // The list is complete when the cursor opens; aliases added to the catalogue later do not show
    // up in it.
    auto list = std::make_unique<ListCursor>();
    for (const Alias &a : aliases) {
        DBDesc d;
        put_text(d.szName, sizeof d.szName, a.name);
        put_text(d.szDbType, sizeof d.szDbType, a.type);
        /* A folder too long for the record is left out of it rather than
         * cut: DbiOpenDatabase takes the whole one from the catalogue. */
        put_text(d.szPath, sizeof d.szPath, a.path);
        list->databases.push_back(d);
    }
    return add_list_cursor(0, std::move(list), phCur);
} catch (...) {
    return fail_exception();
}

extern "C" DBIResult DbiGetNextRecord(hDBICur hCur, DBILockType eLock, void *pRecBuf,
                                      void *pRecProps)
try {
    Call call;
    if (DBIResult r = call.check())
        return r;
    Cursor *c = find_cursor(hCur);
    if (!c)
        return fail(DBIERR_INVALIDHANDLE, "DbiGetNextRecord: not an open cursor");
    if (!c->list)
        return fail(DBIERR_NOTSUPPORTED, "DbiGetNextRecord: records of a table are not read");
    if (eLock != dbiNOLOCK && eLock != dbiREADLOCK && eLock != dbiWRITELOCK)
        return fail(DBIERR_INVALIDPARAM, "DbiGetNextRecord: bad lock type");
    if (pRecProps)
        return fail(DBIERR_NOTSUPPORTED, "DbiGetNextRecord: no record properties");
    ListCursor &l = *c->list;
    // The two flags tell which vector the cursor walks; with neither set it is the database list.
    // The same order of tests must be kept in the copy below, or the count and the record would
    // come from different lists.
    size_t count = l.of_copies ? l.copies.size() : l.of_tables ? l.tables.size()
                                                               : l.databases.size();
    // The position does not move at the end, so asking again gives DBIERR_EOF again.
    if (l.next >= count)
        return fail(DBIERR_EOF, "end of the list");
    // The buffer must hold a whole record of the list's type, as its size is not passed in. With a
    // null buffer the record is skipped: the position still moves on.
    if (pRecBuf) {
        if (l.of_copies)
            std::memcpy(pRecBuf, &l.copies[l.next], sizeof(COPYMemberDesc));
        else if (l.of_tables)
            std::memcpy(pRecBuf, &l.tables[l.next], sizeof(TBLBaseDesc));
        else
            std::memcpy(pRecBuf, &l.databases[l.next], sizeof(DBDesc));
    }
    l.next++;
    return DBIERR_NONE;
} catch (...) {
    return fail_exception();
}

extern "C" DBIResult DbiCloseCursor(hDBICur *phCur)
try {
    Call call;
    if (DBIResult r = call.check())
        return r;
    if (!phCur)
        return fail(DBIERR_INVALIDPARAM, "DbiCloseCursor: no cursor variable");
    if (!close_cursor(*phCur))
        return fail(DBIERR_INVALIDHANDLE, "DbiCloseCursor: not an open cursor");
    *phCur = 0;
    return DBIERR_NONE;
} catch (...) {
    return fail_exception();
}

/* ---- databases --------------------------------------------------------- */

extern "C" DBIResult DbiOpenDatabase(const char *pszDbName, const char *pszDbType,
                                     DBIOpenMode eOpenMode, DBIShareMode eShareMode,
                                     const char *pszPassword, uint16_t iOptFlds,
                                     void *pOptFldDesc, void *pOptParams, hDBIDb *phDb)
try {
    Call call;
    if (phDb)
        *phDb = 0;
    if (DBIResult r = call.check())
        return r;
    if (!phDb)
        return fail(DBIERR_INVALIDPARAM, "DbiOpenDatabase: no database variable");
    if (pszDbName && !*pszDbName)
        return fail(DBIERR_INVALIDPARAM, "DbiOpenDatabase: no alias name");
    if ((eOpenMode != dbiREADWRITE && eOpenMode != dbiREADONLY) ||
        (eShareMode != dbiOPENSHARED && eShareMode != dbiOPENEXCL))
        return fail(DBIERR_INVALIDPARAM, "DbiOpenDatabase: bad open or share mode");
    if (pszDbType && *pszDbType && std::strcmp(pszDbType, "STANDARD") != 0)
        return fail(DBIERR_WRONGDBTYPE, std::string("database type ") + pszDbType +
                                            " is not supported, only STANDARD");
    if ((pszPassword && *pszPassword) || iOptFlds != 0 || pOptFldDesc || pOptParams)
        return fail(DBIERR_NOTSUPPORTED, "DbiOpenDatabase: no password or optional fields");
    // A null name opens a database without an alias on the current folder. It is the kind that
    // DbiSetDirectory can move later; an empty name was refused above.
    if (!pszDbName) {
        auto db = std::make_unique<Database>();
        db->folder = ".";
        hDBIDb h = add_database(std::move(db));
        if (!h)
            return fail(DBIERR_TOOMANYHANDLES, "too many open handles");
        *phDb = h;
        return DBIERR_NONE;
    }
    std::vector<Alias> aliases;
    if (os::Status st = load_catalogue(&aliases); !st)
        return fail_os(st, "read the alias catalogue");
    const Alias *alias = nullptr;
    // The first alias that matches wins, should two names differ in ASCII case alone. The pointer
    // leads into aliases, which must not change while it is used.
    for (const Alias &a : aliases)
        if (!alias && os::iequals_ascii(a.name, pszDbName))
            alias = &a;
    if (!alias) {
        const std::string path = catalogue_path();
        return fail(DBIERR_UNKNOWNDB,
                    std::string("no alias ") + pszDbName + " in " + path +
                        (os::kind_of(path) == os::Kind::missing ? ", which does not exist" : ""));
    }
    if (alias->type != "STANDARD")
        return fail(DBIERR_WRONGDBTYPE, "alias " + alias->name + " is of type \"" +
                                            alias->type + "\", not STANDARD");
    if (alias->path.empty() || !os::is_dir(alias->path))
        return fail(DBIERR_DIRNOTFOUND, "alias " + alias->name + ": folder \"" +
                                            alias->path + "\" does not exist");
    /* A family that recovery cannot put right (a damaged journal) blocks
     * only itself: its own open, copy or pack says why. */
    if (os::Status st = recover_folder_families(alias->path).listing; !st)
        return fail_os(st, "list", DBIERR_DIRNOTFOUND);
    auto db = std::make_unique<Database>();
    db->alias = alias->name;
    db->folder = alias->path;
    hDBIDb h = add_database(std::move(db));
    if (!h)
        return fail(DBIERR_TOOMANYHANDLES, "too many open handles");
    *phDb = h;
    return DBIERR_NONE;
} catch (...) {
    return fail_exception();
}

extern "C" DBIResult DbiSetDirectory(hDBIDb hDb, const char *pszDir)
try {
    Call call;
    if (DBIResult r = call.check())
        return r;
    Database *db = find_database(hDb);
    if (!db)
        return fail(DBIERR_INVALIDHANDLE, "DbiSetDirectory: not an open database");
    // An empty alias marks a database opened without a name.
    if (!db->alias.empty())
        return fail(DBIERR_NOTSUPPORTED, "DbiSetDirectory: the database of alias " + db->alias +
                                             " keeps the catalogue's folder");
    if (!pszDir || !*pszDir)
        return fail(DBIERR_INVALIDPARAM, "DbiSetDirectory: no folder");
    if (!os::is_dir(pszDir))
        return fail(DBIERR_DIRNOTFOUND, std::string("folder \"") + pszDir + "\" does not exist");
    if (os::Status st = recover_folder_families(pszDir).listing; !st)
        return fail_os(st, "put the folder right", DBIERR_DIRNOTFOUND);
    // Set last, once the folder exists and could be listed, so after a failure the database still
    // works in its old folder.
    db->folder = pszDir;
    return DBIERR_NONE;
} catch (...) {
    return fail_exception();
}

extern "C" DBIResult DbiCloseDatabase(hDBIDb *phDb)
try {
    Call call;
    if (DBIResult r = call.check())
        return r;
    if (!phDb)
        return fail(DBIERR_INVALIDPARAM, "DbiCloseDatabase: no database variable");
    if (!find_database(*phDb))
        return fail(DBIERR_INVALIDHANDLE, "DbiCloseDatabase: not an open database");
    // Runs first, while the Database still exists. The cursors go next, as one left open would
    // name a database handle that is no longer valid, and the slot last.
    std::vector<LateCopyFailure> failed = end_copy_group(*find_database(*phDb));
    for (hDBICur c : cursors_of(*phDb))
        close_cursor(c);
    free_slot(*find_slot(*phDb, handle_database));
    *phDb = 0;
    /* The database is closed all the same; what did not go in place is
     * said where a log can find it. */
    if (!failed.empty())
        fail(failed[0].result, failed[0].dest_name + ": " + failed[0].text);
    return DBIERR_NONE;
} catch (...) {
    return fail_exception();
}

/* Lists the tables of a folder whose file names match wild: every .DB
 * file, in name order.  A name too long for szName is left out, not cut. */
namespace engine {

std::vector<TBLBaseDesc> tables_of(const std::vector<os::DirEntry> &entries,
                                   const std::string &wild)
{
    struct Row {
        std::string key;
        TBLBaseDesc d;
    };
    std::vector<Row> rows;
    // Keeps plain files with the extension DB in any case. A file called just .DB has no base name
    // and is passed over.
    for (const os::DirEntry &e : entries) {
        if (e.is_dir)
            continue;
        size_t dot = e.name.rfind('.');
        if (dot == std::string::npos || dot == 0)
            continue;
        std::string base = e.name.substr(0, dot), ext = e.name.substr(dot + 1);
        if (!os::iequals_ascii(ext, "DB"))
            continue;
        /* A wildcard without a dot names tables, one with a dot files. */
        bool match = wild.find('.') == std::string::npos ? wildcard_match(wild, base)
                                                         : wildcard_match(wild, e.name);
        if (!match)
            continue;
        Row r;
        // DbiGetNextRecord copies the record out whole, so fields not set here must reach the
        // caller as zeros.
        std::memset(&r.d, 0, sizeof r.d);
        if (!put_text(r.d.szName, sizeof r.d.szName, base))
            continue;
        put_text(r.d.szExt, sizeof r.d.szExt, ext);
        // A file of 5 GiB, 0x140000000 bytes, gives iSizeLow 0x40000000 and iSizeHigh 1.
        r.d.iSizeLow = uint32_t(e.size);
        r.d.iSizeHigh = uint32_t(e.size >> 32);
        r.key = os::fold_name(base);
        rows.push_back(r);
    }
    std::sort(rows.begin(), rows.end(), [](const Row &a, const Row &b) {
        // Sorts by the folded name. Names that fold alike, which can stand side by side where the
        // file system minds case, are ordered by their bytes, so the result does not depend on the
        // order of the folder listing.
        if (a.key != b.key)
            return a.key < b.key;
        return std::strcmp(a.d.szName, b.d.szName) < 0;
    });
    std::vector<TBLBaseDesc> out;
    for (const Row &r : rows)
        out.push_back(r.d);
    return out;
}

} // namespace engine

// On a failed listing out keeps its former content.
static os::Status list_tables(const std::string &folder, const std::string &wild,
                              std::vector<TBLBaseDesc> *out)
{
    std::vector<os::DirEntry> entries;
    if (os::Status st = os::list_dir(folder, &entries); !st)
        return st;
    *out = tables_of(entries, wild);
    return {};
}

extern "C" DBIResult DbiOpenTableList(hDBIDb hDb, BOOL16 bExtended, BOOL16 bSystem,
                                      const char *pszWild, hDBICur *phCur)
try {
    Call call;
    if (phCur)
        *phCur = 0;
    if (DBIResult r = call.check())
        return r;
    Database *db = find_database(hDb);
    if (!db)
        return fail(DBIERR_INVALIDHANDLE, "DbiOpenTableList: not an open database");
    if (!phCur)
        return fail(DBIERR_INVALIDPARAM, "DbiOpenTableList: no cursor variable");
    if (bExtended)
        return fail(DBIERR_NOTSUPPORTED, "DbiOpenTableList: no extended records");
    (void)bSystem; /* a Paradox folder has no system tables */
    // No wildcard, or an empty one, lists all the tables.
    std::string wild = pszWild && *pszWild ? pszWild : "*";
    if (os::Status st = recover_folder_families(db->folder).listing; !st)
        return fail_os(st, "list", DBIERR_DIRNOTFOUND);
    auto list = std::make_unique<ListCursor>();
    list->of_tables = true;
    if (os::Status st = list_tables(db->folder, wild, &list->tables); !st)
        return fail_os(st, "list the tables of", DBIERR_DIRNOTFOUND);
    return add_list_cursor(hDb, std::move(list), phCur);
} catch (...) {
    return fail_exception();
}

extern "C" DBIResult DbiGetObjFromObj(hDBIObj hObj, DBIObjType eObjType, hDBIObj *phObj)
try {
    Call call;
    if (phObj)
        *phObj = 0;
    if (DBIResult r = call.check())
        return r;
    if (!phObj)
        return fail(DBIERR_INVALIDPARAM, "DbiGetObjFromObj: no handle variable");
    if (eObjType != objDATABASE)
        return fail(DBIERR_NOTSUPPORTED, "DbiGetObjFromObj: only the database of a cursor");
    // A database handle is its own answer. The kind bits keep the two lookups apart, so a cursor
    // handle always falls through to find_cursor.
    if (find_database(hObj)) {
        *phObj = hObj;
        return DBIERR_NONE;
    }
    Cursor *c = find_cursor(hObj);
    if (!c)
        return fail(DBIERR_INVALIDHANDLE, "DbiGetObjFromObj: not an open handle");
    if (!c->db)
        return fail(DBIERR_INVALIDPARAM, "DbiGetObjFromObj: the database list has no database");
    *phObj = c->db;
    return DBIERR_NONE;
} catch (...) {
    return fail_exception();
}
