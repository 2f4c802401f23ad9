/*
 * engine/handles.cpp - the handle table (handles.h), and the calls on any
 * handle: DbiCloseCursor, DbiGetObjFromObj.
 */
#include "engine/handles.h"

#include "engine/call.h"
#include "engine/databases.h"
#include "engine/errors.h"
#include "engine/lists.h"
#include "engine/session.h"
#include "engine/table_open.h"

namespace engine {

// Gives out numbers for open databases and cursors and turns them back into objects through one
// static vector of slots. Adding an object takes the first free slot and packs kind, generation
// and index into the handle; a lookup unpacks these and compares them with the slot before a
// pointer comes out. Closing destroys the object and moves the slot's generation on, so the old
// number stops matching. The two Dbi calls at the end take a Call first and then work through
// these functions.
constexpr uint32_t handle_database = 1;
constexpr uint32_t handle_cursor = 2;
// The highest index is 0xFFFE, so an index fits the low 16 bits of a handle.
constexpr size_t max_slots = 0xFFFF;
constexpr uint32_t max_generation = 0xFFF;

namespace {

// kind tells which of the two pointers is set; generation outlives the object and passes to the
// slot's next user.
struct Slot {
    uint32_t generation = 1;
    uint32_t kind = 0;              /* 0: free */
    std::unique_ptr<Database> db;
    std::unique_ptr<Cursor> cur;
};

std::vector<Slot> &table()
{
    static std::vector<Slot> slots;
    return slots;
}

uint32_t make_handle(uint32_t kind, uint32_t generation, size_t index)
{
    // Kind 2, generation 1, index 3 give 0x20010003.
    return (kind << 28) | (generation << 16) | uint32_t(index);
}

// The pointer leads into the vector, so it holds only until add_slot makes the vector grow.
Slot *find_slot(uint32_t h, uint32_t kind)
{
    if (!session().open || h == 0 || (h >> 28) != kind)
        return nullptr;
    size_t index = h & 0xFFFF;
    uint32_t generation = (h >> 16) & 0xFFF;
    std::vector<Slot> &slots = table();
    if (index >= slots.size())
        return nullptr;
    Slot &slot = slots[index];
    if (slot.kind != kind || slot.generation != generation)
        return nullptr;
    return &slot;
}

uint32_t add_slot(uint32_t kind, std::unique_ptr<Database> db, std::unique_ptr<Cursor> cur)
{
    std::vector<Slot> &slots = table();
    size_t index = 0;
    // A reused slot had its generation moved by free_slot, so the new handle differs from the one
    // just closed.
    while (index < slots.size() && slots[index].kind != 0)
        index++;
    if (index == slots.size()) {
        // On a full table the object dies with the by-value parameters; the caller gets 0 and owns
        // nothing.
        if (slots.size() >= max_slots)
            return 0;
        slots.emplace_back();
    }
    Slot &slot = slots[index];
    slot.kind = kind;
    slot.db = std::move(db);
    slot.cur = std::move(cur);
    return make_handle(kind, slot.generation, index);
}

void free_slot(Slot &slot)
{
    slot.kind = 0;
    slot.db.reset();
    slot.cur.reset();   /* closes a table cursor's files */
    // Stays within 1..4095: after 4095 comes 1, which keeps the generation inside its 12 bits.
    slot.generation = slot.generation == max_generation ? 1 : slot.generation + 1;
}

bool close_slot(uint32_t h, uint32_t kind)
{
    Slot *s = find_slot(h, kind);
    if (!s)
        return false;
    free_slot(*s);
    return true;
}

} // namespace

Cursor::Cursor() = default;
Cursor::~Cursor() = default;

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

TableCursor *find_table_cursor(hDBICur h)
{
    Cursor *c = find_cursor(h);
    // A list cursor has no table, so it gives null just as a bad handle does.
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

bool close_database(hDBIDb h) { return close_slot(h, handle_database); }

bool close_cursor(hDBICur h) { return close_slot(h, handle_cursor); }

// Returns handles, not pointers, so the caller can close them one by one after the walk is over.
std::vector<hDBICur> cursors_of(hDBIDb db)
{
    std::vector<hDBICur> out;
    std::vector<Slot> &slots = table();
    for (size_t i = 0; i < slots.size(); i++)
        if (slots[i].kind == handle_cursor && slots[i].cur && slots[i].cur->db == db)
            out.push_back(make_handle(handle_cursor, slots[i].generation, i));
    return out;
}

// Two passes: the hooks run while all slots are still live, and freeing starts after the last one.
// A hook must not add a slot, as growth would move the vector being walked.
void close_all()
{
    /* A copy group left open is put in place, as DbiCloseDatabase does. */
    for (Slot &slot : table())
        if (slot.kind != 0 && slot.db && slot.db->on_close)
            slot.db->on_close(*slot.db);
    for (Slot &slot : table())
        if (slot.kind != 0)
            free_slot(slot);
}

} // namespace engine

using namespace engine;

extern "C" DBIResult DbiCloseCursor(hDBICur *phCur)
try {
    Call call;
    if (DBIResult r = call.check())
        return r;
    if (!phCur)
        return fail(DBIERR_INVALIDPARAM, "DbiCloseCursor: no cursor variable");
    // On failure the caller's variable keeps its value; on success it becomes 0, so closing it
    // again is refused.
    if (!close_cursor(*phCur))
        return fail(DBIERR_INVALIDHANDLE, "DbiCloseCursor: not an open cursor");
    *phCur = 0;
    return DBIERR_NONE;
} catch (...) {
    return fail_exception();
}

extern "C" DBIResult DbiGetObjFromObj(hDBIObj hObj, DBIObjType eObjType, hDBIObj *phObj)
try {
    Call call;
    // Cleared before the session check, so a failed call leaves 0 and not an old handle.
    if (phObj)
        *phObj = 0;
    if (DBIResult r = call.check())
        return r;
    if (!phObj)
        return fail(DBIERR_INVALIDPARAM, "DbiGetObjFromObj: no handle variable");
    if (eObjType != objDATABASE)
        return fail(DBIERR_NOTSUPPORTED, "DbiGetObjFromObj: only the database of a cursor");
    // A database handle is its own answer; any other value must be a live cursor.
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
