/*
 * dialog_tests.cpp - the main dialog in this process, built from the real
 * template "MAIN" with the real MainDialogProc, over the recording engine.
 */
#include <windows.h>
#include <commctrl.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "app/main_dialog.h"
#include "app/resources/resource.h"
#include "os/file.h"
#include "shell/folder_picker.h"
#include "tests/wine/dialog_probe.h"
#include "tests/wine/expected_texts.h"
#include "tests/fake_engine/fake_engine.h"

using fake_engine::Alias;
using fake_engine::Script;
using fake_engine::Table;

namespace {

// The alias keeps the default type of Alias, which the dialog lists; tests of other types set it
// themselves.
Script OneAlias(std::vector<Table> tables, const std::string &name = "DATA")
{
    Script script;
    Alias alias;
    alias.name = name;
    alias.tables = std::move(tables);
    script.catalogue.push_back(alias);
    return script;
}

std::vector<std::string> CallsNamed(const std::string &name)
{
    std::vector<std::string> found;
    // The bracket is part of the comparison, so "DbiOpenDatabase" does not also collect
    // "DbiOpenDatabaseList(". The calls keep the order in which they were made.
    for (const std::string &call : fake_engine::Calls())
        if (call.compare(0, name.size() + 1, name + "(") == 0)
            found.push_back(call);
    return found;
}

void SetFolder(HWND dialog, const std::string &folder)
{
    SetWindowTextA(GetDlgItem(dialog, IDC_FOLDER), folder.c_str());
}

bool IsDirectory(const std::string &path)
{
    DWORD attributes = GetFileAttributesA(path.c_str());
    // INVALID_FILE_ATTRIBUTES has every bit set, the directory bit too, so it must be ruled out
    // before the bit is tested.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

/* ---- Initialisation ---------------------------------------------------- */

TEST(MainDialogInit, ListsExactlyTheStandardAliasesSortedWithTheFirstSelected)
{
    // Of the eight aliases only ZETA, MIDDLE and BETA have exactly the type "STANDARD". The others
    // miss it by case, by one character more or less, or by a trailing space, so a comparison that
    // ignores case, trims or tests a prefix would list too many.
    Script script;
    for (auto [name, type] : std::vector<std::pair<const char *, const char *>>{
             {"ZETA", "STANDARD"}, {"ODBC1", "ODBC"}, {"MIDDLE", "STANDARD"},
             {"LOWER", "standard"}, {"LONGER", "STANDARD2"}, {"SPACE", "STANDARD "},
             {"BETA", "STANDARD"}, {"SHORT", "STANDAR"}}) {
        Alias alias;
        alias.name = name;
        alias.type = type;
        script.catalogue.push_back(alias);
    }
    fake_engine::Load(script);
    DialogState state;
    int step = 0;
    // All values are read inside the body, because the window no longer exists once RunDialog
    // returns.
    RunDialog([&](HWND dialog) {
        state = ReadDialogState(dialog);
        /* PBM_SETSTEP answers with the step it replaces. */
        step = static_cast<int>(SendDlgItemMessageA(dialog, IDC_PROGRESS, PBM_SETSTEP, 1, 0));
    });
    EXPECT_EQ(state.aliases, (std::vector<std::string>{"BETA", "MIDDLE", "ZETA"}));
    EXPECT_EQ(state.selected, 0);
    EXPECT_EQ(state.aliasText, "BETA");
    // The folder offered at the start is built from the program's own folder, not from the current
    // directory.
    EXPECT_EQ(state.folder, OwnFolder() + "CopyData");
    EXPECT_EQ(state.status, "");
    EXPECT_EQ(step, 1);
    EXPECT_EQ(state.position, 0);
    EXPECT_EQ(state.caption, expected::kCaption);

    /* One walk over the catalogue, its cursor closed, no handle misused. */
    EXPECT_EQ(CallsNamed("DbiOpenDatabaseList").size(), 1u);
    // One read for each alias and one more that reports the end of the catalogue: 8 + 1 = 9 here.
    EXPECT_EQ(CallsNamed("DbiGetNextRecord").size(), script.catalogue.size() + 1);
    EXPECT_EQ(CallsNamed("DbiCloseCursor").size(), 1u);
    EXPECT_EQ(fake_engine::InvalidHandleCalls(), 0u);
}

TEST(MainDialogInit, ReadErrorEndsTheWalkKeepingWhatCameBefore)
{
    Script script;
    for (const char *name : {"B", "A"}) {
        Alias alias;
        alias.name = name;
        script.catalogue.push_back(alias);
    }
    // The walk now ends with an I/O error in place of the normal end. Both aliases were read
    // before it, so they must still be listed, sorted and selected.
    script.catalogueEndResult = DBIERR_IO;
    fake_engine::Load(script);
    DialogState state;
    RunDialog([&](HWND dialog) { state = ReadDialogState(dialog); });
    EXPECT_EQ(state.aliases, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(state.selected, 0);
}

TEST(MainDialogInit, NoStandardAliasOrNoSessionLeavesTheListEmptyWithoutAMessage)
{
    // Two ways to an empty list: a session whose only alias is of another type, and no session at
    // all. The dialog must look the same in both, and the folder must be filled in even without an
    // alias.
    for (bool session : {true, false}) {
        Script script;
        Alias other;
        other.name = "ODBC1";
        other.type = "ODBC";
        script.catalogue.push_back(other);
        script.sessionOpen = session;
        fake_engine::Load(script);
        DialogState state;
        std::vector<SeenWindow> seen;
        RunDialog([&](HWND dialog) { state = ReadDialogState(dialog); }, &seen);
        EXPECT_TRUE(state.aliases.empty()) << "session " << session;
        // CB_ERR is -1, while DialogState starts with -2, so this also shows that the body ran and
        // read the list.
        EXPECT_EQ(state.selected, CB_ERR);
        EXPECT_EQ(state.folder, OwnFolder() + "CopyData");
        EXPECT_TRUE(seen.empty());
    }
}

/* The built dialog: every control in creation order, with its id, class,
 * style and text as the user sees it (Windows-1251 bytes). */
TEST(MainDialogInit, ControlsReadBackWithTheirRussianTexts)
{
    fake_engine::Load(OneAlias({}));
    struct Control {
        int id;
        std::string className;
        DWORD style;
        std::string text;
    };
    std::vector<Control> controls;
    DWORD dialogStyle = 0;
    bool hasBigIcon = false;
    RunDialog([&](HWND dialog) {
        dialogStyle = static_cast<DWORD>(GetWindowLongA(dialog, GWL_STYLE));
        hasBigIcon = SendMessageA(dialog, WM_GETICON, ICON_BIG, 0) != 0;
        // The children are walked from the top of the Z order down, which for a freshly created
        // dialog is the order of the template's items.
        for (HWND child = GetWindow(dialog, GW_CHILD); child;
             child = GetWindow(child, GW_HWNDNEXT)) {
            char className[64] = {};
            GetClassNameA(child, className, sizeof className);
            // The labels have the id 0xFFFF in the template. Narrowing to short makes both 0xFFFF
            // and -1 come out as -1, so the table below needs one value only.
            controls.push_back({static_cast<int>(static_cast<short>(GetDlgCtrlID(child))),
                                className, static_cast<DWORD>(GetWindowLongA(child, GWL_STYLE)),
                                WindowText(child)});
        }
    });
    EXPECT_TRUE(hasBigIcon);
    /* The exact numbers are checked in the template itself (Resources
     * below); at run time the dialog manager adds bits of its own. */
    EXPECT_EQ(dialogStyle & 0x80ca00c0u, 0x80ca00c0u);
    // An assertion that ends the test, because the loop below indexes the table of ten by the
    // number of controls found.
    ASSERT_EQ(controls.size(), 10u);
    const Control expectedControls[] = {
        {1, "Button", 0x50010001, expected::kCopy},
        {2, "Button", 0x50010000, expected::kExit},
        {-1, "Static", 0x50020000, expected::kAliasLabel},
        {1000, "ComboBox", 0x50210103, "DATA"},
        {1004, "msctls_progress32", 0x50800001, ""},
        {-1, "Static", 0x50020000, expected::kFolderLabel},
        {1001, "Edit", 0x50810080, OwnFolder() + "CopyData"},
        {1002, "Button", 0x50010000, "<<"},
        {1003, "Static", 0x50020000, ""},
        {1005, "Button", 0x50010000, expected::kPack},
    };
    /* The bits a control takes over as state of its own (under Wine the
     * border of the bar and the edit field, the list's scroll bar); every
     * other bit of the template's style is still there at run time. */
    const DWORD ownState = WS_BORDER | WS_VSCROLL;
    for (size_t i = 0; i < controls.size(); ++i) {
        const Control &want = expectedControls[i];
        const Control &got = controls[i];
        // Both sides lose the same two bits. The edit field's 0x50810080 and the list's 0x50210103
        // are thus compared as 0x50010080 and 0x50010103.
        EXPECT_EQ(got.style & ~ownState, want.style & ~ownState) << "control " << i + 1;
        EXPECT_EQ(got.id, want.id) << "control " << i + 1;
        // Window class names ignore case, so the spelling a control class was registered with must
        // not matter.
        EXPECT_EQ(_stricmp(got.className.c_str(), want.className.c_str()), 0)
            << "control " << i + 1 << ": " << got.className;
        /* The controls turn some template bits into state of their own
         * (borders, scroll bars); visible, enabled children they all are. */
        EXPECT_EQ(got.style & (WS_CHILD | WS_VISIBLE | WS_DISABLED), DWORD(WS_CHILD | WS_VISIBLE))
            << "control " << i + 1;
        if (want.id != 1004) {  /* the bar does not keep its template text */
            EXPECT_EQ(got.text, want.text) << "control " << i + 1;
        }
    }
}

/* ---- Message results and dispatch ---------------------------------------- */

TEST(MainDialogProc, UnlistedCommandsAreAnsweredAndChangeNothing)
{
    fake_engine::Load(OneAlias({{"A"}}));
    DialogState before, after;
    std::vector<LRESULT> results;
    size_t callsBefore = 0, callsAfter = 0;
    std::vector<SeenWindow> seen;
    RunDialog(
        [&](HWND dialog) {
            // The procedure is called directly below, not through SendMessageA, because the dialog
            // manager would put its own message result in place of the value that the procedure
            // returns.
            before = ReadDialogState(dialog);
            callsBefore = fake_engine::Calls().size();
            // An id that no control has, controls that give no command, notifications of the list
            // and the edit field in the high word, and the two ends of the id range.
            for (WPARAM command : {WPARAM(4242), WPARAM(IDC_STATUS), WPARAM(IDC_PROGRESS),
                                   MAKEWPARAM(IDC_ALIAS, CBN_SELCHANGE),
                                   MAKEWPARAM(IDC_FOLDER, EN_CHANGE), WPARAM(0), WPARAM(0xFFFF)})
                results.push_back(MainDialogProc(dialog, WM_COMMAND, command, 0));
            /* Messages it does not handle get 0: the default processing. */
            results.push_back(MainDialogProc(dialog, WM_NULL, 0, 0));
            results.push_back(MainDialogProc(dialog, WM_USER + 5, 1, 2));
            results.push_back(MainDialogProc(dialog, WM_TIMER, 99, 0));
            after = ReadDialogState(dialog);
            callsAfter = fake_engine::Calls().size();
        },
        &seen);
    // Seven commands answered with -1, then three messages answered with 0, in the order of the
    // calls above.
    EXPECT_EQ(results, (std::vector<LRESULT>{-1, -1, -1, -1, -1, -1, -1, 0, 0, 0}));
    EXPECT_EQ(after.aliases, before.aliases);
    EXPECT_EQ(after.selected, before.selected);
    EXPECT_EQ(after.folder, before.folder);
    EXPECT_EQ(after.status, before.status);
    EXPECT_EQ(after.position, before.position);
    // An equal number of logged calls means that none of these messages reached the engine.
    EXPECT_EQ(callsAfter, callsBefore);
    EXPECT_TRUE(seen.empty());
}

/* WM_CLOSE destroys the window there and then, without EndDialog, and
 * WM_DESTROY posts the quit message with code 0; both are answered -1. */
TEST(MainDialogProc, CloseDestroysTheWindowItselfAndDestroyPostsQuit)
{
    fake_engine::Load(OneAlias({}));
    LRESULT destroyAnswer = 0, closeAnswer = 0;
    bool quitPosted = false, aliveAfterClose = true;
    WPARAM quitCode = 99;
    INT_PTR result = RunDialog([&](HWND dialog) {
        // Only the procedure is called, so the window still exists afterwards and the quit message
        // can be looked at by itself.
        destroyAnswer = MainDialogProc(dialog, WM_DESTROY, 0, 0);
        MSG quit;
        /* Taken out at once: it would end this modal loop. */
        quitPosted = PeekMessageA(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE) != 0;
        // quitCode starts at 99, so the later comparison with 0 cannot pass by chance when no quit
        // message was found.
        if (quitPosted)
            quitCode = quit.wParam;
        // This time the window really goes, and its WM_DESTROY posts another quit message, which
        // ends the modal loop. The WM_CLOSE that the wrapper posts after the body then has no
        // window to reach.
        closeAnswer = MainDialogProc(dialog, WM_CLOSE, 0, 0);
        aliveAfterClose = IsWindow(dialog) != 0;
    });
    EXPECT_EQ(destroyAnswer, -1);
    EXPECT_TRUE(quitPosted);
    EXPECT_EQ(quitCode, 0u);
    EXPECT_EQ(closeAnswer, -1);
    EXPECT_FALSE(aliveAfterClose) << "EndDialog alone leaves the window to the dialog manager";
    /* The dialog manager's answer for a dialog destroyed without EndDialog
     * (EndDialog would have set its own result). */
    EXPECT_EQ(result, 0);
}

TEST(MainDialogProc, ExitCommandEndsTheDialogWithResultOneWhateverTheHighWord)
{
    // The low word alone selects the command; 1 and 0x1234 in the high word stand for notification
    // codes that must make no difference.
    for (WPARAM command : {WPARAM(IDCANCEL), MAKEWPARAM(IDCANCEL, 1), MAKEWPARAM(IDCANCEL, 0x1234)}) {
        fake_engine::Load(OneAlias({}));
        LRESULT answer = 0;
        INT_PTR result = RunDialog([&](HWND dialog) {
            answer = MainDialogProc(dialog, WM_COMMAND, command, 0);
        });
        EXPECT_EQ(answer, -1);
        // The wrapper still posts its WM_CLOSE after the body, but the result given to EndDialog
        // has to stand.
        EXPECT_EQ(result, 1);
    }
}

/* ---- The copy command: the folder ---------------------------------------- */

struct FolderOutcome {
    // Kept only to be compared with the owner of a message box; the window is gone by the time the
    // test looks at it.
    HWND dialog = nullptr;
    std::vector<SeenWindow> seen;
    std::vector<std::string> copies;
    size_t opens = 0;
    DialogState after;
};

// Runs one copy of table A into the given folder, an empty text included, and gathers what showed
// on screen and what reached the engine. RunCommand cannot do this for an empty folder, since
// there it means "leave the field alone".
FolderOutcome CopyWithFolder(const std::string &folder)
{
    fake_engine::Load(OneAlias({{"A"}}));
    FolderOutcome outcome;
    RunDialog(
        [&](HWND dialog) {
            outcome.dialog = dialog;
            SetFolder(dialog, folder);
            // A marker: if the text is still there afterwards, the command stopped before it wrote
            // any status.
            SetDlgItemTextA(dialog, IDC_STATUS, "before");
            // Sent, not posted, so the whole command, with any message box it opens, is over when
            // the next line reads the dialog.
            SendMessageA(dialog, WM_COMMAND, IDOK, 0);
            outcome.after = ReadDialogState(dialog);
        },
        &outcome.seen);
    // The engine's log outlives the dialog and is read here, before the next Load.
    outcome.copies = CallsNamed("DbiCopyTable");
    outcome.opens = CallsNamed("DbiOpenDatabase").size();
    return outcome;
}

TEST(CopyCommand, FolderThatCannotBeFoundOrCreatedGetsTheOneMessageAndNothingElse)
{
    TempFolder temp;
    std::string file = temp.path() + "\\plain.txt";
    HANDLE handle = CreateFileA(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    CloseHandle(handle);
    // No text at all, a path that is a plain file, and a folder whose parent is missing as well.
    // The last one fails because the command creates one level only.
    const std::string cases[] = {"", file, temp.path() + "\\missing\\child"};
    for (const std::string &folder : cases) {
        FolderOutcome outcome = CopyWithFolder(folder);
        ASSERT_EQ(outcome.seen.size(), 1u) << "folder " << folder;
        const SeenWindow &box = outcome.seen[0];
        EXPECT_EQ(box.caption, expected::kError);
        EXPECT_EQ(box.text, expected::kFolderFailed);
        // This box has no icon, unlike the failure report, which ExpectWarning requires to have
        // the warning icon.
        EXPECT_FALSE(box.hasAnyIcon);
        EXPECT_EQ(box.buttons, std::vector<int>{IDOK});
        EXPECT_EQ(box.owner, outcome.dialog);
        EXPECT_EQ(outcome.opens, 0u) << "the alias is not even opened";
        EXPECT_TRUE(outcome.copies.empty());
        EXPECT_EQ(outcome.after.status, "before");
        EXPECT_EQ(outcome.after.position, 0);
    }
    // The failed attempt must not leave the parent behind.
    EXPECT_FALSE(IsDirectory(temp.path() + "\\missing"));
}

TEST(CopyCommand, ExistingOrCreatedFolderRunsTheBatchIntoIt)
{
    TempFolder temp;
    /* Existing. */
    FolderOutcome existing = CopyWithFolder(temp.path());
    EXPECT_TRUE(existing.seen.empty());
    ASSERT_EQ(existing.copies.size(), 1u);
    // The source is a bare name resolved by the open database 0x0101; only the target carries the
    // full folder.
    EXPECT_EQ(existing.copies[0],
              "DbiCopyTable(0x0101, 0xFFFF, \"A.db\", null, \"" + temp.path() + "\\A.db\") = 0x0000");
    /* Missing, with its parent there: created, one level. */
    std::string created = temp.path() + "\\new";
    // CopyWithFolder loads the script again, so exactly one copy is expected here too, not two.
    FolderOutcome made = CopyWithFolder(created);
    EXPECT_TRUE(made.seen.empty());
    EXPECT_TRUE(IsDirectory(created));
    ASSERT_EQ(made.copies.size(), 1u);
    EXPECT_NE(made.copies[0].find("\"" + created + "\\A.db\""), std::string::npos);
}

TEST(CopyCommand, DriveRootKeepsItsBackslashAndGivesTwoInARow)
{
    // The root exists, so nothing is created. The command puts its own separator after the folder
    // as typed, and "C:\" becomes "C:\\A.db"; the log shows paths unescaped, so the four
    // backslashes in the literal below mean two.
    FolderOutcome outcome = CopyWithFolder("C:\\");
    EXPECT_TRUE(outcome.seen.empty());
    ASSERT_EQ(outcome.copies.size(), 1u);
    EXPECT_NE(outcome.copies[0].find("\"C:\\\\A.db\""), std::string::npos) << outcome.copies[0];
}

TEST(CopyCommand, FolderTextLongerThan254CharactersIsUsedWhole)
{
    TempFolder temp;
    /* "\." steps keep naming the same folder, so the text can be long and
     * still exist; cut anywhere, it would name another path. */
    std::string folder = temp.path();
    // Each step adds two characters, so a shorter start ends at 257 or 258: past 254, yet still
    // below the 260 where the 8-bit check in IsDirectory would fail.
    while (folder.size() < 257)
        folder += "\\.";
    ASSERT_GT(folder.size(), 254u);
    ASSERT_TRUE(IsDirectory(folder));
    FolderOutcome outcome = CopyWithFolder(folder);
    EXPECT_TRUE(outcome.seen.empty());
    ASSERT_EQ(outcome.copies.size(), 1u);
    EXPECT_NE(outcome.copies[0].find("\"" + folder + "\\A.db\""), std::string::npos);
}

/* Beyond 260 characters the 8-bit calls fail; the file layer takes such a
 * folder in its long form, whether it exists or is to be created. */
TEST(CopyCommand, FolderBeyond260CharactersIsUsedOrCreatedWhole)
{
    TempFolder temp;
    std::vector<std::string> made;
    std::string folder = temp.path();
    // Each level adds 41 characters. From 50 the lengths run 91, 132, 173, 214, 255 and 296, so
    // six folders are made and the limit is crossed between two of them.
    while (folder.size() <= 280) {
        folder += "\\" + std::string(40, 'd');
        ASSERT_TRUE(os::make_dir(folder)) << folder.size();
        made.push_back(folder);
    }
    FolderOutcome existing = CopyWithFolder(folder);
    EXPECT_TRUE(existing.seen.empty());
    ASSERT_EQ(existing.copies.size(), 1u);
    EXPECT_NE(existing.copies[0].find("\"" + folder + "\\A.db\""), std::string::npos);

    std::string missing = folder + "\\new";
    FolderOutcome created = CopyWithFolder(missing);
    EXPECT_TRUE(created.seen.empty());
    // os::is_dir is needed here: IsDirectory uses the plain 8-bit call, which does not take a path
    // of this length.
    EXPECT_TRUE(os::is_dir(missing));
    ASSERT_EQ(created.copies.size(), 1u);
    EXPECT_NE(created.copies[0].find("\"" + missing + "\\A.db\""), std::string::npos);

    // Removed by hand and from the inside out, since a folder must be empty to go. The destructor
    // of TempFolder uses plain 8-bit calls and could not reach the deepest levels.
    os::remove_dir(missing);
    for (auto it = made.rbegin(); it != made.rend(); ++it)
        os::remove_dir(*it);
}

/* ---- The batch ------------------------------------------------------------ */

struct Snapshot {
    // What the dialog showed at the moment of one engine call, taken in the middle of a running
    // command.
    std::string status;
    int position, rangeLow, rangeHigh;
    bool statusPainted = false, progressPainted = false;
};

/* True when the control has nothing waiting to be painted: the run, which
 * dispatches no messages, repainted it itself. */
bool Painted(HWND dialog, int id)
{
    HWND control = GetDlgItem(dialog, id);
    // A hidden window has no update region and would pass as painted, so visibility is required as
    // well. The check therefore makes sense only in a run with show set.
    return IsWindowVisible(control) && !GetUpdateRect(control, nullptr, FALSE);
}

TEST(TableBatch, WalksTheTablesInListOrderWithStatusAndProgress)
{
    TempFolder temp;
    fake_engine::Load(OneAlias({{"CUSTOMER"}, {"ORDERS"}, {"ITEMS"}}));
    std::vector<Snapshot> during;
    HWND dialogWindow = nullptr;
    // The hook is called while the command is still inside the engine, which is the only time the
    // intermediate status and position can be seen. dialogWindow is captured by reference, because
    // it is set only when the body starts.
    fake_engine::SetCallHook([&](const std::string &call) {
        // rfind with start 0 is a prefix test: it can match at the beginning of the text only.
        if (call.rfind("DbiCopyTable(", 0) == 0) {
            DialogState state = ReadDialogState(dialogWindow);
            during.push_back({state.status, state.position, state.rangeLow, state.rangeHigh,
                              Painted(dialogWindow, IDC_STATUS),
                              Painted(dialogWindow, IDC_PROGRESS)});
        }
    });
    DialogState after, secondStart;
    std::vector<SeenWindow> seen;
    RunDialog(
        [&](HWND dialog) {
            dialogWindow = dialog;
            SetFolder(dialog, temp.path());
            SendMessageA(dialog, WM_COMMAND, IDOK, 0);
            after = ReadDialogState(dialog);
        },
        &seen, /*show=*/true);
    // The lambda refers to locals of this test, so it must be taken out before they go.
    fake_engine::SetCallHook(nullptr);
    ASSERT_EQ(during.size(), 3u);
    const char *names[] = {"CUSTOMER", "ORDERS", "ITEMS"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(during[i].status, std::string(expected::kCopyPrefix) + names[i] + ".db");
        // The position counts the tables already finished: 0, 1 and 2 during the three copies, in
        // a range from 0 to 3.
        EXPECT_EQ(during[i].position, i);
        EXPECT_EQ(during[i].rangeLow, 0);
        EXPECT_EQ(during[i].rangeHigh, 3);
        EXPECT_TRUE(during[i].statusPainted) << "status line not repainted at table " << i;
        EXPECT_TRUE(during[i].progressPainted) << "progress bar not repainted at table " << i;
    }
    EXPECT_EQ(after.status, expected::kCopyDone);
    // The bar goes back to 0 at the end, but the range of the run stays as it was set.
    EXPECT_EQ(after.position, 0);
    EXPECT_EQ(after.rangeHigh, 3);
    EXPECT_TRUE(seen.empty());

    EXPECT_EQ(CallsNamed("DbiOpenDatabase"),
              std::vector<std::string>{"DbiOpenDatabase(\"DATA\", null, 0, 0, null, 0, null, null)"
                                       " -> 0x0101 = 0x0000"});
    std::vector<std::string> lists = CallsNamed("DbiOpenTableList");
    // The list is opened twice: once to count the tables for the range of the bar, once to work
    // through them.
    ASSERT_EQ(lists.size(), 2u);
    // The part from " ->" on holds the cursor handle, which differs between the two calls, and is
    // cut off.
    for (const std::string &list : lists)
        EXPECT_EQ(list.substr(0, list.find(" ->")),
                  "DbiOpenTableList(0x0101, 0x0000, 0x0000, \"*.DB\")");
    std::vector<std::string> copies = CallsNamed("DbiCopyTable");
    ASSERT_EQ(copies.size(), 3u);
    EXPECT_EQ(copies[1], "DbiCopyTable(0x0101, 0xFFFF, \"ORDERS.db\", null, \"" + temp.path() +
                             "\\ORDERS.db\") = 0x0000");
    EXPECT_EQ(CallsNamed("DbiCloseDatabase"),
              std::vector<std::string>{"DbiCloseDatabase(0x0101) = 0x0000"});
    EXPECT_EQ(fake_engine::InvalidHandleCalls(), 0u);
}

/* Between the runs the bar is moved to a position inside the second run's
 * range: only the run's own PBM_SETPOS brings it back to 0. */
TEST(TableBatch, SecondRunResetsTheBarBeforeItsFirstTable)
{
    TempFolder temp;
    Script script = OneAlias({{"A"}, {"B"}});
    Alias more;
    more.name = "MORE";
    for (const char *name : {"C1", "C2", "C3", "C4", "C5", "C6", "C7", "C8", "C9", "C10"})
        more.tables.push_back({name});
    script.catalogue.push_back(more);
    fake_engine::Load(script);
    std::vector<Snapshot> during;
    HWND dialogWindow = nullptr;
    fake_engine::SetCallHook([&](const std::string &call) {
        // List openings are recorded too, to see the dialog before the second run reaches its
        // first table. The paint flags stay false, as this dialog is not shown.
        if (call.rfind("DbiOpenTableList(", 0) == 0 || call.rfind("DbiCopyTable(", 0) == 0) {
            DialogState state = ReadDialogState(dialogWindow);
            during.push_back({state.status, state.position, state.rangeLow, state.rangeHigh});
        }
    });
    RunDialog([&](HWND dialog) {
        dialogWindow = dialog;
        SetFolder(dialog, temp.path());
        SendMessageA(dialog, WM_COMMAND, IDOK, 0);   /* DATA, two tables */
        // Drops what the first run recorded, so that the indexes below count from the second run's
        // first list.
        during.clear();
        HWND list = GetDlgItem(dialog, IDC_ALIAS);
        // The search starts at -1, the top of the list. Selecting by message sends no
        // CBN_SELCHANGE, so the dialog has to read the choice when the command runs.
        SendMessageA(list, CB_SETCURSEL, SendMessageA(list, CB_FINDSTRINGEXACT, WPARAM(-1),
                                                      reinterpret_cast<LPARAM>("MORE")), 0);
        // The wider range lets the bar stand at 7, which also lies within the second run's 0 to
        // 10. Setting the new range alone would leave it there, so a 0 at the first copy proves an
        // explicit reset.
        SendDlgItemMessageA(dialog, IDC_PROGRESS, PBM_SETRANGE32, 0, 20);
        SendDlgItemMessageA(dialog, IDC_PROGRESS, PBM_SETPOS, 7, 0);
        SendMessageA(dialog, WM_COMMAND, IDOK, 0);   /* MORE, ten tables */
    });
    fake_engine::SetCallHook(nullptr);
    /* Counting list, processing list, ten copies. */
    ASSERT_EQ(during.size(), 12u);
    EXPECT_EQ(during[0].status, expected::kCopyDone) << "the previous completion text stays";
    EXPECT_EQ(during[2].status, std::string(expected::kCopyPrefix) + "C1.db");
    EXPECT_EQ(during[2].position, 0);
    EXPECT_EQ(during[2].rangeHigh, 10);
    EXPECT_EQ(during[3].position, 1);
    EXPECT_EQ(during[11].position, 9);
}

TEST(TableBatch, EmptyDatabaseShowsOnlyTheCompletionText)
{
    TempFolder temp;
    // An alias without tables is no failure: the range becomes 0 to 0, no box opens, and the
    // completion text carries no count.
    fake_engine::Load(OneAlias({}));
    DialogState after;
    std::vector<SeenWindow> seen;
    RunDialog(
        [&](HWND dialog) {
            SetFolder(dialog, temp.path());
            SendMessageA(dialog, WM_COMMAND, IDOK, 0);
            after = ReadDialogState(dialog);
        },
        &seen);
    EXPECT_EQ(after.status, expected::kCopyDone);
    EXPECT_EQ(after.rangeLow, 0);
    EXPECT_EQ(after.rangeHigh, 0);
    EXPECT_EQ(after.position, 0);
    EXPECT_TRUE(seen.empty());
}

TEST(TableBatch, TableNameOf260CharactersReachesTheStatusWhole)
{
    TempFolder temp;
    // With ".db" the name has 263 characters and the prefix comes on top, so a status buffer of
    // path length would cut it.
    std::string name(260, 'T');
    fake_engine::Load(OneAlias({{name}}));
    std::string status;
    HWND dialogWindow = nullptr;
    // Read during the copy, because the completion text replaces this status as soon as the batch
    // ends.
    fake_engine::SetCallHook([&](const std::string &call) {
        if (call.rfind("DbiCopyTable(", 0) == 0)
            status = WindowText(GetDlgItem(dialogWindow, IDC_STATUS));
    });
    RunDialog([&](HWND dialog) {
        dialogWindow = dialog;
        SetFolder(dialog, temp.path());
        SendMessageA(dialog, WM_COMMAND, IDOK, 0);
    });
    fake_engine::SetCallHook(nullptr);
    EXPECT_EQ(status, std::string(expected::kCopyPrefix) + name + ".db");
}

/* ---- The failure report ---------------------------------------------------- */

struct Report {
    // What one command left behind: the dialog's state after it and the windows it opened. The
    // handle serves only to check a box's owner.
    DialogState after;
    std::vector<SeenWindow> seen;
    HWND dialog = nullptr;
};

// Runs a single command in a fresh dialog over the given script. With an empty folder the field
// keeps its start-up text, which suits the pack tests; copy tests pass a temporary folder so that
// nothing is written beside the program.
Report RunCommand(const Script &script, WPARAM command, const std::string &folder = "")
{
    fake_engine::Load(script);
    Report report;
    RunDialog(
        [&](HWND dialog) {
            report.dialog = dialog;
            if (!folder.empty())
                SetFolder(dialog, folder);
            // A report box opens inside this call and is dismissed by the hook, so the state read
            // next is the one after the box has closed.
            SendMessageA(dialog, WM_COMMAND, command, 0);
            report.after = ReadDialogState(dialog);
        },
        &report.seen);
    return report;
}

void ExpectWarning(const Report &report, const std::string &text)
{
    // Demands exactly one box. A failed assertion leaves this helper only; the calling test goes
    // on with its remaining checks.
    ASSERT_EQ(report.seen.size(), 1u);
    const SeenWindow &box = report.seen[0];
    EXPECT_EQ(box.caption, expected::kError);
    EXPECT_EQ(box.text, text);
    EXPECT_TRUE(box.hasWarningIcon);
    EXPECT_EQ(box.buttons, std::vector<int>{IDOK});
    // The box must belong to the main dialog, so that the dialog is disabled while the report is
    // open.
    EXPECT_EQ(box.owner, report.dialog);
}

TEST(FailureReport, CopyFailuresAreCountedAndListedWithTheirReasons)
{
    TempFolder temp;
    // The results not set here stay at their defaults, so each table fails in one way only.
    Table changed{"B"}, full{"C"}, denied{"D"};
    changed.copyResult = DBIERR_TABLECHANGED;
    full.copyResult = DBIERR_DISKFULL;
    denied.copyResult = DBIERR_NOACCESS;
    // A and E frame the three failing tables: A shows that a success is not listed, E that the
    // batch reaches the end. Hence 5 copy calls, a count of 3, and B, C, D reported in list order.
    Report report = RunCommand(OneAlias({{"A"}, changed, full, denied, {"E"}}), IDOK, temp.path());
    EXPECT_EQ(report.after.status, std::string(expected::kCopyDone) + expected::kFailures + "3");
    EXPECT_EQ(report.after.position, 0);
    ExpectWarning(report, std::string(expected::kCopyFailedHeading) + "\nB.db: " +
                              expected::kTableChanged + "\nC.db: " + expected::kDiskFull +
                              "\nD.db: " + expected::kNoAccess);
    EXPECT_EQ(CallsNamed("DbiCopyTable").size(), 5u) << "the batch goes on after a failure";
}

/* A copy accepted by DbiCopyTable that its group could not put in place is
 * counted and listed with those that failed at once, in the same report;
 * without a group (it did not begin) every table is still copied. */
TEST(FailureReport, CopyNotPutInPlaceWhenItsGroupEndsIsAFailure)
{
    TempFolder temp;
    Table denied{"B"}, unplaced{"C"};
    // B fails in the call itself, while C is accepted and fails only when the group ends. Both add
    // to one count, which gives 2.
    denied.copyResult = DBIERR_NOACCESS;
    unplaced.placeResult = DBIERR_DISKFULL;
    Report report = RunCommand(OneAlias({{"A"}, denied, unplaced}), IDOK, temp.path());
    EXPECT_EQ(report.after.status, std::string(expected::kCopyDone) + expected::kFailures + "2");
    ExpectWarning(report, std::string(expected::kCopyFailedHeading) + "\nB.db: " +
                              expected::kNoAccess + "\nC.db: " + expected::kDiskFull);
    // Only the names of the calls, without arguments, to compare their order.
    std::vector<std::string> order;
    for (const std::string &call : fake_engine::Calls())
        order.push_back(call.substr(0, call.find('(')));
    // The position of the first call with that name, so for a repeated call such as DbiCopyTable
    // the first one counts.
    auto at = [&](const char *name) {
        return std::find(order.begin(), order.end(), name) - order.begin();
    };
    EXPECT_LT(at("DbiOpenDatabase"), at("DbiBeginCopyGroup"));
    EXPECT_LT(at("DbiBeginCopyGroup"), at("DbiCopyTable"));
    /* the engine asked to check each copy in place before the group
     * begins; its checks reported as the group ends, then the list of
     * copies in place, and then the close */
    EXPECT_LT(at("DbiRegisterCopyCheck"), at("DbiBeginCopyGroup"));
    EXPECT_LT(at("DbiCopyTable"), at("DbiEndCopyGroup"));
    EXPECT_LT(at("DbiEndCopyGroup"), at("CopyChecked"));
    EXPECT_LT(at("CopyChecked"), at("DbiOpenCopyList"));
    // B was refused and C was not placed, so only one of the three copies is left to check.
    EXPECT_EQ(CallsNamed("CopyChecked").size(), 1u) << "A only: C is not in place";
    // The check comes through the registration made before the group, not through a separate call
    // for each table.
    EXPECT_TRUE(CallsNamed("DbiCheckTable").empty());
    // The database closes last; the copies must have been put in place and checked while it is
    // still open.
    EXPECT_EQ(order.back(), "DbiCloseDatabase");

    // The same table C, but now the group cannot begin. Its placeResult then has no effect,
    // because the copy is not deferred, and the run ends without any failure.
    Script unstarted = OneAlias({{"A"}, unplaced});
    unstarted.failures = {{"DbiBeginCopyGroup", 1, DBIERR_NOMEMORY}};
    Report single = RunCommand(unstarted, IDOK, temp.path());
    EXPECT_EQ(single.after.status, expected::kCopyDone);
    EXPECT_TRUE(single.seen.empty());
    EXPECT_EQ(CallsNamed("DbiCopyTable").size(), 2u);
    // A group that did not begin must not be ended.
    EXPECT_TRUE(CallsNamed("DbiEndCopyGroup").empty());
}

/* A copy in place whose check finds the table damaged stays, and is
 * counted and listed with its own words: the copy was made, but the table
 * is damaged, and why. */
TEST(FailureReport, CopyInPlaceThatIsDamagedIsListedAsSuch)
{
    TempFolder temp;
    Table damaged{"B"}, unchecked{"C"};
    // Two different outcomes of a check: B is known to be damaged and gets the repair advice,
    // while C could not be checked and gets other words without that advice.
    damaged.checkResult = DBIERR_CORRUPT;
    unchecked.checkResult = DBIERR_IO;
    Report report = RunCommand(OneAlias({{"A"}, damaged, unchecked}), IDOK, temp.path());
    EXPECT_EQ(report.after.status, std::string(expected::kCopyDone) + expected::kFailures + "2");
    ExpectWarning(report, std::string(expected::kCopyFailedHeading) + "\nB.db: " +
                              expected::kCopiedButDamaged + expected::kCorrupt +
                              expected::kRepairAdvice + "\nC.db: " +
                              expected::kCopiedButUnchecked + expected::kIoError);
    // All three copies were made and checked; only two of the checks found something, which is the
    // count in the status.
    EXPECT_EQ(CallsNamed("CopyChecked").size(), 3u);
}

TEST(FailureReport, DatabaseThatCannotBeOpenedIsOneFailure)
{
    TempFolder temp;
    Script script = OneAlias({{"A"}});
    // The failure lies with the database, before any table is known, so it counts as 1 whatever
    // the alias holds.
    script.catalogue[0].openResult = DBIERR_DIRNOTFOUND;
    Report report = RunCommand(script, IDOK, temp.path());
    EXPECT_EQ(report.after.status, std::string(expected::kCopyDone) + expected::kFailures + "1");
    // No table was counted, so the bar's upper end is 0.
    EXPECT_EQ(report.after.rangeHigh, 0);
    ExpectWarning(report, std::string(expected::kOpenFailed) + " \"DATA\": " + expected::kDirNotFound);
    EXPECT_TRUE(CallsNamed("DbiOpenTableList").empty());
    // No handle came back from the failed open, so there is nothing to close.
    EXPECT_TRUE(CallsNamed("DbiCloseDatabase").empty());
}

TEST(FailureReport, EmptyAliasFieldIsOneFailureAndReachesNoEngine)
{
    Script script;   /* no alias at all: the field stays empty */
    // The pack command is used because it needs no folder, which leaves the empty alias as the
    // only thing that can fail.
    Report report = RunCommand(script, IDC_PACK);
    EXPECT_EQ(report.after.status, std::string(expected::kPackDone) + expected::kFailures + "1");
    // The empty name still appears between the quotes, so the report has the same form as for a
    // named alias.
    ExpectWarning(report, std::string(expected::kOpenFailed) + " \"\": " + expected::kNoAlias);
    EXPECT_TRUE(CallsNamed("DbiOpenDatabase").empty());
}

TEST(FailureReport, TableListThatEndsInAnErrorIsAFailure)
{
    TempFolder temp;
    Script script = OneAlias({{"A"}});
    // The list opens and gives its table, then ends with an error instead of the normal end. The
    // command opens the list twice, yet the fault must be counted once.
    script.catalogue[0].listEndResult = DBIERR_IO;
    Report report = RunCommand(script, IDOK, temp.path());
    EXPECT_EQ(report.after.status, std::string(expected::kCopyDone) + expected::kFailures + "1");
    ExpectWarning(report, std::string(expected::kCopyFailedHeading) + "\n" + expected::kTableList +
                              ": " + expected::kListCutShort + " (" + expected::kIoError + ")");

    // The first fault is taken back before the second is set, so that each is tested alone. Now
    // the list cannot be opened at all, and the report gives the reason without the words for a
    // list cut short.
    script.catalogue[0].listEndResult = DBIERR_EOF;
    script.catalogue[0].listOpenResult = DBIERR_NOACCESS;
    report = RunCommand(script, IDOK, temp.path());
    EXPECT_EQ(report.after.status, std::string(expected::kCopyDone) + expected::kFailures + "1");
    ExpectWarning(report, std::string(expected::kCopyFailedHeading) + "\n" + expected::kTableList +
                              ": " + expected::kNoAccess);
}

/* An exception in a command (out of memory, here from the engine's first
 * call) is shown as a failure; the dialog goes on, and the next command
 * works. */
TEST(FailureReport, ExceptionInACommandIsShownAndTheDialogGoesOn)
{
    Script failing = OneAlias({{"A"}});
    // Makes the engine throw at the first call of the command, instead of returning an error code.
    failing.throwsOutOfMemory = "DbiOpenDatabase";
    fake_engine::Load(failing);
    LRESULT answer = 0;
    DialogState after;
    Report report;
    RunDialog(
        [&](HWND dialog) {
            report.dialog = dialog;
            // Called directly, to see that the procedure answers -1 as for other commands and lets
            // no exception out into the dialog manager.
            answer = MainDialogProc(dialog, WM_COMMAND, IDC_PACK, 0);
            // Replaces the failing script while the same dialog stays open. The alias keeps its
            // name, so the list filled at the start still fits.
            fake_engine::Load(OneAlias({{"A"}}));
            SendMessageA(dialog, WM_COMMAND, IDC_PACK, 0);
            report.after = ReadDialogState(dialog);
        },
        &report.seen);
    EXPECT_EQ(answer, -1);
    ExpectWarning(report, expected::kNoMemory);
    EXPECT_EQ(report.after.status, expected::kPackDone);
    // The first command failed at the database open, so this one restructure belongs to the
    // second.
    EXPECT_EQ(CallsNamed("DbiDoRestructure").size(), 1u);
}

/* Handles this thread's messages for ms milliseconds, as the dialog's own
 * loop would. */
void PumpMessages(HWND dialog, DWORD ms)
{
    DWORD start = GetTickCount();
    // The difference of tick counts is unsigned and so survives a wrap. The time is a minimum: a
    // message that starts a long command is dispatched to its end before the clock is looked at
    // again.
    while (GetTickCount() - start < ms) {
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE))
            if (!IsDialogMessageA(dialog, &msg)) {
                TranslateMessage(&msg);
                DispatchMessageA(&msg);
            }
        // Gives up the processor between two looks at the queue instead of spinning.
        Sleep(5);
    }
}

/* Presses a control as the user does: the mouse to its middle, its left
 * button down and up through the system's input, so that a disabled
 * control takes nothing; then what that brought is handled. */
void ClickWithTheMouse(HWND dialog, int id)
{
    RECT r;
    // Screen coordinates, as SetCursorPos expects them. The control must be visible and uncovered,
    // so the dialog has to run with show set.
    GetWindowRect(GetDlgItem(dialog, id), &r);
    SetForegroundWindow(dialog);
    SetCursorPos((r.left + r.right) / 2, (r.top + r.bottom) / 2);
    // Lets the activation and the mouse movement be handled before the button goes down.
    PumpMessages(dialog, 50);
    INPUT input[2] = {};
    // Neither event moves the mouse, so both act at the cursor position set above.
    input[0].type = input[1].type = INPUT_MOUSE;
    input[0].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
    input[1].mi.dwFlags = MOUSEEVENTF_LEFTUP;
    // Both events go in with one call, so that no other input can come between press and release.
    SendInput(2, input, sizeof(INPUT));
    // The command itself runs in here: the release makes the button send its command, and the
    // procedure returns before the pump does.
    PumpMessages(dialog, 300);
}

/* After a command that failed with an exception every control is enabled
 * again, and the buttons, pressed with the mouse, do their work: the pack
 * runs, the copy runs, "Выход" ends the dialog. */
TEST(FailureReport, AfterACommandThatFailedWithAnExceptionTheButtonsWork)
{
    TempFolder temp;
    Script failing = OneAlias({{"A"}});
    failing.throwsOutOfMemory = "DbiOpenDatabase";
    fake_engine::Load(failing);
    Report report;
    bool enabled = false;
    size_t packed = 0, copied = 0;
    std::string packStatus, copyStatus;
    INT_PTR result = RunDialog(
        [&](HWND dialog) {
            report.dialog = dialog;
            SetFolder(dialog, temp.path());
            ClickWithTheMouse(dialog, IDC_PACK);
            // Read after the box of the failed command has closed. A control left disabled would
            // also take no click, and the steps below would then count nothing.
            enabled = RunControlsEnabled(dialog, true);
            fake_engine::Load(OneAlias({{"A"}}));
            ClickWithTheMouse(dialog, IDC_PACK);
            // Counted directly after the click, before the next command adds its own calls to the
            // log.
            packed = CallsNamed("DbiDoRestructure").size();
            packStatus = ReadDialogState(dialog).status;
            ClickWithTheMouse(dialog, IDOK);
            copied = CallsNamed("DbiCopyTable").size();
            copyStatus = ReadDialogState(dialog).status;
            ClickWithTheMouse(dialog, IDCANCEL);
        },
        &report.seen, true);
    // One box in the whole run: the later pack and copy report nothing.
    ExpectWarning(report, expected::kNoMemory);
    EXPECT_TRUE(enabled);
    EXPECT_EQ(packed, 1u);
    EXPECT_EQ(packStatus, expected::kPackDone);
    EXPECT_EQ(copied, 1u);
    EXPECT_EQ(copyStatus, expected::kCopyDone);
    EXPECT_EQ(result, 1) << "\"Выход\" ends the dialog";
}

/* ---- The pack command ------------------------------------------------------ */

TEST(PackCommand, OpensExclusivelyAndRestructuresWithOnlyThePackSettings)
{
    // The second name is in lower case to show that names reach the engine as they are written in
    // the list.
    Report report = RunCommand(OneAlias({{"CUSTOMER"}, {"orders"}}), IDC_PACK);
    EXPECT_EQ(report.after.status, expected::kPackDone);
    EXPECT_TRUE(report.seen.empty());
    // The record reads of the catalogue and the lists are left out; the rest is compared as one
    // sequence.
    std::vector<std::string> calls;
    for (const std::string &call : fake_engine::Calls())
        if (call.rfind("DbiGetNextRecord", 0) != 0)
            calls.push_back(call);
    /* From the database open on: two list opens, then per table the open,
     * properties, database, close and restructure, then the close. */
    const std::vector<std::string> expectedCalls = {
        "DbiOpenDatabaseList() = 0x0000",
        "DbiCloseCursor(0x0100) = 0x0000",
        "DbiOpenDatabase(\"DATA\", null, 0, 0, null, 0, null, null) -> 0x0101 = 0x0000",
        "DbiOpenTableList(0x0101, 0x0000, 0x0000, \"*.DB\") -> 0x0102 = 0x0000",
        "DbiOpenTableList(0x0101, 0x0000, 0x0000, \"*.DB\") -> 0x0103 = 0x0000",
        "DbiOpenTable(0x0101, \"CUSTOMER\", \"PARADOX\", null, null, 0, 0, 1, 2, 0x0000, null)"
        " -> 0x0104 = 0x0000",
        "DbiGetCursorProps(0x0104) = 0x0000",
        "DbiGetObjFromObj(0x0104, 4) -> 0x0101 = 0x0000",
        "DbiCloseCursor(0x0104) = 0x0000",
        "DbiDoRestructure(0x0101, 1, {\"CUSTOMER.db\", \"PARADOX\", pack 0xFFFF}, null, null, null,"
        " 0x0000) = 0x0000",
        "DbiOpenTable(0x0101, \"orders\", \"PARADOX\", null, null, 0, 0, 1, 2, 0x0000, null)"
        " -> 0x0105 = 0x0000",
        "DbiGetCursorProps(0x0105) = 0x0000",
        "DbiGetObjFromObj(0x0105, 4) -> 0x0101 = 0x0000",
        "DbiCloseCursor(0x0105) = 0x0000",
        "DbiDoRestructure(0x0101, 1, {\"orders.db\", \"PARADOX\", pack 0xFFFF}, null, null, null,"
        " 0x0000) = 0x0000",
        "DbiCloseDatabase(0x0101) = 0x0000",
    };
    // The handles are part of the comparison. They are given out in order from 0x0100 (catalogue),
    // through 0x0101 (database), 0x0102 and 0x0103 (lists), to 0x0104 and 0x0105 (tables), so one
    // additional open would shift those after it. Each table's cursor closes before its
    // restructure.
    EXPECT_EQ(calls, expectedCalls);
}

TEST(PackCommand, TableTypeComesFromTheOpenCursor)
{
    Script script = OneAlias({{"A"}});
    // Differs from the "PARADOX" that the table is opened with, so the descriptor can only have it
    // from the properties of the open cursor.
    script.tableType = "PDX7";
    RunCommand(script, IDC_PACK);
    std::vector<std::string> restructures = CallsNamed("DbiDoRestructure");
    ASSERT_EQ(restructures.size(), 1u);
    EXPECT_NE(restructures[0].find("{\"A.db\", \"PDX7\", pack 0xFFFF}"), std::string::npos);
}

TEST(PackCommand, TableThatWillNotOpenGetsNoFurtherCallAndIsReported)
{
    Table busy{"B"}, damaged{"C"}, locked{"D"};
    // B and D fail at the open, C only at the restructure, and A and E succeed.
    busy.openResult = DBIERR_LOCKED;
    damaged.restructureResult = DBIERR_CORRUPT;
    locked.openResult = DBIERR_ENCRYPTED;
    Report report = RunCommand(OneAlias({{"A"}, busy, damaged, locked, {"E"}}), IDC_PACK);
    EXPECT_EQ(report.after.status, std::string(expected::kPackDone) + expected::kFailures + "3");
    ExpectWarning(report, std::string(expected::kPackFailedHeading) + "\nB.db: " + expected::kBusy +
                              "\nC.db: " + expected::kCorrupt + expected::kRepairAdvice +
                              "\nD.db: " + expected::kEncrypted);
    EXPECT_EQ(CallsNamed("DbiOpenTable").size(), 5u);
    // Five opens, but only A, C and E got a cursor, so three property reads and three restructures
    // follow. With C's failed restructure there are again three failures.
    EXPECT_EQ(CallsNamed("DbiGetCursorProps").size(), 3u);
    EXPECT_EQ(CallsNamed("DbiDoRestructure").size(), 3u);
    for (const std::string &call : fake_engine::Calls())
        EXPECT_EQ(call.find("0xDEAD"), std::string::npos) << call;
    EXPECT_EQ(fake_engine::InvalidHandleCalls(), 0u);
}

TEST(PackCommand, NameTooLongForTheDescriptorIsRefusedBeforeTheOpen)
{
    // With ".db" the first name has 260 characters and the second 261, one on each side of the
    // limit.
    std::string fits(257, 'F'), tooLong(258, 'L');
    Report report = RunCommand(OneAlias({{fits}, {tooLong}}), IDC_PACK);
    std::vector<std::string> restructures = CallsNamed("DbiDoRestructure");
    ASSERT_EQ(restructures.size(), 1u);
    EXPECT_NE(restructures[0].find("\"" + fits + ".db\""), std::string::npos);
    // Only the fitting name is opened. The other is turned down by its length alone, before the
    // engine hears of it, and is still reported as a failure.
    EXPECT_EQ(CallsNamed("DbiOpenTable").size(), 1u);
    EXPECT_EQ(report.after.status, std::string(expected::kPackDone) + expected::kFailures + "1");
    ExpectWarning(report, std::string(expected::kPackFailedHeading) + "\n" + tooLong + ".db: " +
                              expected::kPathTooLong);
}

/* ---- The folder picker ------------------------------------------------------ */

TEST(FolderPicker, CancelLeavesTheFolderFieldAsItWas)
{
    fake_engine::Load(OneAlias({}));
    std::vector<SeenWindow> seen;
    // The trailing space and the missing folder are deliberate test data: after a cancel the text
    // must come back exactly, neither trimmed nor checked.
    std::string before = "D:\\hand typed\\folder ", after;
    RunDialog(
        [&](HWND dialog) {
            SetFolder(dialog, before);
            SendMessageA(dialog, WM_COMMAND, IDC_BROWSE, 0);
            after = WindowText(GetDlgItem(dialog, IDC_FOLDER));
        },
        &seen);
    EXPECT_EQ(after, before);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].isBrowser);
    // Searched among all static texts, because the longest one, kept in text, need not be the
    // title.
    EXPECT_NE(std::find(seen[0].statics.begin(), seen[0].statics.end(),
                        std::string(expected::kBrowseTitle)),
              seen[0].statics.end())
        << "the browser shows the title above its tree";
    EXPECT_EQ(seen[0].owner, nullptr) << "the browser has no owner";
    // A window without an owner disables no other window, which is why the two checks belong
    // together.
    EXPECT_TRUE(seen[0].ownerEnabled) << "the main dialog stays enabled";
}

TEST(FolderPicker, ConfirmedFolderReplacesTheWholeField)
{
    fake_engine::Load(OneAlias({}));
    std::vector<SeenWindow> seen;
    std::string before = "D:\\typed", after;
    // The setting is global and lasts beyond a run, so it is put back directly after this one,
    // ahead of the assertions that could leave the test early.
    SetBrowserAnswer(IDOK);
    RunDialog(
        [&](HWND dialog) {
            SetFolder(dialog, before);
            SendMessageA(dialog, WM_COMMAND, IDC_BROWSE, 0);
            after = WindowText(GetDlgItem(dialog, IDC_FOLDER));
        },
        &seen);
    SetBrowserAnswer(IDCANCEL);
    ASSERT_EQ(seen.size(), 1u);
    /* The browser starts at the desktop, whose folder it gives back. */
    char desktop[MAX_PATH] = {};
    // FALSE asks for the path without creating the folder.
    ASSERT_TRUE(SHGetSpecialFolderPathA(nullptr, desktop, CSIDL_DESKTOPDIRECTORY, FALSE));
    EXPECT_EQ(after, desktop);
    EXPECT_TRUE(IsDirectory(after)) << after;
    EXPECT_NE(after.back(), '\\') << "no separator added: " << after;
}

/* The browse record itself: no owner, the desktop as the root, only
 * file-system folders, no callback. */
TEST(FolderPicker, BrowseRecordIsTheDesktopsFileSystemFoldersWithoutAnOwner)
{
    char buffer[MAX_PATH];
    BROWSEINFOA browse = FolderBrowseInfo(expected::kBrowseTitle, buffer);
    EXPECT_EQ(browse.hwndOwner, nullptr);
    EXPECT_EQ(browse.pidlRoot, nullptr);
    // The very buffer passed in must be handed on, not a copy, since the shell writes the display
    // name into it.
    EXPECT_EQ(browse.pszDisplayName, buffer);
    EXPECT_EQ(browse.lpszTitle, expected::kBrowseTitle);
    // The value 1 is BIF_RETURNONLYFSDIRS: only folders of the file system can be confirmed.
    EXPECT_EQ(browse.ulFlags, 1u);
    EXPECT_EQ(browse.lpfn, nullptr);
    EXPECT_EQ(browse.lParam, 0);
    EXPECT_EQ(browse.iImage, 0);
}

/* ---- The resources as built ------------------------------------------------- */

const BYTE *Resource(LPCSTR type, LPCSTR name, DWORD *size)
{
    // The language comes to 1049: the sublanguage 1 shifted left by 10 bits is 1024, plus 25 for
    // Russian.
    HRSRC found = FindResourceExA(nullptr, type, name, MAKELANGID(LANG_RUSSIAN, SUBLANG_DEFAULT));
    if (!found)
        return nullptr;
    *size = SizeofResource(nullptr, found);
    // Points into the loaded module, so the caller frees nothing. When the resource is not found
    // the result is null and size keeps its old value.
    return static_cast<const BYTE *>(LockResource(LoadResource(nullptr, found)));
}

std::wstring Wide(const char *text1251)
{
    // Room for 255 characters and the terminator; the expected texts must stay within that.
    wchar_t buffer[256] = {};
    MultiByteToWideChar(1251, 0, text1251, -1, buffer, 256);
    return buffer;
}

/* A reader of the classic template, as the dialog manager reads it. */
struct TemplateReader {
    const BYTE *p;
    const BYTE *end;
    // Once false it stays false, so a single check at the end covers all the reads.
    bool ok = true;
    WORD Word()
    {
        // Past the end the reader stands still and gives 0, which also serves as the terminator
        // that stops String.
        if (p + 2 > end) { ok = false; return 0; }
        WORD w = static_cast<WORD>(p[0] | p[1] << 8);
        p += 2;
        return w;
    }
    // The low word comes first: 0x00c0 and then 0x80ca give 0x80ca00c0. Its own statement fixes
    // the order of the two reads.
    DWORD Dword() { DWORD low = Word(); return low | static_cast<DWORD>(Word()) << 16; }
    std::wstring String()   /* an ordinal comes back as L"#n" */
    {
        // A first word of 0xFFFF announces an ordinal: 0xFFFF, 0x0080 becomes L"#128". A first
        // word of 0 is an empty string and takes just that one word.
        WORD first = Word();
        if (first == 0xFFFF)
            return L"#" + std::to_wstring(Word());
        std::wstring text;
        for (WORD c = first; ok && c; c = Word())
            text.push_back(static_cast<wchar_t>(c));
        return text;
    }
    // Rounds the address itself up to a multiple of 4. This matches the offset within the template
    // as long as the template starts on such a boundary.
    void Align() { while ((reinterpret_cast<uintptr_t>(p) & 3) && p < end) ++p; }
};

TEST(Resources, MainTemplateHasTheExactNumbersAndTexts)
{
    DWORD size = 0;
    const BYTE *data = Resource(RT_DIALOG, "MAIN", &size);
    ASSERT_NE(data, nullptr) << "no dialog MAIN in language 1049";
    TemplateReader r{data, data + size};
    EXPECT_EQ(r.Dword(), 0x80ca00c0u);          /* style */
    EXPECT_EQ(r.Dword(), 0u);                   /* extended style */
    // The loop below reads ten items, so another number would make it misread everything after the
    // last one.
    ASSERT_EQ(r.Word(), 10u);                   /* controls */
    // Position and then size, in dialog units, not pixels.
    EXPECT_EQ(r.Word(), 50u);
    EXPECT_EQ(r.Word(), 50u);
    EXPECT_EQ(r.Word(), 186u);
    EXPECT_EQ(r.Word(), 108u);
    EXPECT_EQ(r.String(), L"");                 /* no menu */
    EXPECT_EQ(r.String(), L"");                 /* the standard class */
    EXPECT_EQ(r.String(), Wide(expected::kCaption));
    // Point size and typeface follow the caption only because the style contains the bit 0x40,
    // DS_SETFONT; without it the items would start here.
    EXPECT_EQ(r.Word(), 8u);
    EXPECT_EQ(r.String(), L"MS Sans Serif");
    struct Item {
        DWORD style;
        short x, y, cx, cy;
        WORD id;
        std::wstring className, text, classAlias;
    };
    const Item items[] = {
        {0x50010001, 7, 86, 50, 14, 1, L"#128", Wide(expected::kCopy), L"BUTTON"},
        {0x50010000, 129, 86, 50, 14, 2, L"#128", Wide(expected::kExit), L"BUTTON"},
        {0x50020000, 5, 8, 54, 8, 0xFFFF, L"#130", Wide(expected::kAliasLabel), L"STATIC"},
        {0x50210103, 65, 6, 115, 91, 1000, L"#133", L"", L"COMBOBOX"},
        {0x50800001, 5, 62, 175, 14, 1004, L"msctls_progress32", L"Progress1", L"msctls_progress32"},
        {0x50020000, 5, 30, 52, 8, 0xFFFF, L"#130", Wide(expected::kFolderLabel), L"STATIC"},
        {0x50810080, 65, 27, 101, 14, 1001, L"#129", L"", L"EDIT"},
        {0x50010000, 167, 27, 13, 15, 1002, L"#128", L"<<", L"BUTTON"},
        {0x50020000, 5, 51, 174, 8, 1003, L"#130", Wide(expected::kStatusTemplate), L"STATIC"},
        {0x50010000, 67, 86, 50, 14, 1005, L"#128", Wide(expected::kPack), L"BUTTON"},
    };
    for (const Item &item : items) {
        // Each item begins on a 4-byte boundary, while the texts before it can end on any even
        // address. Without this step the style would be read from the padding.
        r.Align();
        EXPECT_EQ(r.Dword(), item.style) << item.id;
        EXPECT_EQ(r.Dword(), 0u) << item.id;
        // Coordinates are signed in the template, hence the cast from WORD.
        EXPECT_EQ(static_cast<short>(r.Word()), item.x) << item.id;
        EXPECT_EQ(static_cast<short>(r.Word()), item.y) << item.id;
        EXPECT_EQ(static_cast<short>(r.Word()), item.cx) << item.id;
        EXPECT_EQ(static_cast<short>(r.Word()), item.cy) << item.id;
        EXPECT_EQ(r.Word(), item.id);
        /* A predefined class may be stored by ordinal or by its name. */
        std::wstring className = r.String();
        EXPECT_TRUE(_wcsicmp(className.c_str(), item.className.c_str()) == 0 ||
                    _wcsicmp(className.c_str(), item.classAlias.c_str()) == 0)
            << item.id;
        EXPECT_EQ(r.String(), item.text) << item.id;
        // This word gives the length of the creation data. Any value but 0 would mean further
        // bytes to skip before the next item.
        EXPECT_EQ(r.Word(), 0u) << "no creation data, control " << item.id;
    }
    EXPECT_TRUE(r.ok);
}

TEST(Resources, IconHasA32And16PixelImageOf16Colours)
{
    DWORD size = 0;
    const BYTE *group = Resource(RT_GROUP_ICON, "MAINICON", &size);
    ASSERT_NE(group, nullptr) << "no icon MAINICON in language 1049";
    // A header of 6 bytes and two entries of 14 bytes each make 34, the least that the reads below
    // need.
    ASSERT_GE(size, 6u + 2 * 14u);
    // The number of images is in bytes 4 and 5, low byte first.
    ASSERT_EQ(group[4] | group[5] << 8, 2);
    std::vector<std::pair<int, int>> images;
    for (int i = 0; i < 2; ++i) {
        // The entries begin at bytes 6 and 20. In each, byte 0 is the width, byte 2 the number of
        // colours, and bytes 6 and 7 the bits per pixel.
        const BYTE *entry = group + 6 + 14 * i;
        int bits = entry[6] | entry[7] << 8;
        // Sixteen colours can be recorded as a count of 16 or by 4 bits per pixel alone, so both
        // forms are brought to 16 before the comparison.
        images.push_back({entry[0], entry[2] == 16 || bits == 4 ? 16 : entry[2]});
        EXPECT_EQ(bits, 4);
    }
    // The order of the images in the group does not matter.
    std::sort(images.begin(), images.end());
    EXPECT_EQ(images, (std::vector<std::pair<int, int>>{{16, 16}, {32, 16}}));
    EXPECT_NE(LoadIconA(GetModuleHandleA(nullptr), "MAINICON"), nullptr);
}

} // namespace
