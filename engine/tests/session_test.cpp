/*
 * Exercises the engine's C interface from session start to exclusive table opens, judging it by
 * the exact code each call returns and by what is left in the caller's handle variables. Most
 * tests build a Session or DbSession on the stack, write files into its folder, open handles
 * through the Dbi calls and step list cursors to DBIERR_EOF. Small helpers fix the arguments a
 * test does not care about, so that the one under test stands out. A few tests go below the
 * interface to engine functions such as tables_of and find_table_cursor, for cases or state that
 * the calls do not show.
 */
#include "engine/catalogue.h"
#include "engine/internal.h"
#include "helpers.h"

#include <cstring>

using namespace testutil;

namespace {

/* Every operation called with whatever handle: outside the session, and
 * with null, closed, foreign and made-up handles inside it. */
DBIResult call_op(int op, uint32_t h)
{
    // The close and open calls want the address of a variable, so they get copies. Whatever they
    // write there is lost on return: the caller's handle keeps its value, and a cursor that op 3
    // manages to open is not handed back.
    hDBICur cur = h;
    hDBIDb db = h;
    hDBIObj obj = 0;
    // The sum of both record sizes is room enough for either kind, since the handle may belong to
    // a database list or to a table list.
    char buf[sizeof(DBDesc) + sizeof(TBLBaseDesc)];
    CURProps props;
    CRTblDesc desc;
    std::memset(&desc, 0, sizeof desc);
    std::strcpy(desc.szTblName, "t.db");
    desc.bPack = DBI_TRUE16;
    // The numbers are used bare in BadHandlesAreRefused: 0 and 6 as cursor operations, 3, 4, 5 and
    // 8 as database operations, 1, 2 and 7 separately. Renumbering a case means changing those
    // lists too.
    switch (op) {
    case 0: return DbiGetNextRecord(h, dbiNOLOCK, buf, nullptr);
    case 1: return DbiCloseCursor(&cur);
    case 2: return DbiCloseDatabase(&db);
    case 3: return DbiOpenTableList(h, DBI_FALSE16, DBI_FALSE16, "*.DB", &cur);
    case 4: return DbiCopyTable(h, DBI_TRUE16, "t.db", nullptr, "/tmp/never/t.db");
    case 5:
        return DbiOpenTable(h, "t.db", "PARADOX", nullptr, nullptr, 0, dbiREADWRITE,
                            dbiOPENEXCL, xltFIELD, DBI_FALSE16, nullptr, &cur);
    case 6: return DbiGetCursorProps(h, &props);
    case 7: return DbiGetObjFromObj(h, objDATABASE, &obj);
    case 8: return DbiDoRestructure(h, 1, &desc, nullptr, nullptr, nullptr, DBI_FALSE16);
    }
    // Reached only by a number without a case. Success is the one answer the loop outside the
    // session does not accept, so raising op_count without adding a case makes that test fail.
    return DBIERR_NONE;
}
// Must equal the number of cases in call_op, which are numbered from 0 without gaps.
constexpr int op_count = 9;

TEST(Session, OperationsOutsideTheSessionAreRefused)
{
    // Both variables start nonzero, so finding 0 in them afterwards proves that a refused open
    // clears its output instead of leaving it alone.
    hDBICur cur = 123;
    hDBIDb db = 456;
    EXPECT_EQ(DbiExit(), DBIERR_NOTINITIALIZED);
    EXPECT_EQ(DbiOpenDatabaseList(&cur), DBIERR_NOTINITIALIZED);
    EXPECT_EQ(cur, 0u);
    EXPECT_EQ(DbiOpenDatabase("DATA", nullptr, dbiREADWRITE, dbiOPENSHARED, nullptr, 0,
                              nullptr, nullptr, &db),
              DBIERR_NOTINITIALIZED);
    EXPECT_EQ(db, 0u);
    // The expected code is DBIERR_NOTINITIALIZED and not DBIERR_INVALIDHANDLE: with no session
    // open, that answer has to win over any complaint about the handle or the other arguments.
    for (int op = 0; op < op_count; op++)
        EXPECT_EQ(call_op(op, 0x10010000), DBIERR_NOTINITIALIZED) << op;
    char text[64];
    // Reading the error text is the exception that works without a session; otherwise a failed
    // DbiInitFn could not be explained to the user.
    EXPECT_EQ(DbiGetLastErrorText(text, sizeof text), DBIERR_NONE);
    EXPECT_STRNE(text, "");
}

TEST(Session, InitArguments)
{
    EXPECT_EQ(DbiInitFn(499, nullptr), DBIERR_INVALIDVERSION);
    int env = 0;
    // Any environment pointer but null is refused, even one to a zero. The plain call that follows
    // must then succeed, which shows that neither refused attempt left a session half open.
    EXPECT_EQ(DbiInitFn(DBIINTFVER, &env), DBIERR_NOTSUPPORTED);
    ASSERT_EQ(DbiInitFn(DBIINTFVER, nullptr), DBIERR_NONE);
    // A second start is refused, not counted: the single DbiExit that follows ends the session,
    // and the one after it already finds none.
    EXPECT_EQ(DbiInitFn(DBIINTFVER, nullptr), DBIERR_ALREADYINIT);
    EXPECT_EQ(DbiExit(), DBIERR_NONE);
    EXPECT_EQ(DbiExit(), DBIERR_NOTINITIALIZED);
}

TEST(Session, BadHandlesAreRefused)
{
    DbSession s;
    ASSERT_NE(s.db, 0u);
    hDBICur list = 0, tables = 0, closed = 0;
    ASSERT_EQ(DbiOpenDatabaseList(&list), DBIERR_NONE);
    ASSERT_EQ(DbiOpenTableList(s.db, DBI_FALSE16, DBI_FALSE16, "*.DB", &tables), DBIERR_NONE);
    ASSERT_EQ(DbiOpenDatabaseList(&closed), DBIERR_NONE);
    // The close sets its variable to 0, so the old value has to be saved first to be tried again
    // later.
    hDBICur stale = closed;
    ASSERT_EQ(DbiCloseCursor(&closed), DBIERR_NONE);
    EXPECT_EQ(closed, 0u);
    /* The closed cursor's slot is taken again: its old handle stays dead. */
    hDBICur reuse = 0;
    ASSERT_EQ(DbiOpenDatabaseList(&reuse), DBIERR_NONE);
    EXPECT_NE(reuse, stale);

    // Each row gives a handle and the kinds of operation that must accept it. With both flags
    // false, every operation in call_op has to refuse it.
    struct Case {
        const char *what;
        uint32_t h;
        bool cursor_ops, db_ops; /* which ops accept it */
    } cases[] = {
        {"null", 0, false, false},
        {"made up", 0x12345678, false, false},
        {"stale cursor", stale, false, false},
        {"slot index out of range", (2u << 28) | (1u << 16) | 0xFFFE, false, false},
        {"database list cursor", list, true, false},
        {"database", s.db, false, true},
    };
    for (const Case &c : cases) {
        for (int op : {0, 6}) { /* cursor operations */
            DBIResult r = call_op(op, c.h);
            // Compares two truths, so it fails both when a bad handle gets through and when a good
            // one is refused. Any other code counts as accepted: op 6 on the database list gives
            // DBIERR_NOTSUPPORTED, which makes the left side false, as !cursor_ops is.
            EXPECT_EQ(r == DBIERR_INVALIDHANDLE, !c.cursor_ops) << c.what << " op " << op;
        }
        // No t.db is written in this test, so on the real database some of these fail for other
        // reasons. Only DBIERR_INVALIDHANDLE matters here.
        for (int op : {3, 4, 5, 8}) { /* database operations */
            DBIResult r = call_op(op, c.h);
            EXPECT_EQ(r == DBIERR_INVALIDHANDLE, !c.db_ops) << c.what << " op " << op;
        }
        // The closing operations are kept to the dead handles. On the last two rows they would
        // close list or s.db, which the checks after the loop still need.
        if (!c.cursor_ops && !c.db_ops) {
            EXPECT_EQ(call_op(1, c.h), DBIERR_INVALIDHANDLE) << c.what;
            EXPECT_EQ(call_op(2, c.h), DBIERR_INVALIDHANDLE) << c.what;
            EXPECT_EQ(call_op(7, c.h), DBIERR_INVALIDHANDLE) << c.what;
        }
    }
    /* A cursor is not a database to close, a database not a cursor. */
    hDBIDb as_db = list;
    EXPECT_EQ(DbiCloseDatabase(&as_db), DBIERR_INVALIDHANDLE);
    // Unlike a successful close, a refused one leaves the variable as it was, so the caller does
    // not lose a handle that is still open.
    EXPECT_EQ(as_db, list);
    hDBICur as_cur = s.db;
    EXPECT_EQ(DbiCloseCursor(&as_cur), DBIERR_INVALIDHANDLE);
    /* Null variables. */
    EXPECT_EQ(DbiCloseCursor(nullptr), DBIERR_INVALIDPARAM);
    EXPECT_EQ(DbiCloseDatabase(nullptr), DBIERR_INVALIDPARAM);
    EXPECT_EQ(DbiOpenDatabaseList(nullptr), DBIERR_INVALIDPARAM);
    EXPECT_EQ(DbiGetCursorProps(list, nullptr), DBIERR_INVALIDPARAM);
    EXPECT_EQ(DbiGetLastErrorText(nullptr, 10), DBIERR_INVALIDPARAM);
    /* A list cursor has no table properties; a database list no database. */
    CURProps p;
    EXPECT_EQ(DbiGetCursorProps(list, &p), DBIERR_NOTSUPPORTED);
    // Starts at 7 so that the 0 expected below can only come from the failing call.
    hDBIObj obj = 7;
    EXPECT_NE(DbiGetObjFromObj(list, objDATABASE, &obj), DBIERR_NONE);
    EXPECT_EQ(obj, 0u);
}

TEST(Session, HandlesOfAnEarlierSessionAreDead)
{
    hDBICur cur = 0;
    {
        Session s("[A]\nTYPE=STANDARD\nPATH=.\n");
        // The cursor is left open on purpose when the block ends and takes its session with it.
        ASSERT_EQ(DbiOpenDatabaseList(&cur), DBIERR_NONE);
    }
    Session s2("[A]\nTYPE=STANDARD\nPATH=.\n");
    // The second session has the same catalogue and has opened no cursor of its own, so an old
    // handle value must not be mistaken for one of its handles.
    EXPECT_EQ(DbiGetNextRecord(cur, dbiNOLOCK, nullptr, nullptr), DBIERR_INVALIDHANDLE);
    EXPECT_EQ(DbiCloseCursor(&cur), DBIERR_INVALIDHANDLE);
}

TEST(Session, LastErrorTextIsCutToTheBuffer)
{
    Session s;
    // The call is made to fail so that there is a text to read. The missing output pointer decides
    // the code, although the alias is unknown as well.
    EXPECT_EQ(DbiOpenDatabase("NOSUCH", nullptr, dbiREADWRITE, dbiOPENSHARED, nullptr, 0,
                              nullptr, nullptr, nullptr),
              DBIERR_INVALIDPARAM);
    char one[1] = {'x'};
    // One byte holds nothing but the terminator. The 'x' put there beforehand shows that it was
    // really written.
    EXPECT_EQ(DbiGetLastErrorText(one, 1), DBIERR_NONE);
    EXPECT_EQ(one[0], '\0');
    char four[4];
    DbiGetLastErrorText(four, 4);
    // Three characters and the terminator fill the four bytes, so a cut text still ends properly.
    // This relies on the message having at least three characters.
    EXPECT_EQ(std::strlen(four), 3u);
}

/* ---- database list ----------------------------------------------------- */

std::vector<DBDesc> read_database_list()
{
    std::vector<DBDesc> out;
    hDBICur cur = 0;
    // EXPECT and not ASSERT, because googletest's fatal assertions return without a value and so
    // cannot be used in a function that returns one.
    EXPECT_EQ(DbiOpenDatabaseList(&cur), DBIERR_NONE);
    DBDesc d;
    while (DbiGetNextRecord(cur, dbiNOLOCK, &d, nullptr) == DBIERR_NONE)
        out.push_back(d);
    // The loop stops at any code other than success. Asking once more proves that it stopped at
    // the end and not at an error, and that the end is reported again.
    EXPECT_EQ(DbiGetNextRecord(cur, dbiNOLOCK, &d, nullptr), DBIERR_EOF);
    EXPECT_EQ(DbiCloseCursor(&cur), DBIERR_NONE);
    return out;
}

TEST(DatabaseList, OneRecordPerAliasInCatalogueOrder)
{
    // Zeta stands before alpha so that a sorted list would fail. The INTRBASE alias is listed
    // although it cannot be opened, and Long has a path of 301 characters, too long for the
    // record.
    Session s("[Zeta]\nTYPE=STANDARD\nPATH=/z\n"
              "[alpha]\nTYPE=INTRBASE\nPATH=/a\n"
              "[Long]\nTYPE=STANDARD\nPATH=/" + std::string(300, 'p') + "\n");
    auto list = read_database_list();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_STREQ(list[0].szName, "Zeta");
    EXPECT_STREQ(list[0].szDbType, "STANDARD");
    EXPECT_STREQ(list[0].szPath, "/z");
    EXPECT_STREQ(list[1].szName, "alpha");
    EXPECT_STREQ(list[1].szDbType, "INTRBASE");
    EXPECT_STREQ(list[2].szName, "Long");
    EXPECT_STREQ(list[2].szPath, ""); /* left out, not cut */

    /* Read when the list is opened: a change shows at the next open. */
    write_file(s.file("aliases.ini"), "[Only]\nTYPE=STANDARD\nPATH=/o\n");
    list = read_database_list();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_STREQ(list[0].szName, "Only");
}

TEST(DatabaseList, NullBufferAdvancesAndEofStays)
{
    // Sections without TYPE or PATH still give one record each.
    Session s("[A]\n[B]\n[C]\n");
    hDBICur cur = 0;
    ASSERT_EQ(DbiOpenDatabaseList(&cur), DBIERR_NONE);
    DBDesc d;
    // A null buffer skips a record: this call passes A, the next one reads B, and the third passes
    // C, after which only the end is left.
    EXPECT_EQ(DbiGetNextRecord(cur, dbiNOLOCK, nullptr, nullptr), DBIERR_NONE);
    EXPECT_EQ(DbiGetNextRecord(cur, dbiNOLOCK, &d, nullptr), DBIERR_NONE);
    EXPECT_STREQ(d.szName, "B");
    EXPECT_EQ(DbiGetNextRecord(cur, dbiNOLOCK, nullptr, nullptr), DBIERR_NONE);
    EXPECT_EQ(DbiGetNextRecord(cur, dbiNOLOCK, nullptr, nullptr), DBIERR_EOF);
    EXPECT_EQ(DbiGetNextRecord(cur, dbiNOLOCK, &d, nullptr), DBIERR_EOF);
    // Pins the number itself, since the comparisons above would hold whatever value the constant
    // had.
    EXPECT_EQ(DBIERR_EOF, 0x2202);
    DbiCloseCursor(&cur);
}

TEST(DatabaseList, MissingCatalogueIsEmpty)
{
    Session s;
    // This file is never written. The helper expects the open to succeed, so a missing catalogue
    // counts as an empty list and not as an error.
    set_env("PDXKEEP_ALIASES", s.file("none.ini"));
    EXPECT_TRUE(read_database_list().empty());
}

TEST(DatabaseList, CatalogueBesideTheExecutableByDefault)
{
    /* With the variable empty the file beside the test program is read:
     * whatever it holds (usually nothing), the list opens. */
    Session s;
    set_env("PDXKEEP_ALIASES", "");
    // The name is appended directly, so executable_dir has to bring its own trailing separator.
    EXPECT_EQ(engine::catalogue_path(), os::executable_dir() + "aliases.ini");
    hDBICur cur = 0;
    EXPECT_EQ(DbiOpenDatabaseList(&cur), DBIERR_NONE);
    DbiCloseCursor(&cur);
}

/* ---- databases --------------------------------------------------------- */

TEST(Database, OpenCases)
{
    Session s;
    std::string data = s.sub("data");
    // DATA, IB and LOWER share a folder that exists, so nothing but their type can get them
    // refused. GONE names a folder that was never made, and NOPATH names none at all.
    write_file(s.file("aliases.ini"), "[DATA]\nTYPE=STANDARD\nPATH=" + data +
                                          "\n[IB]\nTYPE=INTRBASE\nPATH=" + data +
                                          "\n[GONE]\nTYPE=STANDARD\nPATH=" + s.file("gone") +
                                          "\n[NOPATH]\nTYPE=STANDARD\n"
                                          "[LOWER]\nTYPE=standard\nPATH=" + data + "\n");
    // DAT makes sure that the start of an alias is not taken for the alias. An empty name is an
    // error, whereas a null name asks for the standard database; for the type, null and empty mean
    // the same.
    struct Case {
        const char *name, *type;
        DBIResult want;
    } cases[] = {
        {"DATA", nullptr, DBIERR_NONE},
        {"data", "", DBIERR_NONE},              /* alias names without regard to case */
        {"DATA", "STANDARD", DBIERR_NONE},
        {"DATA", "INTRBASE", DBIERR_WRONGDBTYPE},
        {"IB", nullptr, DBIERR_WRONGDBTYPE},
        {"LOWER", nullptr, DBIERR_WRONGDBTYPE}, /* the type is exactly STANDARD */
        {"NONE", nullptr, DBIERR_UNKNOWNDB},
        {"DAT", nullptr, DBIERR_UNKNOWNDB},
        {"", nullptr, DBIERR_INVALIDPARAM},
        {nullptr, nullptr, DBIERR_NONE},        /* the standard database */
        {"GONE", nullptr, DBIERR_DIRNOTFOUND},
        {"NOPATH", nullptr, DBIERR_DIRNOTFOUND},
    };
    for (const Case &c : cases) {
        // Starts at 99, so each refused row also proves that the handle was set to 0.
        hDBIDb db = 99;
        EXPECT_EQ(DbiOpenDatabase(c.name, c.type, dbiREADWRITE, dbiOPENSHARED, nullptr, 0,
                                  nullptr, nullptr, &db),
                  c.want)
            << (c.name ? c.name : "(null)");
        EXPECT_EQ(db != 0, c.want == DBIERR_NONE);
        if (db) {
            EXPECT_EQ(DbiCloseDatabase(&db), DBIERR_NONE);
        }
    }
    hDBIDb db = 0;
    // The same call without the password succeeds in the table above, so the password alone brings
    // the refusal.
    EXPECT_EQ(DbiOpenDatabase("DATA", nullptr, dbiREADWRITE, dbiOPENSHARED, "secret", 0,
                              nullptr, nullptr, &db),
              DBIERR_NOTSUPPORTED);
    EXPECT_EQ(DbiOpenDatabase("DATA", nullptr, DBIOpenMode(7), dbiOPENSHARED, nullptr, 0,
                              nullptr, nullptr, &db),
              DBIERR_INVALIDPARAM);
}

TEST(Database, TheStandardDatabaseWorksInTheFolderItIsGiven)
{
    DbSession s;
    std::string other = s.sub("other");
    // One table in each folder, under different names: the listing below tells by its single name
    // which folder the database is working in.
    write_table(other, "THERE", {"DB"});
    write_table(s.data, "HERE", {"DB"});
    hDBIDb db = 0;
    ASSERT_EQ(DbiOpenDatabase(nullptr, nullptr, dbiREADWRITE, dbiOPENSHARED, nullptr, 0,
                              nullptr, nullptr, &db),
              DBIERR_NONE);
    EXPECT_EQ(DbiSetDirectory(db, s.file("gone").c_str()), DBIERR_DIRNOTFOUND);
    EXPECT_EQ(DbiSetDirectory(db, ""), DBIERR_INVALIDPARAM);
    EXPECT_EQ(DbiSetDirectory(db, nullptr), DBIERR_INVALIDPARAM);
    ASSERT_EQ(DbiSetDirectory(db, other.c_str()), DBIERR_NONE);
    hDBICur list = 0;
    ASSERT_EQ(DbiOpenTableList(db, 0, 0, "*.DB", &list), DBIERR_NONE);
    TBLBaseDesc d;
    ASSERT_EQ(DbiGetNextRecord(list, dbiNOLOCK, &d, nullptr), DBIERR_NONE);
    EXPECT_STREQ(d.szName, "THERE");
    // The end right after THERE shows that HERE, in the alias's folder, is not listed.
    EXPECT_EQ(DbiGetNextRecord(list, dbiNOLOCK, &d, nullptr), DBIERR_EOF);
    /* An alias's database keeps the catalogue's folder. */
    EXPECT_EQ(DbiSetDirectory(s.db, other.c_str()), DBIERR_NOTSUPPORTED);
    EXPECT_EQ(DbiSetDirectory(0, other.c_str()), DBIERR_INVALIDHANDLE);
    EXPECT_EQ(DbiCloseDatabase(&db), DBIERR_NONE);
}

TEST(Database, CloseClosesItsCursorsOnly)
{
    DbSession s;
    write_table(s.data, "t", {"DB"});
    hDBIDb other = 0;
    // A second database on the same alias and folder. It shows that cursors belong to the handle
    // they were opened on, not to the folder.
    ASSERT_EQ(DbiOpenDatabase("DATA", nullptr, dbiREADWRITE, dbiOPENSHARED, nullptr, 0,
                              nullptr, nullptr, &other),
              DBIERR_NONE);
    hDBICur l1 = 0, l2 = 0, t1 = 0, mine = 0, aliases = 0;
    ASSERT_EQ(DbiOpenTableList(s.db, 0, 0, "*.DB", &l1), DBIERR_NONE);
    ASSERT_EQ(DbiOpenTableList(s.db, 0, 0, "*.DB", &l2), DBIERR_NONE);
    ASSERT_EQ(DbiOpenTable(s.db, "t.db", "PARADOX", nullptr, nullptr, 0, dbiREADWRITE,
                           dbiOPENEXCL, xltFIELD, 0, nullptr, &t1),
              DBIERR_NONE);
    ASSERT_EQ(DbiOpenTableList(other, 0, 0, "*.DB", &mine), DBIERR_NONE);
    ASSERT_EQ(DbiOpenDatabaseList(&aliases), DBIERR_NONE);
    // Closing a copy keeps the dead value in s.db, which is tried again further down.
    hDBIDb db = s.db;
    ASSERT_EQ(DbiCloseDatabase(&db), DBIERR_NONE);
    EXPECT_EQ(db, 0u);
    for (hDBICur c : {l1, l2, t1})
        EXPECT_EQ(DbiGetNextRecord(c, dbiNOLOCK, nullptr, nullptr), DBIERR_INVALIDHANDLE);
    EXPECT_EQ(DbiCloseCursor(&t1), DBIERR_INVALIDHANDLE);
    hDBIDb again = s.db;
    EXPECT_EQ(DbiCloseDatabase(&again), DBIERR_INVALIDHANDLE);
    /* The table's files were let go: an exclusive open works again. */
    hDBICur t2 = 0;
    EXPECT_EQ(DbiOpenTable(other, "t.db", "PARADOX", nullptr, nullptr, 0, dbiREADWRITE,
                           dbiOPENEXCL, xltFIELD, 0, nullptr, &t2),
              DBIERR_NONE);
    EXPECT_EQ(DbiGetNextRecord(mine, dbiNOLOCK, nullptr, nullptr), DBIERR_NONE);
    EXPECT_EQ(DbiGetNextRecord(aliases, dbiNOLOCK, nullptr, nullptr), DBIERR_NONE);
    // Also closes mine and t2, which are not closed one by one. The alias list belongs to no
    // database and needs its own close.
    EXPECT_EQ(DbiCloseDatabase(&other), DBIERR_NONE);
    EXPECT_EQ(DbiCloseCursor(&aliases), DBIERR_NONE);
}

/* ---- table lists ------------------------------------------------------- */

std::vector<std::string> table_list(hDBIDb db, const char *wild)
{
    std::vector<std::string> out;
    hDBICur cur = 0;
    EXPECT_EQ(DbiOpenTableList(db, DBI_FALSE16, DBI_FALSE16, wild, &cur), DBIERR_NONE);
    TBLBaseDesc d;
    // If the open failed, cur is still 0 and the first read is refused, so the result is empty and
    // the loop ends at once.
    while (DbiGetNextRecord(cur, dbiNOLOCK, &d, nullptr) == DBIERR_NONE)
        out.push_back(std::string(d.szName) + "." + d.szExt);
    DbiCloseCursor(&cur);
    return out;
}

TEST(TableList, NameOrderWildcardWithoutCase)
{
    DbSession s;
    for (const char *n : {"orders.DB", "Customer.db", "alpha.Db", "zeta.dB", "b.px", "c.DBF",
                          "notes.txt", "x.db.bak", "PARADOX.LCK", "PDOXUSRS.NET"})
        write_file(os::join(s.data, n), "x");
    os::make_dir(os::join(s.data, "folder.db")); /* a folder is no table */
    // Sorted without regard to case but spelled as on disk. In plain byte order Customer.db would
    // come before alpha.Db, because capitals sort first.
    std::vector<std::string> want = {"alpha.Db", "Customer.db", "orders.DB", "zeta.dB"};
    EXPECT_EQ(table_list(s.db, "*.DB"), want);
    EXPECT_EQ(table_list(s.db, "*.db"), want);
    EXPECT_EQ(table_list(s.db, nullptr), want);
    // The pattern fits c.DBF too, and "*.PX" below fits b.px, yet neither is listed: a file must
    // have the table extension as well as match the pattern.
    EXPECT_EQ(table_list(s.db, "c*"), std::vector<std::string>{"Customer.db"});
    EXPECT_EQ(table_list(s.db, "?ETA.DB"), std::vector<std::string>{"zeta.dB"});
    EXPECT_TRUE(table_list(s.db, "*.PX").empty());

    hDBICur cur = 0;
    ASSERT_EQ(DbiOpenTableList(s.db, 0, 0, "alpha.db", &cur), DBIERR_NONE);
    TBLBaseDesc d;
    ASSERT_EQ(DbiGetNextRecord(cur, dbiNOLOCK, &d, nullptr), DBIERR_NONE);
    EXPECT_STREQ(d.szName, "alpha");
    // The file holds the single byte "x". Its size comes back split into a low and a high half.
    EXPECT_EQ(d.iSizeLow, 1u);
    EXPECT_EQ(d.iSizeHigh, 0u);
    DbiCloseCursor(&cur);
    EXPECT_EQ(DbiOpenTableList(s.db, DBI_TRUE16, 0, "*.DB", &cur), DBIERR_NOTSUPPORTED);
    EXPECT_EQ(cur, 0u);
}

TEST(TableList, NamesTooLongForTheRecordAreLeftOut)
{
    /* Only reachable where one character takes two bytes (the code pages
     * of East Asia), so made up here. */
    std::vector<os::DirEntry> entries = {
        {std::string(260, 'A') + ".DB", false, 1},
        {std::string(261, 'B') + ".DB", false, 1},
        {"c.db", false, 1},
    };
    auto rows = engine::tables_of(entries, "*.DB");
    // The name of 260 characters just fits and the one of 261 is dropped whole. Cut short, it
    // would name a different table.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(std::string(rows[0].szName), std::string(260, 'A'));
    EXPECT_STREQ(rows[1].szName, "c");
}

TEST(TableList, Wildcards)
{
    struct Case {
        const char *pattern, *name;
        bool match;
    } cases[] = {
        {"*.DB", "a.db", true},   {"*.DB", "A.DB", true},   {"*.DB", "a.dbf", false},
        {"*.DB", ".db", true},    {"*", "", true},          {"?", "", false},
        {"a*b*c", "axxbyyc", true}, {"a*b*c", "axxbyy", false}, {"*x", "xxxx", true},
        {"c?st*", "CUSTOMER", true}, {"", "a", false},
    };
    // For example, "a*b*c" fits "axxbyyc" with the stars taking "xx" and "yy", while "axxbyy" has
    // no c left for the end. "*x" against "xxxx" needs the star to take three x's, so a matcher
    // that settles for the first x would fail.
    for (const Case &c : cases)
        EXPECT_EQ(engine::wildcard_match(c.pattern, c.name), c.match)
            << c.pattern << " " << c.name;
}

/* ---- open table -------------------------------------------------------- */

DBIResult open_table(hDBIDb db, const char *name, DBIShareMode share, hDBICur *cur)
{
    return DbiOpenTable(db, name, "PARADOX", nullptr, nullptr, 0, dbiREADWRITE, share, xltFIELD,
                        DBI_FALSE16, nullptr, cur);
}

TEST(OpenTable, ExclusiveHoldsEveryMember)
{
    DbSession s;
    write_table(s.data, "cust", {"DB", "px", "X02", "MB"});
    hDBICur cur = 0;
    ASSERT_EQ(open_table(s.db, "CUST.DB", dbiOPENEXCL, &cur), DBIERR_NONE);
    for (const char *n : {"cust.DB", "cust.px", "cust.X02", "cust.MB"}) {
        os::File f;
        // Even the least demanding open, reading while sharing everything, has to fail for each
        // member, whatever the case of its extension.
        EXPECT_EQ(f.open(os::join(s.data, n), os::Mode::read, os::Share::share_all).err,
                  os::Err::busy)
            << n;
    }
    hDBICur second = 0;
    // The name without its extension leads to the same table. The cursor that holds it is in this
    // very program, and a shared open is turned away just the same.
    EXPECT_EQ(open_table(s.db, "cust", dbiOPENEXCL, &second), DBIERR_LOCKED);
    EXPECT_EQ(second, 0u);
    EXPECT_EQ(open_table(s.db, "cust", dbiOPENSHARED, &second), DBIERR_LOCKED);

    engine::TableCursor *t = nullptr;
    {
        engine::Call call;
        t = engine::find_table_cursor(cur);
        ASSERT_NE(t, nullptr);
        // The name is taken from the file on disk, not from the "CUST.DB" that was asked for.
        EXPECT_EQ(t->base, "cust");
        // Ordered without regard to case: byte order would put cust.X02 before cust.px.
        EXPECT_EQ(t->member_names,
                  (std::vector<std::string>{"cust.DB", "cust.MB", "cust.px", "cust.X02"}));
        EXPECT_TRUE(t->exclusive);
    }
    hDBIObj dbh = 0;
    EXPECT_EQ(DbiGetObjFromObj(cur, objDATABASE, &dbh), DBIERR_NONE);
    EXPECT_EQ(dbh, s.db);
    EXPECT_EQ(DbiGetObjFromObj(cur, objSESSION, &dbh), DBIERR_NOTSUPPORTED);
    EXPECT_EQ(DbiCloseCursor(&cur), DBIERR_NONE);
    os::File f;
    // An exclusive open succeeds only if the close let go of the file.
    EXPECT_TRUE(f.open(os::join(s.data, "cust.px"), os::Mode::read, os::Share::exclusive));
}

TEST(OpenTable, BusyWhenAnotherProgramHoldsAMemberOrALockFile)
{
    DbSession s;
    write_table(s.data, "t", {"DB", "PX"});
    struct Case {
        const char *held;
        DBIResult want_excl;
    } cases[] = {
        {"t.PX", DBIERR_LOCKED},
        {"PARADOX.LCK", DBIERR_LOCKED},
        {"pdoxusrs.lck", DBIERR_LOCKED},
        {"T.LCK", DBIERR_LOCKED},
    };
    for (const Case &c : cases) {
        std::string p = os::join(s.data, c.held);
        // t.PX is already there and keeps its content. Lock files are made as their row comes up
        // and stay, so later rows also run with unheld ones lying about.
        if (!os::exists(p))
            write_file(p, "lock");
        {
            os::File holder;
            // Reading and sharing everything is the mildest hold there is, and it still has to
            // keep an exclusive open out. The inner block ends it before the second attempt.
            ASSERT_TRUE(holder.open(p, os::Mode::read, os::Share::share_all));
            hDBICur cur = 0;
            EXPECT_EQ(open_table(s.db, "t", dbiOPENEXCL, &cur), c.want_excl) << c.held;
            EXPECT_EQ(cur, 0u);
        }
        /* Left behind but held by nobody: not busy. */
        hDBICur cur = 0;
        EXPECT_EQ(open_table(s.db, "t", dbiOPENEXCL, &cur), DBIERR_NONE) << c.held;
        DbiCloseCursor(&cur);
    }
}

TEST(OpenTable, ArgumentsAndMissingTables)
{
    DbSession s;
    write_table(s.data, "t", {"DB"});
    // An index without its .DB does not make a table.
    write_file(os::join(s.data, "orphan.PX"), "x");
    hDBICur cur = 0;
    EXPECT_EQ(open_table(s.db, "none", dbiOPENEXCL, &cur), DBIERR_NOSUCHTABLE);
    EXPECT_EQ(open_table(s.db, "orphan", dbiOPENEXCL, &cur), DBIERR_NOSUCHTABLE);
    EXPECT_EQ(open_table(s.db, "t.px", dbiOPENEXCL, &cur), DBIERR_INVALIDPARAM);
    // A table name may not lead out of the database's folder, so this is a bad argument and not a
    // missing table.
    EXPECT_EQ(open_table(s.db, "../t.db", dbiOPENEXCL, &cur), DBIERR_INVALIDPARAM);
    EXPECT_EQ(open_table(s.db, "", dbiOPENEXCL, &cur), DBIERR_INVALIDPARAM);
    EXPECT_EQ(DbiOpenTable(s.db, "t", "DBASE", nullptr, nullptr, 0, dbiREADWRITE, dbiOPENEXCL,
                           xltFIELD, 0, nullptr, &cur),
              DBIERR_NOTSUPPORTED);
    EXPECT_EQ(DbiOpenTable(s.db, "t", nullptr, "byname", nullptr, 0, dbiREADWRITE, dbiOPENEXCL,
                           xltFIELD, 0, nullptr, &cur),
              DBIERR_NOTSUPPORTED);
    EXPECT_EQ(DbiOpenTable(s.db, "t", nullptr, nullptr, nullptr, 0, dbiREADWRITE, dbiOPENEXCL,
                           xltFIELD, 0, nullptr, nullptr),
              DBIERR_INVALIDPARAM);
    EXPECT_EQ(cur, 0u);
}

TEST(OpenTable, CursorPropsFromTheHeader)
{
    DbSession s;
    write_file(os::join(s.data, "k.DB"), db_header(0, 42, 2, 1) + std::string(2048, 'x'));
    write_file(os::join(s.data, "k.PX"), "px");
    write_file(os::join(s.data, "k.X02"), "x");
    hDBICur cur = 0;
    ASSERT_EQ(open_table(s.db, "k.db", dbiOPENEXCL, &cur), DBIERR_NONE);
    CURProps p;
    // Filling the record with 0x55 makes any field the call fails to set stand out, where zeros
    // could pass for a real value.
    std::memset(&p, 0x55, sizeof p);
    ASSERT_EQ(DbiGetCursorProps(cur, &p), DBIERR_NONE);
    EXPECT_STREQ(p.szTableType, "PARADOX");
    EXPECT_STREQ(p.szName, "k");
    EXPECT_EQ(p.iRecords, 42u);
    EXPECT_EQ(p.iFields, 2);
    EXPECT_EQ(p.iRecBufSize, 14);
    EXPECT_EQ(p.iKeySize, 10);
    EXPECT_EQ(p.iBlockSize, 2);
    EXPECT_EQ(p.iTblLevel, 12);
    EXPECT_EQ(p.iCodePage, 1251);
    // One for k.PX and one for k.X02. Their contents are mere filler, so the count cannot depend
    // on reading them.
    EXPECT_EQ(p.iIndexes, 2);
    EXPECT_EQ(p.bKeyed, DBI_TRUE16);
    EXPECT_EQ(p.bProtected, DBI_FALSE16);
    DbiCloseCursor(&cur);
}

/* An exclusive open holds the folder's lock files for as long as the
 * cursor lives, so that another program of the other engine is kept out
 * for exactly that long (and not turned away by a passing probe). */
TEST(OpenTable, ExclusiveOpenHoldsTheLockFilesUntilTheClose)
{
    DbSession s;
    write_table(s.data, "t", {"DB"});
    write_file(os::join(s.data, "PDOXUSRS.LCK"), "lock");
    hDBICur cur = 0;
    ASSERT_EQ(open_table(s.db, "t.db", dbiOPENEXCL, &cur), DBIERR_NONE) << s.last_error();
    {
        os::File other;
        // An exclusive open fails as long as anyone has the file open, so this detects the hold
        // however the engine shares it.
        EXPECT_EQ(other.open(os::join(s.data, "PDOXUSRS.LCK"), os::Mode::read,
                             os::Share::exclusive).err,
                  os::Err::busy);
    }
    ASSERT_EQ(DbiCloseCursor(&cur), DBIERR_NONE);
    os::File other;
    EXPECT_TRUE(other.open(os::join(s.data, "PDOXUSRS.LCK"), os::Mode::read, os::Share::exclusive));
}

/* A real table: the properties agree with what the format code reads. */
TEST(OpenTable, CursorPropsOfASampleTable)
{
    // The environment variable takes precedence over the folder compiled in.
    std::string shared = os::get_env("PDXKEEP_SHARED_DIR");
    if (shared.empty())
        shared = PDXKEEP_SHARED_DIR;
#ifdef _WIN32
    if (!shared.empty() && shared[0] == '/')
        shared = "Z:" + shared; /* the Unix root under Wine */
#endif
    std::string dir = os::join(shared, "testdata/paradox/leonhad_paradoxdriver/src/test/resources/db");
    if (!os::exists(os::join(dir, "CUSTOMER.DB")))
        PDXKEEP_SKIP_WITHOUT_SHARED_DATA(dir);
    DbSession s;
    // The test works on copies, so the exclusive read-write open never touches the shared samples.
    for (const char *n : {"CUSTOMER.DB", "CUSTOMER.PX", "CUSTOMER.MB", "CUSTOMER.X06",
                          "CUSTOMER.Y06"})
        write_file(os::join(s.data, n), read_file(os::join(dir, n)));
    hDBICur cur = 0;
    ASSERT_EQ(open_table(s.db, "customer.db", dbiOPENEXCL, &cur), DBIERR_NONE);
    CURProps p;
    ASSERT_EQ(DbiGetCursorProps(cur, &p), DBIERR_NONE);
    EXPECT_STREQ(p.szTableType, "PARADOX");
    EXPECT_STREQ(p.szName, "CUSTOMER");
    /* the values written in, as the table's header holds them (its
     * header read by hand: 394-byte records in 2 KiB blocks, 20 records,
     * 10 fields with CustNo, a 4-byte auto-increment, the key; version
     * byte 12, code page 1252) */
    EXPECT_EQ(p.bKeyed, DBI_TRUE16);
    // CUSTOMER.PX and CUSTOMER.X06. The .Y06 that goes with the latter is not counted separately.
    EXPECT_EQ(p.iIndexes, 2);
    EXPECT_EQ(p.iFields, 10);
    EXPECT_EQ(p.iRecBufSize, 394);
    EXPECT_EQ(p.iKeySize, 4);
    EXPECT_EQ(p.iRecords, 20u);
    // Counted in KiB: 2 stands for blocks of 2048 bytes.
    EXPECT_EQ(p.iBlockSize, 2);
    EXPECT_EQ(p.iTblLevel, 12);
    EXPECT_EQ(p.iCodePage, 1252);
    EXPECT_EQ(p.bProtected, DBI_FALSE16);
    DbiCloseCursor(&cur);
}

} // namespace
