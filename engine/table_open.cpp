/*
 * engine/table_open.cpp - DbiOpenTable and DbiGetCursorProps.
 *
 * An open table holds every member of its family open for as long as the
 * cursor lives.  With dbiOPENEXCL each is opened with Share::exclusive:
 * on Windows no other program can open them meanwhile, and a member that
 * another program has open makes the open fail (DBIERR_LOCKED).  On POSIX
 * that exclusion holds only among the project's own programs (advisory
 * locks, see os/file_posix.cpp).
 */
#include "engine/table_open.h"

#include "engine/call.h"
#include "engine/databases.h"
#include "engine/errors.h"
#include "engine/handles.h"
#include "engine/names.h"
#include "engine/replace.h"
#include "paradox/family.h"
#include "paradox/format.h"
#include "paradox/table.h"

#include <cstring>

namespace engine {

namespace {

namespace fmt = paradox::fmt;

/* A field of a header that may be too short for it: 0 then. */
uint16_t u16_at(const std::vector<uint8_t> &h, size_t off)
{
    return off + 2 <= h.size() ? fmt::le16(&h[off]) : 0;
}

uint32_t u32_at(const std::vector<uint8_t> &h, size_t off)
{
    return off + 4 <= h.size() ? fmt::le32(&h[off]) : 0;
}

uint8_t u8_at(const std::vector<uint8_t> &h, size_t off)
{
    return off < h.size() ? h[off] : 0;
}

/* The secondary indexes and the primary one, by the family's files. */
uint16_t count_indexes(bool keyed, const std::vector<paradox::FamilyMember> &members)
{
    uint16_t indexes = keyed ? 1 : 0;
    for (const auto &m : members)
        if (m.kind == paradox::MemberKind::x || m.kind == paradox::MemberKind::xg)
            indexes++;
    return indexes;
}

/* CURProps from a header that passed the format code's checks. */
void props_from_header(const std::string &base, const paradox::Header &h,
                       const std::vector<paradox::FamilyMember> &members, CURProps *p)
{
    std::memset(p, 0, sizeof *p);
    put_text(p->szName, sizeof p->szName, base);
    put_text(p->szTableType, sizeof p->szTableType, "PARADOX");
    p->iFields = h.field_count;
    p->iRecBufSize = h.record_size;
    bool keyed = h.file_type == 0 && h.key_fields > 0;
    p->iKeySize = keyed ? uint16_t(h.key_size()) : 0;
    p->iIndexes = count_indexes(keyed, members);
    p->iBlockSize = h.block_kib;
    p->iTblLevel = h.version;
    p->iRecords = h.records;
    p->iBlocksInUse = h.blocks_used;
    p->iBlocksInFile = h.blocks_file;
    p->iCodePage = h.code_page;
    p->bProtected = h.encrypted ? DBI_TRUE16 : DBI_FALSE16;
    p->bKeyed = keyed ? DBI_TRUE16 : DBI_FALSE16;
}

/* A header the checks refuse (a damaged table still opens, so that the
 * caller hears what is wrong from the operation it meant to do): the raw
 * fields of paradox/format.h, each only as far as the bytes reach.  Files
 * of version 5 (4.x) and later carry the extension with the encryption
 * value and the code page; older ones keep the encryption value in the
 * common part and have no code page.  A header too short for a field
 * leaves it 0. */
void fill_props(const std::string &base, const std::vector<uint8_t> &h,
                const std::vector<paradox::FamilyMember> &members, CURProps *p)
{
    std::memset(p, 0, sizeof *p);
    put_text(p->szName, sizeof p->szName, base);
    put_text(p->szTableType, sizeof p->szTableType, "PARADOX");
    p->iRecBufSize = u16_at(h, fmt::h_record_size);
    p->iBlockSize = u8_at(h, fmt::h_block_kib);
    p->iRecords = u32_at(h, fmt::h_records);
    p->iBlocksInUse = u16_at(h, fmt::h_blocks_used);
    p->iBlocksInFile = u16_at(h, fmt::h_blocks_file);
    p->iFields = u16_at(h, fmt::h_fields);
    uint8_t version = u8_at(h, fmt::h_version);
    p->iTblLevel = version;
    bool keyed = h.size() > fmt::h_file_type && h[fmt::h_file_type] == fmt::type_db_keyed &&
                 u16_at(h, fmt::h_key_fields) > 0;
    p->bKeyed = keyed ? DBI_TRUE16 : DBI_FALSE16;
    bool extended = version >= fmt::version_first_4x && h.size() >= fmt::extension_end;
    uint32_t crypt = extended ? u32_at(h, fmt::x_encryption2) : u32_at(h, fmt::h_encryption1);
    p->bProtected = crypt != 0 ? DBI_TRUE16 : DBI_FALSE16;
    p->iCodePage = extended ? u16_at(h, fmt::x_code_page) : 0;
    /* Key size: the leading key fields' sizes, from the field descriptors
     * (two bytes each, type and size) that follow the fixed part. */
    size_t desc = extended ? fmt::extension_end : fmt::common_header_end;
    uint16_t keys = keyed ? u16_at(h, fmt::h_key_fields) : 0;
    uint32_t key_size = 0;
    for (uint16_t i = 0; i < keys && i < p->iFields; i++)
        key_size += u8_at(h, desc + 2 * i + 1);
    p->iKeySize = uint16_t(key_size);
    p->iIndexes = count_indexes(keyed, members);
}

} // namespace

/* We open each lock file exclusively.  One that is there but that nobody
 * holds open is what a program that crashed (or ended without tidying up)
 * leaves behind; it protects nobody, so it is not busy. */
bool is_lock_file_of(const std::string &name, const std::string &base)
{
    return os::iequals_ascii(name, "PARADOX.LCK") || os::iequals_ascii(name, "PDOXUSRS.LCK") ||
           os::same_name(name, base + ".LCK");
}

bool lock_file_held(const std::string &folder, const std::vector<std::string> &names,
                    const std::string &base, std::string *which, std::vector<os::File> *held)
{
    std::vector<os::File> opened;
    for (const std::string &n : names) {
        if (!is_lock_file_of(n, base))
            continue;
        os::File f;
        os::Status st = f.open(os::join(folder, n), os::Mode::read, os::Share::exclusive);
        if (st.err == os::Err::busy || st.err == os::Err::access) {
            *which = n;
            return true; /* the ones opened so far close here */
        }
        if (st)
            opened.push_back(std::move(f));
        /* else gone meanwhile: nothing to hold */
    }
    for (os::File &f : opened)
        held->push_back(std::move(f));
    return false;
}

} // namespace engine

using namespace engine;

extern "C" DBIResult DbiOpenTable(hDBIDb hDb, const char *pszTableName,
                                  const char *pszDriverType, const char *pszIndexName,
                                  const char *pszIndexTagName, uint16_t iIndexId,
                                  DBIOpenMode eOpenMode, DBIShareMode eShareMode,
                                  XLTMode exltMode, BOOL16 bUniDirectional, void *pOptParams,
                                  hDBICur *phCursor)
try {
    Call call;
    if (phCursor)
        *phCursor = 0;
    Database *db = nullptr;
    if (DBIResult r = call.check_database(hDb, "DbiOpenTable", &db))
        return r;
    if (!phCursor)
        return fail(DBIERR_INVALIDPARAM, "DbiOpenTable: no cursor variable");
    std::string base;
    if (!table_base_name(pszTableName, &base))
        return fail(DBIERR_INVALIDPARAM, "DbiOpenTable: bad table name");
    if (!is_paradox_driver(pszDriverType))
        return fail(DBIERR_NOTSUPPORTED, "DbiOpenTable: only Paradox tables");
    if ((pszIndexName && *pszIndexName) || (pszIndexTagName && *pszIndexTagName) ||
        iIndexId != 0 || pOptParams)
        return fail(DBIERR_NOTSUPPORTED, "DbiOpenTable: no index or optional parameters");
    if ((eOpenMode != dbiREADWRITE && eOpenMode != dbiREADONLY) ||
        (eShareMode != dbiOPENSHARED && eShareMode != dbiOPENEXCL) ||
        (exltMode != xltNONE && exltMode != xltRECORD && exltMode != xltFIELD))
        return fail(DBIERR_INVALIDPARAM, "DbiOpenTable: bad open, share or translate mode");
    (void)bUniDirectional; /* records are not read through the cursor */

    if (FamilyRecovery r = recover_family(db->folder, base); !r.ok())
        return fail(r.result, r.text);
    std::vector<std::string> names;
    if (os::Status st = os::list_file_names(db->folder, &names); !st)
        return fail_os(st, "list", DBIERR_DIRNOTFOUND);
    auto members = paradox::family_members(names, base);
    if (members.empty() || members[0].kind != paradox::MemberKind::db)
        return fail(DBIERR_NOSUCHTABLE, "no table " + base + " in " + db->folder);

    auto t = std::make_unique<TableCursor>();
    t->folder = db->folder;
    /* the name as the folder spells it */
    t->base = members[0].file_name.substr(0, members[0].file_name.size() - 3);
    t->exclusive = eShareMode == dbiOPENEXCL;
    t->writable = eOpenMode == dbiREADWRITE;
    std::string lock;
    if (t->exclusive && lock_file_held(db->folder, names, base, &lock, &t->lock_files))
        return fail(DBIERR_LOCKED, "table " + base + ": " + os::join(db->folder, lock) +
                                       " is held by another program");
    for (const auto &m : members) {
        os::File f;
        os::Status st = f.open(os::join(db->folder, m.file_name),
                               t->writable ? os::Mode::read_write : os::Mode::read,
                               t->exclusive ? os::Share::exclusive : os::Share::share_all);
        if (!st)
            return fail_os(st, "open", DBIERR_NOSUCHTABLE);
        t->member_names.push_back(m.file_name);
        t->members.push_back(std::move(f));
    }
    /* The header is at most 65535 bytes: its size (fmt::h_header_size) is 16 bits. */
    uint64_t db_size = 0;
    if (os::Status st = t->members[0].size(&db_size); !st)
        return fail_os(st, "read");
    std::vector<uint8_t> header(size_t(db_size < 0xFFFF ? db_size : 0xFFFF), 0);
    size_t got = 0;
    if (os::Status st = t->members[0].read_some(0, header.data(), header.size(), &got); !st)
        return fail_os(st, "read");
    header.resize(got);
    paradox::Header parsed;
    if (!paradox::parse_header(header, db_size, paradox::FileKind::db, t->member_names[0],
                               &parsed))
        props_from_header(t->base, parsed, members, &t->props);
    else
        fill_props(t->base, header, members, &t->props);

    auto cur = std::make_unique<Cursor>();
    cur->db = hDb;
    cur->table = std::move(t);
    hDBICur h = add_cursor(std::move(cur));
    if (!h)
        return fail(DBIERR_TOOMANYHANDLES, "too many open handles");
    *phCursor = h;
    return DBIERR_NONE;
} catch (...) {
    return fail_exception();
}

extern "C" DBIResult DbiGetCursorProps(hDBICur hCursor, CURProps *pCurProps)
try {
    Call call;
    if (DBIResult r = call.check())
        return r;
    Cursor *c = find_cursor(hCursor);
    if (!c)
        return fail(DBIERR_INVALIDHANDLE, "DbiGetCursorProps: not an open cursor");
    if (!pCurProps)
        return fail(DBIERR_INVALIDPARAM, "DbiGetCursorProps: no record");
    if (!c->table)
        return fail(DBIERR_NOTSUPPORTED, "DbiGetCursorProps: a list cursor has no table");
    *pCurProps = c->table->props;
    return DBIERR_NONE;
} catch (...) {
    return fail_exception();
}
