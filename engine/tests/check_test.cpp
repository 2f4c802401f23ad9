/*
 * Tests DbiCheckTable in two ways. The first test runs it over the shared sample tables and
 * compares each answer with what paradox::Table's own open and verify give for the same file. The
 * second builds a small family in a temporary folder and moves it through states: locked, with a
 * journal left beside it, missing, wrongly named, and finally with no session open. Several states
 * share a result code, so the tests also look at the last error text.
 */
#include "engine/replace.h"
#include "helpers.h"
#include "paradox/table.h"

#include <functional>

using namespace testutil;

namespace {

DBIResult check(const std::string &path, uint32_t *warnings = nullptr)
{
    return DbiCheckTable(path.c_str(), warnings);
}

// Walks the folder tree and collects the paths ending in .DB in any case; a missing root gives an
// empty list, which the caller turns into a skip.
std::vector<std::string> shared_tables()
{
    std::vector<std::string> dbs;
    const std::string root = os::join(PDXKEEP_SHARED_DIR, "testdata/paradox");
    // A std::function, since the lambda has to call itself by name for subfolders.
    std::function<void(const std::string &)> walk = [&](const std::string &dir) {
        std::vector<os::DirEntry> es;
        os::list_dir(dir, &es);
        for (const auto &e : es) {
            std::string p = os::join(dir, e.name);
            if (e.is_dir)
                walk(p);
            else if (e.name.size() > 3 && os::iequals_ascii(e.name.substr(e.name.size() - 3), ".DB"))
                dbs.push_back(p);
        }
    };
    if (os::is_dir(root))
        walk(root);
    return dbs;
}

/* On every shared sample table the engine's check says what the verifier
 * says (pdxtool verify runs the same checks): sound with its warnings,
 * damaged with the verifier's first error, or encrypted. */
TEST(CheckTable, AgreesWithTheVerifierOnEverySharedTable)
{
    Session s;
    std::vector<std::string> dbs = shared_tables();
    if (dbs.empty())
        PDXKEEP_SKIP_WITHOUT_SHARED_DATA(os::join(PDXKEEP_SHARED_DIR, "testdata/paradox"));
    unsigned sound = 0, damaged = 0, encrypted = 0;
    for (const std::string &db : dbs) {
        SCOPED_TRACE(db);
        paradox::Table t;
        paradox::VerifyResult vr;
        paradox::MaybeError e = t.open(db);
        // Verify runs only on a table that opened, so e holds the first error of either step.
        if (!e)
            e = t.verify(&vr);
        // Preset to a value the sound branch would notice: if the check left the count unwritten,
        // 99 would not match the verifier's number of warnings.
        uint32_t warnings = 99;
        DBIResult r = check(db, &warnings);
        // The error is tested before vr.encrypted, as vr is filled in only when verify ran.
        if (e) {
            damaged++;
            EXPECT_EQ(r, DBIERR_CORRUPT);
            EXPECT_NE(s.last_error().find(e->message()), std::string::npos) << s.last_error();
        } else if (vr.encrypted) {
            encrypted++;
            EXPECT_EQ(r, DBIERR_ENCRYPTED) << s.last_error();
        } else {
            sound++;
            EXPECT_EQ(r, DBIERR_NONE) << s.last_error();
            EXPECT_EQ(warnings, vr.warnings.size());
        }
    }
    EXPECT_GE(damaged, 2u);     /* ZIPCODES.DB, and the table of events.xg0 */
    EXPECT_EQ(encrypted, 3u);
    EXPECT_GT(sound, 100u);
    const std::string zip = os::join(PDXKEEP_SHARED_DIR,
                                     "testdata/paradox/leonhad_paradoxdriver/src/test/resources/"
                                     "areas/ZIPCODES.DB");
    EXPECT_EQ(check(zip), DBIERR_CORRUPT);
    EXPECT_NE(s.last_error().find("ZIPCODES.DB"), std::string::npos) << s.last_error();
}

/* A table whose files a replacement is swapping, or left half swapped, is
 * not checked; no table, a name that is not a .DB's, a damaged copy. */
TEST(CheckTable, FamilyStateAndErrors)
{
    Session s;
    const std::string dir = s.sub("d");
    write_table(dir, "t", {"DB"});
    const std::string t = os::join(dir, "t.DB");
    EXPECT_EQ(check(t), DBIERR_CORRUPT) << "the fixture's block is not a real one";
    {
        os::FamilyLock running;
        ASSERT_TRUE(engine::take_family_lock(&running, dir, "t"));
        EXPECT_EQ(check(t), DBIERR_LOCKED);
        EXPECT_NE(s.last_error().find("replacing its files now"), std::string::npos);
    }
    // One pending rename is enough to mark the family as half swapped. The result equals that of
    // the bad block above, so only the message shows that the journal was the cause.
    std::vector<uint8_t> j = engine::encode_journal("t", {{engine::JournalStep::rename_new, "t.DB"}});
    write_file(os::join(dir, "t.pdxkeep-journal"), std::string(j.begin(), j.end()));
    EXPECT_EQ(check(t), DBIERR_CORRUPT);
    EXPECT_NE(s.last_error().find("stopped while it was replacing"), std::string::npos)
        << s.last_error();
    EXPECT_EQ(check(os::join(dir, "none.DB")), DBIERR_NOSUCHTABLE);
    EXPECT_EQ(check(os::join(s.sub("nowhere"), "x.DB")), DBIERR_NOSUCHTABLE);
    // No t.PX was written, yet the answer is not NOSUCHTABLE: the extension is refused before the
    // file's absence matters.
    EXPECT_EQ(check(os::join(dir, "t.PX")), DBIERR_INVALIDPARAM);
    EXPECT_EQ(DbiCheckTable(nullptr, nullptr), DBIERR_INVALIDPARAM);
    DbiExit();
    EXPECT_EQ(check(t), DBIERR_NOTINITIALIZED);
    // Opens the engine again after the DbiExit above, so that the fixture ends with a session as
    // it began.
    DbiInitFn(DBIINTFVER, nullptr);
}

} // namespace
