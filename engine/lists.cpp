/*
 * engine/lists.cpp - the list cursors (lists.h): DbiOpenDatabaseList,
 * DbiOpenTableList and DbiGetNextRecord over any list.
 */
#include "engine/lists.h"

#include "engine/call.h"
#include "engine/catalogue.h"
#include "engine/databases.h"
#include "engine/errors.h"
#include "engine/handles.h"
#include "engine/names.h"
#include "engine/replace.h"

#include <algorithm>
#include <cstring>

namespace engine {

/* Lists the tables of a folder whose file names match wild: every .DB
 * file, in name order.  A name too long for szName is left out, not cut. */
std::vector<TBLBaseDesc> tables_of(const std::vector<os::DirEntry> &entries,
                                   const std::string &wild)
{
    struct Row {
        std::string key;
        TBLBaseDesc d;
    };
    std::vector<Row> rows;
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
        std::memset(&r.d, 0, sizeof r.d);
        if (!put_text(r.d.szName, sizeof r.d.szName, base))
            continue;
        put_text(r.d.szExt, sizeof r.d.szExt, ext);
        r.d.iSizeLow = uint32_t(e.size);
        r.d.iSizeHigh = uint32_t(e.size >> 32);
        r.key = os::fold_name(base);
        rows.push_back(r);
    }
    std::sort(rows.begin(), rows.end(), [](const Row &a, const Row &b) {
        if (a.key != b.key)
            return a.key < b.key;
        return std::strcmp(a.d.szName, b.d.szName) < 0;
    });
    std::vector<TBLBaseDesc> out;
    for (const Row &r : rows)
        out.push_back(r.d);
    return out;
}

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

} // namespace engine

using namespace engine;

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
    Database *db = nullptr;
    if (DBIResult r = call.check_database(hDb, "DbiOpenTableList", &db))
        return r;
    if (!phCur)
        return fail(DBIERR_INVALIDPARAM, "DbiOpenTableList: no cursor variable");
    if (bExtended)
        return fail(DBIERR_NOTSUPPORTED, "DbiOpenTableList: no extended records");
    (void)bSystem; /* a Paradox folder has no system tables */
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
    size_t count = l.of_copies ? l.copies.size() : l.of_tables ? l.tables.size()
                                                               : l.databases.size();
    if (l.next >= count)
        return fail(DBIERR_EOF, "end of the list");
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
