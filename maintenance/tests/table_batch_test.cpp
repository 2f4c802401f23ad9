/*
 * table_batch_test.cpp - RunTableBatch and the pack action over the
 * recording engine: what the view is told, in order, and what the engine
 * is asked.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "maintenance/copy_command.h"
#include "os/file.h"
#include "maintenance/pack_command.h"
#include "maintenance/table_batch.h"
#include "tests/fake_engine/fake_engine.h"

using fake_engine::Alias;
using fake_engine::InjectedFailure;
using fake_engine::Script;
using fake_engine::Table;

namespace {

/* Windows-1251, as the program's texts are. */
const char kListItem[] = "\xF1\xEF\xE8\xF1\xEE\xEA \xF2\xE0\xE1\xEB\xE8\xF6"; /* список таблиц */
const char kCutShort[] = "\xF1\xEF\xE8\xF1\xEE\xEA \xEF\xF0\xEE\xF7\xE8\xF2\xE0\xED \xED\xE5 \xEF\xEE\xEB\xED\xEE\xF1\xF2\xFC\xFE"; /* список прочитан не полностью */
const char kOpenFailed[] = "\xCD\xE5 \xF3\xE4\xE0\xEB\xEE\xF1\xFC \xEE\xF2\xEA\xF0\xFB\xF2\xFC \xE1\xE0\xE7\xF3 \xE4\xE0\xED\xED\xFB\xF5"; /* Не удалось открыть базу данных */
const char kNoAlias[] = "\xEF\xF1\xE5\xE2\xE4\xEE\xED\xE8\xEC \xED\xE5 \xE2\xFB\xE1\xF0\xE0\xED"; /* псевдоним не выбран */
const char kUnknownAlias[] = "\xEF\xF1\xE5\xE2\xE4\xEE\xED\xE8\xEC \xED\xE5 \xED\xE0\xE9\xE4\xE5\xED"; /* псевдоним не найден */
const char kNoAccess[] = "\xED\xE5\xF2 \xE4\xEE\xF1\xF2\xF3\xEF\xE0"; /* нет доступа */
const char kIo[] = "\xEE\xF8\xE8\xE1\xEA\xE0 \xF7\xF2\xE5\xED\xE8\xFF \xE8\xEB\xE8 \xE7\xE0\xEF\xE8\xF1\xE8"; /* ошибка чтения или записи */
const char kBusy[] = "\xF2\xE0\xE1\xEB\xE8\xF6\xE0 \xE7\xE0\xED\xFF\xF2\xE0 \xE4\xF0\xF3\xE3\xEE\xE9 \xEF\xF0\xEE\xE3\xF0\xE0\xEC\xEC\xEE\xE9"; /* таблица занята другой программой */
const char kNoMemory[] = "\xED\xE5\xE4\xEE\xF1\xF2\xE0\xF2\xEE\xF7\xED\xEE \xEF\xE0\xEC\xFF\xF2\xE8"; /* недостаточно памяти */
const char kSameFolder[] = "\xEF\xE0\xEF\xEA\xE0 \xEA\xEE\xEF\xE8\xE8 \xF1\xEE\xE2\xEF\xE0\xE4\xE0\xE5\xF2 \xF1 \xEF\xE0\xEF\xEA\xEE\xE9 \xE1\xE0\xE7\xFB \xE4\xE0\xED\xED\xFB\xF5"; /* папка копии совпадает с папкой базы данных */
const char kInvalidName[] = "\xED\xE5\xE4\xEE\xEF\xF3\xF1\xF2\xE8\xEC\xEE\xE5 \xE8\xEC\xFF \xF2\xE0\xE1\xEB\xE8\xF6\xFB \xE8\xEB\xE8 \xEF\xE0\xEF\xEA\xE8 \xEA\xEE\xEF\xE8\xE8"; /* недопустимое имя таблицы или папки копии */
const char kFailures[] = " \xCE\xF8\xE8\xE1\xEE\xEA: "; /*  Ошибок:  */

const BatchTexts kTexts = {"Work: ", "Done.", "Failed:"};

/* The view as a list of what it was told. */
class RecordingView : public BatchView {
public:
    std::vector<std::string> seen;
    void ShowStatus(const std::string &text) override { seen.push_back("status " + text); }
    void SetProgressPosition(size_t p) override { seen.push_back("pos " + std::to_string(p)); }
    void SetProgressRange(size_t n) override { seen.push_back("range " + std::to_string(n)); }
    void StepProgress() override { seen.push_back("step"); }
    void ShowFailureReport(const std::string &r) override { seen.push_back("report " + r); }
};

Script OneAlias(std::vector<Table> tables)
{
    Script script;
    Alias alias;
    alias.name = "DATA";
    alias.tables = std::move(tables);
    script.catalogue.push_back(alias);
    return script;
}

/* An action that gives each table the result its script holds. */
struct ScriptedAction {
    std::map<std::string, DBIResult> results;
    std::vector<std::string> *called;
    TableOutcome operator()(hDBIDb, const std::string &name) const
    {
        called->push_back(name);
        auto it = results.find(name);
        return it == results.end() ? DBIERR_NONE : it->second;
    }
};

struct BatchCase {
    const char *what;
    Script script;
    std::string alias;
    std::map<std::string, DBIResult> actionResults;
    std::vector<std::string> view;      /* exactly what the view is told */
    std::vector<std::string> called;    /* the tables handed to the action */
};

std::vector<BatchCase> Cases()
{
    const std::string longName(260, 'T');
    std::vector<BatchCase> cases;
    cases.push_back({"three tables", OneAlias({{"CUSTOMER"}, {"ORDERS"}, {"ITEMS"}}), "DATA", {},
                     {"pos 0", "range 3", "status Work: CUSTOMER.db", "step",
                      "status Work: ORDERS.db", "step", "status Work: ITEMS.db", "step", "pos 0",
                      "status Done."},
                     {"CUSTOMER", "ORDERS", "ITEMS"}});
    cases.push_back({"no tables", OneAlias({}), "DATA", {},
                     {"pos 0", "range 0", "pos 0", "status Done."}, {}});
    cases.push_back({"empty alias", OneAlias({{"A"}}), "", {},
                     {"pos 0", "range 0", "pos 0", std::string("status Done.") + kFailures + "1",
                      std::string("report ") + kOpenFailed + " \"\": " + kNoAlias},
                     {}});
    cases.push_back({"database does not open", OneAlias({{"A"}}), "NOPE", {},
                     {"pos 0", "range 0", "pos 0", std::string("status Done.") + kFailures + "1",
                      std::string("report ") + kOpenFailed + " \"NOPE\": " + kUnknownAlias},
                     {}});
    {
        Script s = OneAlias({{"A"}, {"B"}});
        s.failures = {{"DbiOpenTableList", 1, DBIERR_NOACCESS}};
        cases.push_back({"counting list does not open", s, "DATA", {},
                         {"pos 0", "range 0", "status Work: A.db", "step", "status Work: B.db",
                          "step", "pos 0", std::string("status Done.") + kFailures + "1",
                          std::string("report Failed:\n") + kListItem + ": " + kNoAccess},
                         {"A", "B"}});
    }
    {
        Script s = OneAlias({{"A"}, {"B"}});
        s.failures = {{"DbiGetNextRecord", 2, DBIERR_IO}};
        cases.push_back({"counting list cut short", s, "DATA", {},
                         {"pos 0", "range 1", "status Work: A.db", "step", "status Work: B.db",
                          "step", "pos 0", std::string("status Done.") + kFailures + "1",
                          std::string("report Failed:\n") + kListItem + ": " + kCutShort + " (" +
                              kIo + ")"},
                         {"A", "B"}});
    }
    {
        Script s = OneAlias({{"A"}, {"B"}});
        s.failures = {{"DbiOpenTableList", 2, DBIERR_NOACCESS}};
        cases.push_back({"processing list does not open", s, "DATA", {},
                         {"pos 0", "range 2", "pos 0", std::string("status Done.") + kFailures + "1",
                          std::string("report Failed:\n") + kListItem + ": " + kNoAccess},
                         {}});
    }
    {
        /* Counting: reads 1-3 (two tables and the end); processing: read
         * 4 gives A, read 5 fails. */
        Script s = OneAlias({{"A"}, {"B"}});
        s.failures = {{"DbiGetNextRecord", 5, DBIERR_IO}};
        cases.push_back({"processing list cut short", s, "DATA", {},
                         {"pos 0", "range 2", "status Work: A.db", "step", "pos 0",
                          std::string("status Done.") + kFailures + "1",
                          std::string("report Failed:\n") + kListItem + ": " + kCutShort + " (" +
                              kIo + ")"},
                         {"A"}});
    }
    {
        /* The same list failure in both passes is one failure. */
        Script s = OneAlias({{"A"}});
        s.catalogue[0].listEndResult = DBIERR_IO;
        cases.push_back({"both lists cut short", s, "DATA", {},
                         {"pos 0", "range 1", "status Work: A.db", "step", "pos 0",
                          std::string("status Done.") + kFailures + "1",
                          std::string("report Failed:\n") + kListItem + ": " + kCutShort + " (" +
                              kIo + ")"},
                         {"A"}});
    }
    cases.push_back({"failed tables are listed and the run goes on",
                     OneAlias({{"A"}, {"B"}, {"C"}, {"D"}}), "DATA",
                     {{"B", DBIERR_LOCKED}, {"D", DBIERR_NOACCESS}},
                     {"pos 0", "range 4", "status Work: A.db", "step", "status Work: B.db", "step",
                      "status Work: C.db", "step", "status Work: D.db", "step", "pos 0",
                      std::string("status Done.") + kFailures + "2",
                      std::string("report Failed:\nB.db: ") + kBusy + "\nD.db: " + kNoAccess},
                     {"A", "B", "C", "D"}});
    /* A copy onto its own source, or a destination the engine refuses as
     * invalid, has words of its own rather than an internal error code. */
    cases.push_back({"refused destinations are named", OneAlias({{"A"}, {"B"}}), "DATA",
                     {{"A", DBIERR_SAMETABLE}, {"B", DBIERR_INVALIDPARAM}},
                     {"pos 0", "range 2", "status Work: A.db", "step", "status Work: B.db", "step",
                      "pos 0", std::string("status Done.") + kFailures + "2",
                      std::string("report Failed:\nA.db: ") + kSameFolder + "\nB.db: " +
                          kInvalidName},
                     {"A", "B"}});
    cases.push_back({"a name of 260 characters is used whole", OneAlias({{longName}}), "DATA",
                     {{longName, DBIERR_IO}},
                     {"pos 0", "range 1", "status Work: " + longName + ".db", "step", "pos 0",
                      std::string("status Done.") + kFailures + "1",
                      "report Failed:\n" + longName + ".db: " + kIo},
                     {longName}});
    return cases;
}

TEST(TableBatch, TellsTheViewWhatHappenedInOrder)
{
    for (const BatchCase &c : Cases()) {
        fake_engine::Load(c.script);
        RecordingView view;
        std::vector<std::string> called;
        BatchOutcome outcome =
            RunTableBatch(c.alias, kTexts, ScriptedAction{c.actionResults, &called}, view);
        EXPECT_EQ(view.seen, c.view) << c.what;
        EXPECT_EQ(called, c.called) << c.what;
        ASSERT_EQ(outcome.tables.size(), called.size()) << c.what;
        for (size_t i = 0; i < called.size(); ++i) {
            auto it = c.actionResults.find(called[i]);
            EXPECT_EQ(outcome.tables[i].result, it == c.actionResults.end() ? DBIERR_NONE : it->second)
                << c.what;
        }
        /* The database is closed at the end whenever it opened, and no
         * handle was misused. */
        size_t opened = 0, closed = 0;
        for (const std::string &call : fake_engine::Calls()) {
            opened += call.rfind("DbiOpenDatabase(", 0) == 0 && call.find(" = 0x0000") != std::string::npos;
            closed += call.rfind("DbiCloseDatabase(", 0) == 0 && call.find(" = 0x0000") != std::string::npos;
        }
        EXPECT_EQ(opened, closed) << c.what;
        EXPECT_EQ(fake_engine::InvalidHandleCalls(), 0u) << c.what;
        if (c.alias.empty()) {
            EXPECT_TRUE(fake_engine::Calls().empty()) << "an empty alias reaches no engine";
        }
    }
}

/* An action that throws (out of memory in it, say) fails its table; the
 * run goes on and ends as usual, with the database closed. */
TEST(TableBatch, ExceptionInAnActionIsThatTablesFailure)
{
    fake_engine::Load(OneAlias({{"A"}, {"B"}, {"C"}}));
    RecordingView view;
    BatchOutcome outcome = RunTableBatch(
        "DATA", kTexts,
        [](hDBIDb, const std::string &name) -> TableOutcome {
            if (name == "B")
                throw std::bad_alloc();
            return DBIERR_NONE;
        },
        view);
    ASSERT_EQ(outcome.tables.size(), 3u);
    EXPECT_EQ(outcome.tables[1].result, DBIERR_NOMEMORY);
    EXPECT_EQ(outcome.status, std::string("Done.") + kFailures + "1");
    EXPECT_EQ(outcome.report, std::string("Failed:\nB.db: ") + kNoMemory);
    EXPECT_EQ(fake_engine::Calls().back().rfind("DbiCloseDatabase(", 0), 0u);
}

/* An exception from the engine itself leaves the frame, with the database
 * closed on the way out. */
TEST(TableBatch, ExceptionFromTheEngineStillClosesTheDatabase)
{
    Script script = OneAlias({{"A"}});
    script.throwsOutOfMemory = "DbiOpenTableList";
    fake_engine::Load(script);
    RecordingView view;
    EXPECT_THROW(RunTableBatch("DATA", kTexts, [](hDBIDb, const std::string &) {
                     return TableOutcome();
                 }, view),
                 std::bad_alloc);
    ASSERT_FALSE(fake_engine::Calls().empty());
    EXPECT_EQ(fake_engine::Calls().back().rfind("DbiCloseDatabase(", 0), 0u);
}

/* The names of the calls made so far, "Dbi..." without arguments. */
std::vector<std::string> CallNames()
{
    std::vector<std::string> names;
    for (const std::string &call : fake_engine::Calls())
        names.push_back(call.substr(0, call.find('(')));
    return names;
}

/* The hooks run on each open database, the one of a reopen too, and a
 * late failure from the hook before a close counts and is reported as a
 * failed action is, in the order given, before the completion text. */
TEST(TableBatch, HooksAroundEachOpenDatabaseMergeLateFailures)
{
    fake_engine::Load(OneAlias({{"A"}, {"B"}, {"C"}}));
    std::vector<std::string> order;
    fake_engine::SetCallHook([&](const std::string &call) {
        for (const char *name : {"DbiOpenDatabase(", "DbiCloseDatabase("})
            if (call.rfind(name, 0) == 0)
                order.push_back(std::string(name, std::strlen(name) - 1));
    });
    int closes = 0;
    BatchHooks hooks;
    hooks.afterOpen = [&](hDBIDb) { order.push_back("afterOpen"); };
    hooks.beforeClose = [&](hDBIDb) {
        order.push_back("beforeClose");
        if (++closes == 1)
            return std::vector<TableResult>{{"A", DBIERR_IO}};
        return std::vector<TableResult>{{"C", DBIERR_NOACCESS}, {"B", DBIERR_LOCKED}};
    };
    RecordingView view;
    BatchOutcome outcome = RunTableBatch(
        "DATA", kTexts,
        [](hDBIDb, const std::string &name) {
            TableOutcome done;
            done.cursorLeftOpen = name == "A";
            return done;
        },
        view, hooks);
    fake_engine::SetCallHook(nullptr);
    EXPECT_EQ(order, (std::vector<std::string>{"DbiOpenDatabase", "afterOpen", "beforeClose",
                                               "DbiCloseDatabase", "DbiOpenDatabase", "afterOpen",
                                               "beforeClose", "DbiCloseDatabase"}));
    ASSERT_EQ(outcome.tables.size(), 3u);
    EXPECT_EQ(outcome.tables[0].result, DBIERR_IO);
    EXPECT_EQ(outcome.tables[1].result, DBIERR_LOCKED);
    EXPECT_EQ(outcome.tables[2].result, DBIERR_NOACCESS);
    const std::string status = std::string("Done.") + kFailures + "3";
    const std::string report = std::string("Failed:\nA.db: ") + kIo + "\nC.db: " + kNoAccess +
                               "\nB.db: " + kBusy;
    EXPECT_EQ(outcome.status, status);
    EXPECT_EQ(outcome.report, report);
    ASSERT_GE(view.seen.size(), 2u);
    EXPECT_EQ(view.seen[view.seen.size() - 2], "status " + status);
    EXPECT_EQ(view.seen.back(), "report " + report);
}

/* Every copy in place is checked once where it lies, by the name the copy
 * gave its .DB: a damaged one (or one that cannot be checked) stays and is
 * its table's failure of its own kind, counted and reported with its own
 * words; an encrypted one is as sound as it can be checked.  So whether
 * the copies went in place as a group or each alone, and whether the
 * engine checked them as it put them in place or the command checks them
 * (an engine that does not take DbiRegisterCopyCheck). */
TEST(CopyCommand, EachCopyInPlaceIsCheckedAndADamagedOneIsReported)
{
    const char kDamaged[] = "\xEA\xEE\xEF\xE8\xFF \xF1\xE4\xE5\xEB\xE0\xED\xE0, \xED\xEE "
                            "\xF2\xE0\xE1\xEB\xE8\xF6\xE0 \xEF\xEE\xE2\xF0\xE5\xE6\xE4\xE5\xED\xE0: ";
    /* копия сделана, но таблица повреждена:  */
    const char kUnchecked[] = "\xEA\xEE\xEF\xE8\xFF \xF1\xE4\xE5\xEB\xE0\xED\xE0, \xED\xEE \xED\xE5 "
                              "\xEF\xF0\xEE\xE2\xE5\xF0\xE5\xED\xE0: ";
    /* копия сделана, но не проверена:  */
    const char kCorrupt[] = "\xF4\xE0\xE9\xEB \xF2\xE0\xE1\xEB\xE8\xF6\xFB "
                            "\xEF\xEE\xE2\xF0\xE5\xE6\xE4\xB8\xED"; /* файл таблицы повреждён */
    for (int run_case = 0; run_case < 4; run_case++) {
        const bool grouped = run_case % 2 == 0, byEngine = run_case < 2;
        const std::string what = std::string(grouped ? "grouped" : "alone") +
                                 (byEngine ? ", by the engine" : ", by the command");
        Script script = OneAlias({{"A"}, {"B"}, {"C"}, {"D"}, {"E"}});
        script.catalogue[0].tables[1].checkResult = DBIERR_CORRUPT;
        script.catalogue[0].tables[2].checkResult = DBIERR_ENCRYPTED;
        script.catalogue[0].tables[3].checkResult = DBIERR_IO;
        script.catalogue[0].tables[4].placeResult = DBIERR_IO; /* never in place: not checked */
        if (!grouped)
            script.failures.push_back({"DbiBeginCopyGroup", 1, DBIERR_NOMEMORY});
        if (!byEngine)
            script.failures.push_back({"DbiRegisterCopyCheck", 1, DBIERR_NOTSUPPORTED});
        fake_engine::Load(script);
        RecordingView view;
        CopyRun run("bk");
        BatchOutcome outcome = RunTableBatch("DATA", kTexts, run.Action(), view, run.Hooks());
        /* each copy in place checked once: by the engine or by the command */
        std::vector<std::string> checked;
        for (const std::string &call : fake_engine::Calls())
            if (call.rfind("DbiCheckTable(", 0) == 0 || call.rfind("CopyChecked(", 0) == 0)
                checked.push_back(call);
        const std::string sep(1, os::preferred_separator());
        std::vector<std::string> want;
        for (const char *t : {"A", "B", "C", "D", "E"})
            if (!grouped || std::string(t) != "E")
                want.push_back(std::string(byEngine ? "CopyChecked" : "DbiCheckTable") + "(\"bk" +
                               sep + t + ".DB\") = 0x" +
                               (std::string(t) == "B" ? "3302" : std::string(t) == "C" ? "3301"
                                                         : std::string(t) == "D" ? "3207" : "0000"));
        EXPECT_EQ(checked, want) << what;
        ASSERT_EQ(outcome.tables.size(), 5u);
        EXPECT_EQ(outcome.tables[0].result, DBIERR_NONE);
        EXPECT_EQ(outcome.tables[1].result, DBIERR_CORRUPT);
        EXPECT_TRUE(outcome.tables[1].damaged);
        EXPECT_EQ(outcome.tables[2].result, DBIERR_NONE);
        EXPECT_EQ(outcome.tables[3].result, DBIERR_IO);
        EXPECT_TRUE(outcome.tables[3].damaged);
        EXPECT_FALSE(outcome.tables[4].damaged);
        EXPECT_NE(run.DamageText("B").find("scripted damage"), std::string::npos) << run.DamageText("B");
        EXPECT_EQ(run.DamageText("A"), "");
        ASSERT_EQ(run.Members("B").size(), 1u);
        EXPECT_EQ(run.Members("B")[0].fileName, "B.DB");
        EXPECT_EQ(run.Members("B")[0].size, 2048u);
        EXPECT_TRUE(run.Members("E").empty() || !grouped);
        const std::string report = outcome.report;
        /* The damaged table's line ends with the advice to repair it; the
         * unchecked one's does not. */
        const char kAdvice[] = ". \xC2\xEE\xF1\xF1\xF2\xE0\xED\xEE\xE2\xE8\xF2\xE5 "
                               "\xF2\xE0\xE1\xEB\xE8\xF6\xF3 \xEA\xEE\xEC\xE0\xED\xE4\xEE\xE9 "
                               "pdxtool repair.";
        /* . Восстановите таблицу командой pdxtool repair. */
        EXPECT_NE(report.find(std::string("B.db: ") + kDamaged + kCorrupt + kAdvice + "\n"),
                  std::string::npos)
            << report;
        EXPECT_NE(report.find(std::string("D.db: ") + kUnchecked + kIo), std::string::npos)
            << report;
        EXPECT_EQ(report.find("pdxtool repair"), report.rfind("pdxtool repair")) << report;
        EXPECT_EQ(report.find("C.db"), std::string::npos) << report;
        EXPECT_EQ(report.find("A.db"), std::string::npos) << report;
        const size_t failures = grouped ? 3 : 2;
        EXPECT_EQ(outcome.failures.size(), failures);
        EXPECT_NE(outcome.status.find(std::string(kFailures) + std::to_string(failures)),
                  std::string::npos);
        EXPECT_EQ(fake_engine::InvalidHandleCalls(), 0u);
    }
}

/* The copy command: one group per open database, ended before the close;
 * a copy that could not be put in place is that table's failure; a group
 * that does not begin still copies every table, one at a time. */
TEST(CopyCommand, CopiesOfADatabaseArePutInPlaceAsOneGroup)
{
    struct Case {
        const char *what;
        std::vector<InjectedFailure> failures;
        DBIResult placeB;
        std::vector<std::string> calls;
        DBIResult resultB;
    };
    /* ... each copy checked by the engine as it goes in place, then the
     * list of copies in place. */
    auto calls = [](bool group, size_t placed) {
        std::vector<std::string> v = {
            "DbiOpenDatabase", "DbiRegisterCopyCheck", "DbiBeginCopyGroup", "DbiOpenTableList",
            "DbiGetNextRecord", "DbiGetNextRecord", "DbiGetNextRecord", "DbiGetNextRecord",
            "DbiOpenTableList", "DbiGetNextRecord", "DbiGetNextRecord", "DbiGetNextRecord",
            "DbiGetNextRecord"};
        for (int i = 0; i < 3; i++) {
            v.push_back("DbiCopyTable");
            if (!group)
                v.push_back("CopyChecked");
        }
        if (group) {
            v.push_back("DbiEndCopyGroup");
            v.insert(v.end(), placed, "CopyChecked");
        }
        v.push_back("DbiOpenCopyList");
        v.insert(v.end(), placed + 1, "DbiGetNextRecord");
        v.push_back("DbiCloseCursor");
        v.push_back("DbiCloseDatabase");
        return v;
    };
    const std::vector<Case> cases = {
        {"all put in place", {}, DBIERR_NONE, calls(true, 3), DBIERR_NONE},
        {"one not put in place", {}, DBIERR_IO, calls(true, 2), DBIERR_IO},
        {"the group does not begin", {{"DbiBeginCopyGroup", 1, DBIERR_NOMEMORY}}, DBIERR_IO,
         calls(false, 3), DBIERR_NONE},
    };
    for (const Case &c : cases) {
        Script script = OneAlias({{"A"}, {"B"}, {"C"}});
        script.catalogue[0].tables[1].placeResult = c.placeB;
        script.failures = c.failures;
        fake_engine::Load(script);
        RecordingView view;
        BatchOutcome outcome = RunCopyCommand("DATA", "bk", view);
        EXPECT_EQ(CallNames(), c.calls) << c.what;
        ASSERT_EQ(outcome.tables.size(), 3u) << c.what;
        EXPECT_EQ(outcome.tables[0].result, DBIERR_NONE) << c.what;
        EXPECT_EQ(outcome.tables[1].result, c.resultB) << c.what;
        EXPECT_EQ(outcome.tables[2].result, DBIERR_NONE) << c.what;
        if (c.resultB == DBIERR_NONE) {
            EXPECT_TRUE(outcome.failures.empty()) << c.what;
            EXPECT_TRUE(outcome.report.empty()) << c.what;
        } else {
            ASSERT_EQ(outcome.failures.size(), 1u) << c.what;
            EXPECT_EQ(outcome.failures[0].item, "B.db") << c.what;
            EXPECT_NE(outcome.status.find(std::string(kFailures) + "1"), std::string::npos)
                << c.what;
            EXPECT_NE(outcome.report.find(std::string("B.db: ") + kIo), std::string::npos)
                << c.what;
        }
        EXPECT_EQ(fake_engine::InvalidHandleCalls(), 0u) << c.what;
    }
}

/* A group whose end fails without naming a table (its callback never
 * called): no copy is known to be in place, so every table the group took
 * is that failure, none is reported copied, and none is checked. */
TEST(CopyCommand, GroupEndThatFailsWithoutNamingATableFailsEveryCopy)
{
    Script script = OneAlias({{"A"}, {"B"}, {"C"}});
    script.failures = {{"DbiEndCopyGroup", 1, DBIERR_IO}};
    fake_engine::Load(script);
    RecordingView view;
    BatchOutcome outcome = RunCopyCommand("DATA", "bk", view);
    ASSERT_EQ(outcome.tables.size(), 3u);
    for (const TableResult &t : outcome.tables)
        EXPECT_EQ(t.result, DBIERR_IO) << t.tableName;
    EXPECT_EQ(outcome.failures.size(), 3u);
    EXPECT_NE(outcome.status.find(std::string(kFailures) + "3"), std::string::npos)
        << outcome.status;
    for (const char *t : {"A.db: ", "B.db: ", "C.db: "})
        EXPECT_NE(outcome.report.find(std::string(t) + kIo), std::string::npos) << outcome.report;
    for (const std::string &call : fake_engine::Calls())
        EXPECT_NE(call.rfind("DbiCheckTable(", 0), 0u) << call;
    EXPECT_EQ(fake_engine::InvalidHandleCalls(), 0u);
}

/* The pack action over the recording engine, with a close that fails. */
TEST(PackAction, CursorThatWillNotCloseIsEndedBeforeTheNextTable)
{
    for (const char *failing : {"DbiGetCursorProps", "DbiGetObjFromObj", "none"}) {
        Script script = OneAlias({{"A"}, {"B"}, {"C"}});
        if (std::string(failing) != "none")
            script.failures.push_back({failing, 1, DBIERR_IO});
        script.failures.push_back({"DbiCloseCursor", 1, DBIERR_IO});
        fake_engine::Load(script);
        std::vector<size_t> openAtNextOpen;
        fake_engine::SetCallHook([&](const std::string &call) {
            if (call.rfind("DbiOpenTable(", 0) == 0)
                openAtNextOpen.push_back(fake_engine::OpenTableCursors());
        });
        RecordingView view;
        BatchOutcome outcome = RunPackCommand("DATA", view);
        fake_engine::SetCallHook(nullptr);
        /* Each open sees only itself: the stuck cursor of A is gone. */
        EXPECT_EQ(openAtNextOpen, (std::vector<size_t>{1, 1, 1})) << failing;
        ASSERT_EQ(outcome.tables.size(), 3u) << failing;
        EXPECT_EQ(outcome.tables[0].result, DBIERR_IO) << failing;
        EXPECT_EQ(outcome.tables[1].result, DBIERR_NONE) << failing;
        EXPECT_EQ(outcome.tables[2].result, DBIERR_NONE) << failing;
        EXPECT_EQ(fake_engine::OpenTableCursors(), 0u);
        EXPECT_EQ(fake_engine::InvalidHandleCalls(), 0u) << failing;
    }
}

/* PackOneTable bounds its own copies into CRTblDesc, whoever calls it: a
 * file name of 260 characters fits szTblName with its zero, 261 do not and
 * are refused with the cursor closed and nothing restructured. */
TEST(PackAction, PackOneTableTakesOnlyANameThatFitsTheDescriptor)
{
    for (size_t length : {260u, 261u}) {
        fake_engine::Load(OneAlias({{"A"}}));
        hDBIDb database = 0;
        ASSERT_EQ(OpenAliasDatabase(&database, "DATA"), DBIERR_NONE);
        hDBICur cursor = 0;
        ASSERT_EQ(DbiOpenTable(database, "A", "PARADOX", nullptr, nullptr, 0, dbiREADWRITE,
                               dbiOPENEXCL, xltFIELD, DBI_FALSE16, nullptr, &cursor),
                  DBIERR_NONE);
        std::string name(length - 3, 'N');
        TableOutcome outcome = PackOneTable(cursor, name + ".db");
        EXPECT_FALSE(outcome.cursorLeftOpen) << length;
        EXPECT_EQ(fake_engine::OpenTableCursors(), 0u) << length;
        size_t restructures = 0;
        for (const std::string &call : fake_engine::Calls())
            restructures += call.rfind("DbiDoRestructure(", 0) == 0;
        if (length == 260) {
            /* The recording engine knows no table of that name. */
            EXPECT_EQ(outcome.result, DBIERR_NOSUCHTABLE);
            EXPECT_EQ(restructures, 1u);
        } else {
            EXPECT_EQ(outcome.result, DBIERR_PATHTOOLONG);
            EXPECT_EQ(restructures, 0u);
        }
        DbiCloseDatabase(&database);
    }
}

/* Each table's descriptor from zeros: the recording engine looks at the
 * bytes after the names' terminating zero too. */
TEST(PackAction, DescriptorCarriesNothingOfTheTableBefore)
{
    fake_engine::Load(OneAlias({{"CUSTOMER_LONG_NAME"}, {"B"}}));
    RecordingView view;
    RunPackCommand("DATA", view);
    size_t restructures = 0;
    for (const std::string &call : fake_engine::Calls())
        if (call.rfind("DbiDoRestructure(", 0) == 0) {
            ++restructures;
            EXPECT_EQ(call.find("OTHER FIELDS SET"), std::string::npos) << call;
        }
    EXPECT_EQ(restructures, 2u);
}

} // namespace
