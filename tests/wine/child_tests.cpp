/*
 * child_tests.cpp - the program as a process: pdxkeep_recording.exe (the
 * real entry, template and dialog over the recording engine) and, when it
 * is built, pdxkeep.exe with the real engine.  The dialog of the child is
 * read and driven from here across the process boundary; every wait is
 * bounded and a child that does not end is killed.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/resources/resource.h"
#include "paradox/format.h"
#include "tests/wine/dialog_probe.h"
#include "tests/wine/expected_texts.h"
#include "tests/support/shared_data.h"

namespace {

// The name is appended without a separator, so OwnFolder() has to end in a backslash, the same
// form that FolderOf returns.
std::string RecordingProgram() { return OwnFolder() + "pdxkeep_recording.exe"; }

// Yields "" when PDXKEEP_EXE is not set; RealProgramTest::SetUp turns that into a skip instead of
// a failure.
std::string RealProgram()
{
    const char *path = std::getenv("PDXKEEP_EXE");
    return path ? WindowsPath(path) : std::string();
}

std::string FolderOf(const std::string &program)
{
    // The backslash is kept: in "C:\t\pdxkeep.exe" the last one is at 4, so the first 5
    // characters, "C:\t\", are returned. Without any backslash npos + 1 wraps to 0 and the result
    // is "".
    return program.substr(0, program.find_last_of('\\') + 1);
}

/* Sets an environment variable for the children started in its scope. */
class ScopedEnv {
public:
    // Must be alive when StartChild runs, because a process gets its environment at creation.
    // Changing the variable afterwards does not reach a child that is already running.
    ScopedEnv(const char *name, const std::string &value) : name_(name)
    {
        SetEnvironmentVariableA(name, value.c_str());
    }
    // Removes the variable; a value it had before the scope is not put back.
    ~ScopedEnv() { SetEnvironmentVariableA(name_, nullptr); }

private:
    // Only the pointer is kept, so the name must outlive the object. The callers pass string
    // literals.
    const char *name_;
};

// Makes up a path and creates nothing there: the caller decides whether it becomes a file, a
// folder, or stays missing. The process id separates parallel runs and the counter separates calls
// within one run, as in "pdxkeep-calls-1234-1".
std::string TempFile(const std::string &stem)
{
    char base[MAX_PATH] = {};
    GetTempPathA(sizeof base, base);
    static int counter = 0;
    std::string path = std::string(base) + "pdxkeep-" + stem + "-" +
                       std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++counter);
    // A process id can come round again, so a file left by an earlier run may bear this name. A
    // stale log would add its calls to the ones counted here.
    DeleteFileA(path.c_str());
    return path;
}

/* ---- Ways out ------------------------------------------------------------- */

struct WayOut {
    const char *name;
    // True means only that the request was delivered to the child's queue. Whether the program
    // really ends is for FinishChild to tell.
    std::function<bool(const Child &)> act;
};

// GetFocus knows only the calling thread's own windows, so the focus of the child is asked for by
// its thread id. If the query fails or nothing has the focus, the zeroed structure leaves
// hwndFocus null and the dialog itself is used.
HWND FocusOf(const Child &child)
{
    GUITHREADINFO info{};
    // GetGUIThreadInfo fails unless the size is filled in first.
    info.cbSize = sizeof info;
    GetGUIThreadInfo(child.process.dwThreadId, &info);
    return info.hwndFocus ? info.hwndFocus : child.dialog;
}

/* The point of the dialog's close box on the screen, found by asking the
 * window itself what lies where along its caption. */
bool FindCloseBox(HWND dialog, POINT *point)
{
    RECT rect;
    GetWindowRect(dialog, &rect);
    // Scans from the top right corner in steps of 2 pixels, at most 19 rows of 39 points, which
    // makes 741 hit tests. Each is a sent message that waits for the child's answer, so a busy
    // child makes this slow.
    for (LONG y = rect.top + 2; y < rect.top + 40 && y < rect.bottom; y += 2)
        for (LONG x = rect.right - 2; x > rect.right - 80 && x > rect.left; x -= 2)
            if (SendMessageA(dialog, WM_NCHITTEST, 0, MAKELPARAM(x, y)) == HTCLOSE) {
                // The first hit lies on the rim of the box, where the scan entered it from above
                // and from the right. Three pixels further left and down is well inside.
                point->x = x - 3;
                point->y = y + 3;
                // With a very small box the shifted point may already be outside again; then the
                // first hit is used as it was found.
                if (SendMessageA(dialog, WM_NCHITTEST, 0, MAKELPARAM(point->x, point->y)) != HTCLOSE)
                    *point = POINT{x, y};
                return true;
            }
    return false;
}

/* A press on the close box as the window receives it: the press at that
 * point, which the default window procedure answers by tracking the
 * button until the release, and the release.  (Synthetic hardware input
 * does not reach the window under Xvfb without a window manager.) */
bool ClickCloseBox(HWND dialog, POINT point)
{
    // Both are posted, press first. A sent press would not return while the button is being
    // tracked, and the release that ends the tracking would never be queued.
    return PostMessageA(dialog, WM_NCLBUTTONDOWN, HTCLOSE, MAKELPARAM(point.x, point.y)) &&
           PostMessageA(dialog, WM_LBUTTONUP, 0, 0);
}

// Shared by the tests of the idle recording program, of the real program and of a close during a
// run. The last of these recognises the "close box" entry by its name, so the name must be changed
// in both places.
const WayOut kWaysOut[] = {
    {"exit button",
     [](const Child &c) {
         // Posted, so the test does not wait inside the click while the child is closing its
         // dialog.
         return PostMessageA(GetDlgItem(c.dialog, IDCANCEL), BM_CLICK, 0, 0) != 0;
     }},
    {"Escape key",
     [](const Child &c) {
         HWND focus = FocusOf(c);
         // The last argument is built as the keyboard would report it: repeat count 1 and scan
         // code 1 for Escape. The release also sets bits 30 and 31, for a key that was down and is
         // now going up.
         return PostMessageA(focus, WM_KEYDOWN, VK_ESCAPE, 0x00010001) &&
                PostMessageA(focus, WM_KEYUP, VK_ESCAPE, 0xC0010001);
     }},
    {"WM_CLOSE", [](const Child &c) { return PostMessageA(c.dialog, WM_CLOSE, 0, 0) != 0; }},
    {"system menu Close",
     [](const Child &c) { return PostMessageA(c.dialog, WM_SYSCOMMAND, SC_CLOSE, 0) != 0; }},
    {"Alt+F4",
     [](const Child &c) {
         /* Bit 29: the Alt key is down, as the keyboard reports it. */
         return PostMessageA(FocusOf(c), WM_SYSKEYDOWN, VK_F4, 0x203E0001) != 0;
     }},
    {"close box",
     [](const Child &c) {
         POINT point;
         return FindCloseBox(c.dialog, &point) && ClickCloseBox(c.dialog, point);
     }},
};

// Runs one child for each way out, each with a log of its own, so that the calls counted belong to
// that way alone.
TEST(ProgramExit, EveryWayOutEndsWithCodeZeroAfterTheSessionClosedOnce)
{
    for (const WayOut &way : kWaysOut) {
        std::string log = TempFile("calls");
        ScopedEnv logEnv("PDXKEEP_FAKE_LOG", log);
        ScopedEnv aliases("PDXKEEP_FAKE_ALIASES", "DATA=STANDARD");
        Child child;
        ASSERT_TRUE(StartChild(RecordingProgram(), "", child)) << way.name;
        EXPECT_TRUE(way.act(child)) << way.name;
        EXPECT_EQ(FinishChild(child), 0) << way.name;
        // The log is read only after the child has ended; before that the closing calls could
        // still be missing.
        std::vector<std::string> calls = ReadLines(log);
        DeleteFileA(log.c_str());
        ASSERT_FALSE(calls.empty()) << way.name;
        EXPECT_EQ(calls.front(), "DbiInitFn(500, null) = 0x0000") << way.name;
        size_t exits = 0;
        // rfind with position 0 can match only at the very start, so this is a test for a prefix.
        // The comparison counts as 0 or 1 in the sum.
        for (const std::string &call : calls)
            exits += call.rfind("DbiExit(", 0) == 0;
        EXPECT_EQ(exits, 1u) << way.name;
        /* Last, and with no window of the program left. */
        EXPECT_EQ(calls.back(), "DbiExit() windows=0 = 0x0000") << way.name;
    }
}

// The initialisation answers 0x3001 here instead of 0x0000. The dialog must still open, with no
// entries and so no selection, and DbiExit must still be called exactly once.
TEST(ProgramExit, WithoutAnEngineTheDialogOpensEmptyAndTheSessionIsStillClosedOnce)
{
    std::string log = TempFile("calls");
    ScopedEnv logEnv("PDXKEEP_FAKE_LOG", log);
    ScopedEnv aliases("PDXKEEP_FAKE_ALIASES", "DATA=STANDARD");
    ScopedEnv noEngine("PDXKEEP_FAKE_NO_ENGINE", "1");
    Child child;
    ASSERT_TRUE(StartChild(RecordingProgram(), "", child));
    // The state has to be read before WM_CLOSE is posted, since the dialog's controls are gone
    // afterwards.
    DialogState state = ReadDialogState(child.dialog);
    PostMessageA(child.dialog, WM_CLOSE, 0, 0);
    EXPECT_EQ(FinishChild(child), 0);
    EXPECT_TRUE(state.aliases.empty());
    EXPECT_EQ(state.selected, CB_ERR);
    std::vector<std::string> calls = ReadLines(log);
    DeleteFileA(log.c_str());
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), "DbiInitFn(500, null) = 0x3001");
    size_t exits = 0;
    for (const std::string &call : calls)
        exits += call.rfind("DbiExit(", 0) == 0;
    EXPECT_EQ(exits, 1u);
    // Only the beginning is compared: no window may be left, but the result code after it is not
    // laid down for a missing engine.
    EXPECT_EQ(calls.back().rfind("DbiExit() windows=0", 0), 0u) << calls.back();
}

TEST(ProgramExit, EnterStartsTheCopyThroughTheDefaultButton)
{
    std::string log = TempFile("calls");
    std::string folder = TempFile("enter");
    CreateDirectoryA(folder.c_str(), nullptr);
    ScopedEnv logEnv("PDXKEEP_FAKE_LOG", log);
    ScopedEnv aliases("PDXKEEP_FAKE_ALIASES", "DATA=STANDARD");
    Child child;
    // The quotes keep a temporary path with blanks together as one parameter; preselection needs
    // exactly two.
    ASSERT_TRUE(StartChild(RecordingProgram(), "DATA \"" + folder + "\"", child));
    HWND focus = FocusOf(child);
    // The key goes to the focused control and not to a button, so the dialog's own keyboard
    // handling has to find the default button. Scan code 0x1C is Enter.
    PostMessageA(focus, WM_KEYDOWN, VK_RETURN, 0x001C0001);
    PostMessageA(focus, WM_KEYUP, VK_RETURN, 0xC01C0001);
    /* Wait (bounded) for the completion of the copy, then leave. */
    bool copied = false;
    // Up to 100 rounds of 50 ms, about 5 seconds. The log is reread each time, and the
    // DbiCloseDatabase line is the sign that the copy is through; closing earlier would test a
    // close during a run instead.
    for (int i = 0; i < 100 && !copied; ++i) {
        Sleep(50);
        for (const std::string &call : ReadLines(log))
            copied = copied || call.rfind("DbiCloseDatabase(", 0) == 0;
    }
    PostMessageA(child.dialog, WM_CLOSE, 0, 0);
    EXPECT_EQ(FinishChild(child), 0);
    EXPECT_TRUE(copied);
    size_t copies = 0;
    for (const std::string &call : ReadLines(log))
        copies += call.rfind("DbiCopyTable(", 0) == 0;
    // The single alias DATA leads to two DbiCopyTable calls with the recording engine. The
    // long-run tests rely on the same number.
    EXPECT_EQ(copies, 2u);
    DeleteFileA(log.c_str());
    RemoveDirectoryA(folder.c_str());
}

/* ---- Preselection from the command line ------------------------------------ */

struct Preselection {
    // Entries are separated by semicolons. The list need not keep this order: for SALES;ARCHIVE
    // the entry expected without a match is ARCHIVE, the first in the list though the second here.
    const char *aliases;      /* the catalogue, in its order */
    const char *parameters;   /* after the program's name */
    const char *selected;     /* the entry selected afterwards */
    const char *folder;       /* null: the default folder */
};

TEST(CommandLine, PreselectsTheAliasAndTheFolder)
{
    const Preselection cases[] = {
        /* The search starts at entry 1 and matches beginnings. */
        {"DATA=STANDARD;DATA2=STANDARD", "DATA C:\\Backup", "DATA2", "C:\\Backup"},
        /* One entry: the search still reaches entry 0. */
        {"DATA=STANDARD", "DATA C:\\Backup", "DATA", "C:\\Backup"},
        /* Other letter case; only the beginning of the name. */
        {"STOCK=STANDARD;SALES=STANDARD;ARCHIVE=STANDARD", "stock D:\\b", "STOCK", "D:\\b"},
        {"STOCK=STANDARD;SALES=STANDARD;ARCHIVE=STANDARD", "Sa D:\\b", "SALES", "D:\\b"},
        {"STOCK=STANDARD;SALES=STANDARD;ARCHIVE=STANDARD", "a D:\\b", "ARCHIVE", "D:\\b"},
        /* No match: the folder still changes, the first entry stays. */
        {"SALES=STANDARD;ARCHIVE=STANDARD", "NOPE D:\\b", "ARCHIVE", "D:\\b"},
        /* Not exactly two parameters: nothing. */
        {"SALES=STANDARD;ARCHIVE=STANDARD", "SALES", "ARCHIVE", nullptr},
        {"SALES=STANDARD;ARCHIVE=STANDARD", "SALES D:\\b extra", "ARCHIVE", nullptr},
        {"SALES=STANDARD;ARCHIVE=STANDARD", "", "ARCHIVE", nullptr},
        /* A quoted parameter with blanks is one; "" is none. */
        {"SALES=STANDARD;ARCHIVE=STANDARD", "\"\" SALES \"D:\\My Backup\\\"", "SALES",
         "D:\\My Backup\\"},
        /* The folder is taken unchecked. */
        {"SALES=STANDARD", "SALES Q:\\no\\such\\place", "SALES", "Q:\\no\\such\\place"},
    };
    const std::string program = RecordingProgram();
    for (const Preselection &c : cases) {
        // Set anew in each round before the child starts and removed at the end of the round, so
        // no case sees the catalogue of another.
        ScopedEnv aliases("PDXKEEP_FAKE_ALIASES", c.aliases);
        Child child;
        ASSERT_TRUE(StartChild(program, c.parameters, child)) << c.parameters;
        DialogState state = ReadDialogState(child.dialog);
        // The child is closed and waited for before the checks, because a failing ASSERT leaves
        // the test at once.
        PostMessageA(child.dialog, WM_CLOSE, 0, 0);
        EXPECT_EQ(FinishChild(child), 0);
        // Without a selection the index is CB_ERR, which is negative. These two asserts must come
        // before it is used as a subscript.
        ASSERT_GE(state.selected, 0) << c.parameters;
        ASSERT_LT(static_cast<size_t>(state.selected), state.aliases.size());
        EXPECT_EQ(state.aliases[state.selected], c.selected) << c.parameters;
        EXPECT_EQ(state.aliasText, c.selected) << c.parameters;
        // A null folder stands for the default, "CopyData" beside the program. FolderOf supplies
        // the backslash between them.
        EXPECT_EQ(state.folder, c.folder ? std::string(c.folder) : FolderOf(program) + "CopyData")
            << c.parameters;
    }
}

/* ---- The real program with the real engine ---------------------------------- */

class RealProgramTest : public testing::Test {
protected:
    void SetUp() override
    {
        program_ = RealProgram();
        // The skip returns from this function only. The framework then leaves out the test body,
        // but a derived SetUp goes on and has to ask IsSkipped() itself.
        if (program_.empty())
            GTEST_SKIP() << "pdxkeep.exe is not built (no engine yet)";
    }
    std::string program_;
};

// Replaces an existing file and writes the bytes as given, so the callers spell out their \r\n
// line ends.
void WriteText(const std::string &path, const std::string &text)
{
    // Opened without sharing: no other process can read the file until CloseHandle, so the child
    // that needs it is started after this returns.
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(file);
}

TEST_F(RealProgramTest, ListsTheStandardAliasesOfTheCatalogueAndEndsCleanly)
{
    std::string folder = TempFile("catalogue");
    CreateDirectoryA(folder.c_str(), nullptr);
    std::string catalogue = folder + "\\aliases.ini";
    // Four sections, of which two are to be listed. ODBC1 drops out by its type and LOWER because
    // the value "standard" is in small letters, while the small key names under [alpha] are
    // accepted.
    WriteText(catalogue, "; the test's catalogue\r\n"
                         "[ZETA]\r\nTYPE=STANDARD\r\nPATH=" + folder + "\r\n"
                         "[ODBC1]\r\nTYPE=ODBC\r\nPATH=" + folder + "\r\n"
                         "[alpha]\r\ntype=STANDARD\r\npath=" + folder + "\r\n"
                         "[LOWER]\r\nTYPE=standard\r\nPATH=" + folder + "\r\n");
    ScopedEnv aliases("PDXKEEP_ALIASES", catalogue);
    for (const WayOut &way : kWaysOut) {
        Child child;
        ASSERT_TRUE(StartChild(program_, "", child)) << way.name;
        DialogState state = ReadDialogState(child.dialog);
        // alpha comes before ZETA, although ZETA is first in the file and a plain byte comparison
        // would also put capital Z before small a.
        EXPECT_EQ(state.aliases, (std::vector<std::string>{"alpha", "ZETA"})) << way.name;
        EXPECT_EQ(state.selected, 0);
        EXPECT_EQ(state.folder, FolderOf(program_) + "CopyData");
        EXPECT_EQ(state.status, "");
        EXPECT_TRUE(way.act(child)) << way.name;
        EXPECT_EQ(FinishChild(child), 0) << way.name;
    }
    DeleteFileA(catalogue.c_str());
    RemoveDirectoryA(folder.c_str());
}

TEST_F(RealProgramTest, WithoutACatalogueTheListIsEmptyAndTheProgramStillEnds)
{
    // TempFile only makes up the name, so the variable points to a file that does not exist.
    ScopedEnv aliases("PDXKEEP_ALIASES", TempFile("no-such-catalogue"));
    Child child;
    ASSERT_TRUE(StartChild(program_, "", child));
    DialogState state = ReadDialogState(child.dialog);
    EXPECT_TRUE(state.aliases.empty());
    PostMessageA(child.dialog, WM_CLOSE, 0, 0);
    EXPECT_EQ(FinishChild(child), 0);
}


/* ---- Copy and pack through the real program over real tables ---------------- */

std::string SharedSamples()
{
    // The result is "" both when the variable is not set and when the folder is missing.
    // RealTablesTest::SetUp reads the variable again to tell the two apart in its message.
    const char *shared = std::getenv("PDXKEEP_SHARED_DIR");
    if (!shared)
        return std::string();
    std::string folder = WindowsPath(shared) + "\\testdata\\paradox";
    return GetFileAttributesA(folder.c_str()) == INVALID_FILE_ATTRIBUTES ? std::string() : folder;
}

// Returns the whole content, zero bytes included. A file that cannot be opened gives "<missing>",
// so that a comparison can tell it from an empty file, which gives "".
std::string FileBytes(const std::string &path)
{
    std::string bytes;
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return "<missing>";
    char buffer[65536];
    DWORD got = 0;
    // At the end of the file ReadFile succeeds with 0 bytes, so both the result and the count are
    // needed to stop the loop.
    while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0)
        bytes.append(buffer, got);
    CloseHandle(file);
    return bytes;
}

/* The blocks in a .DB file, from its header. */
int BlocksInFile(const std::string &db)
{
    std::string bytes = FileBytes(db);
    // Both bytes of the number must be there. The text "<missing>" from FileBytes goes through the
    // same length check, and -1 then fails the caller's demand for more than one block.
    if (bytes.size() < paradox::fmt::h_blocks_file + 2)
        return -1;
    return paradox::fmt::le16(reinterpret_cast<const uint8_t *>(bytes.data()) +
                              paradox::fmt::h_blocks_file);
}

/* A message box of the child, if one is open. */
struct BoxSearch {
    // The caller fills in the process id and leaves found null; EnumWindows hands a pointer to
    // this to FindChildBox for each top-level window.
    DWORD processId;
    HWND found;
};

BOOL CALLBACK FindChildBox(HWND window, LPARAM param)
{
    BoxSearch *search = reinterpret_cast<BoxSearch *>(param);
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    char className[16] = {};
    GetClassNameA(window, className, sizeof className);
    // Message boxes and the program's own dialog share the class "#32770". The dialog is told
    // apart by its IDC_PACK button, which a message box lacks.
    if (pid == search->processId && IsWindowVisible(window) &&
        std::string(className) == "#32770" && GetDlgItem(window, IDC_PACK) == nullptr) {
        search->found = window;
        // FALSE ends the enumeration, so the first matching box is the one reported.
        return FALSE;
    }
    return TRUE;
}

/* Presses a command button of the child and waits (bounded) until the
 * status line starts with the completion text.  The child's failure
 * report, if one opens, is read and closed; its text is returned. */
std::string RunChildCommand(const Child &child, int command, const std::string &completion,
                            std::string *status)
{
    PostMessageA(GetDlgItem(child.dialog, command), BM_CLICK, 0, 0);
    std::string report;
    // At most 600 rounds of 50 ms, 30 seconds plus the time of the queries. After that the last
    // status and whatever report was read are returned, and the caller's comparisons fail.
    for (int i = 0; i < 600; ++i) {
        Sleep(50);
        BoxSearch search{child.process.dwProcessId, nullptr};
        EnumWindows(FindChildBox, reinterpret_cast<LPARAM>(&search));
        if (search.found) {
            // The box's children are its button, perhaps an icon, and the message. The longest
            // text is taken as the message, and it is kept across rounds because the box is soon
            // closed.
            for (HWND c = GetWindow(search.found, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
                std::string text = WindowText(c);
                if (text.size() > report.size())
                    report = text;
            }
            // Answers the box as its OK button would. It is posted again in the next round if the
            // box is still open.
            PostMessageA(search.found, WM_COMMAND, IDOK, 0);
        }
        /* The status is set before the report opens; the report, when
         * there is one, comes right after. */
        *status = WindowText(GetDlgItem(child.dialog, IDC_STATUS));
        // A status equal to the completion text means no failures, so no report is awaited. A
        // longer one carries a failure count, such as a final "1", and then the loop goes on until
        // the report has been read.
        if (status->compare(0, completion.size(), completion) == 0 &&
            (status->size() == completion.size() || !report.empty()))
            break;
    }
    return report;
}

class RealTablesTest : public RealProgramTest {
protected:
    void SetUp() override
    {
        RealProgramTest::SetUp();
        // The skip in the base class has returned only from there. Without this check the tables
        // would be set up for a test that is not going to run.
        if (IsSkipped())
            return;
        samples_ = SharedSamples();
        if (samples_.empty()) {
            const char *shared = std::getenv("PDXKEEP_SHARED_DIR");
            PDXKEEP_SKIP_WITHOUT_SHARED_DATA(shared ? shared : "PDXKEEP_SHARED_DIR (not set)");
        }
        base_ = TempFile("real");
        source_ = base_ + "\\source";
        CreateDirectoryA(base_.c_str(), nullptr);
        CreateDirectoryA(source_.c_str(), nullptr);
        const char *files[] = {
            "leonhad_paradoxdriver\\src\\test\\resources\\db\\CONTACTS.DB",
            "leonhad_paradoxdriver\\src\\test\\resources\\areas\\STATES.DB",
            "leonhad_paradoxdriver\\src\\test\\resources\\db\\CUSTOMER.DB",
            "leonhad_paradoxdriver\\src\\test\\resources\\db\\CUSTOMER.MB",
            "leonhad_paradoxdriver\\src\\test\\resources\\db\\CUSTOMER.PX",
            "leonhad_paradoxdriver\\src\\test\\resources\\db\\CUSTOMER.X06",
            "leonhad_paradoxdriver\\src\\test\\resources\\db\\CUSTOMER.Y06",
            /* Two tables with a free block each: a pack makes them shorter. */
            "leonhad_paradoxdriver\\src\\test\\resources\\mtdemo\\FILMS.DB",
            "leonhad_paradoxdriver\\src\\test\\resources\\mtdemo\\FILMS.PX",
            "leonhad_paradoxdriver\\src\\test\\resources\\mtdemo\\FILMS.VAL",
            "Embarcadero_RADStudio10.4Demos\\Data\\biolife.db",
            "Embarcadero_RADStudio10.4Demos\\Data\\biolife.mb",
            "Embarcadero_RADStudio10.4Demos\\Data\\biolife.px",
        };
        for (const char *file : files) {
            std::string from = samples_ + "\\" + file;
            // Only the last part of the path is kept, with its backslash, so files from several
            // folders end up side by side. Their names must therefore differ, as a later copy
            // would overwrite an earlier one.
            std::string to = source_ + from.substr(from.find_last_of('\\'));
            ASSERT_TRUE(CopyFileA(from.c_str(), to.c_str(), FALSE)) << from;
            // CopyFileA takes the attributes along. A read-only sample would otherwise resist both
            // the pack and the deletion in TearDown.
            SetFileAttributesA(to.c_str(), FILE_ATTRIBUTE_NORMAL);
            // The bare names, spelled as in the sample folder; the tests use them to compare each
            // file in two places.
            copied_.push_back(to.substr(to.find_last_of('\\') + 1));
        }
        catalogue_ = base_ + "\\aliases.ini";
        WriteText(catalogue_, "[DEMO]\r\nTYPE=STANDARD\r\nPATH=" + source_ + "\r\n");
    }
    void TearDown() override
    {
        // RemoveDirectoryA removes only empty folders, so the order is files, then these two
        // folders, then the base. Tests that make no backup folder simply find nothing to list
        // there.
        for (const char *folder : {"\\backup", "\\source"}) {
            WIN32_FIND_DATAA entry;
            std::string dir = base_ + folder;
            HANDLE find = FindFirstFileA((dir + "\\*").c_str(), &entry);
            if (find != INVALID_HANDLE_VALUE) {
                do
                    DeleteFileA((dir + "\\" + entry.cFileName).c_str());
                while (FindNextFileA(find, &entry));
                FindClose(find);
            }
            RemoveDirectoryA(dir.c_str());
        }
        DeleteFileA(catalogue_.c_str());
        RemoveDirectoryA(base_.c_str());
    }
    std::string samples_, base_, source_, catalogue_;
    std::vector<std::string> copied_;
};

TEST_F(RealTablesTest, CopyCreatesTheFolderAndCopiesEveryTableWithItsFamily)
{
    ScopedEnv aliases("PDXKEEP_ALIASES", catalogue_);
    // Only the name is made here; creating the folder is part of what the child has to do.
    std::string backup = base_ + "\\backup";
    Child child;
    ASSERT_TRUE(StartChild(program_, "DEMO \"" + backup + "\"", child));
    std::string status;
    std::string report = RunChildCommand(child, IDOK, expected::kCopyDone, &status);
    PostMessageA(child.dialog, WM_CLOSE, 0, 0);
    EXPECT_EQ(FinishChild(child), 0);
    EXPECT_EQ(status, expected::kCopyDone);
    EXPECT_EQ(report, "");
    // Compared byte for byte and after the child has ended, so that everything it wrote is in the
    // files. The list includes the indexes, blob files and the .VAL file, not only the tables.
    for (const std::string &name : copied_)
        EXPECT_EQ(FileBytes(backup + "\\" + name), FileBytes(source_ + "\\" + name)) << name;
}

TEST_F(RealTablesTest, CopyIntoADriveRootGoesThroughTheDoubleBackslash)
{
    /* The root of the prefix's drive C: exists, so no folder is created,
     * and every destination reads C:\\NAME.db. */
    ScopedEnv aliases("PDXKEEP_ALIASES", catalogue_);
    // The copies are deleted from the root at the end, so a file of the same name that was already
    // there would be lost. The test stops before the child starts in that case.
    for (const std::string &name : copied_)
        ASSERT_EQ(GetFileAttributesA(("C:\\" + name).c_str()), INVALID_FILE_ATTRIBUTES)
            << "C:\\" << name << " is in the way";
    Child child;
    ASSERT_TRUE(StartChild(program_, "DEMO C:\\", child));
    std::string status;
    std::string report = RunChildCommand(child, IDOK, expected::kCopyDone, &status);
    PostMessageA(child.dialog, WM_CLOSE, 0, 0);
    EXPECT_EQ(FinishChild(child), 0);
    EXPECT_EQ(status, expected::kCopyDone);
    EXPECT_EQ(report, "");
    for (const std::string &name : copied_) {
        EXPECT_EQ(FileBytes("C:\\" + name), FileBytes(source_ + "\\" + name)) << name;
        DeleteFileA(("C:\\" + name).c_str());
    }
}

TEST_F(RealTablesTest, PackReportsATableThatAnotherProgramHoldsAndPacksTheOthers)
{
    ScopedEnv aliases("PDXKEEP_ALIASES", catalogue_);
    std::string held = source_ + "\\STATES.DB";
    // Has to be read before the file is opened below: with a share mode of 0 even this process
    // could not open it a second time.
    std::string heldBefore = FileBytes(held);
    std::map<std::string, int> blocksBefore;
    for (const char *name : {"FILMS.DB", "biolife.db"}) {
        blocksBefore[name] = BlocksInFile(source_ + "\\" + name);
        // Rules out -1 from an unreadable header and a table with a single block, for which one
        // block less would prove nothing.
        ASSERT_GT(blocksBefore[name], 1) << name;
    }
    /* Another program has the table open, sharing nothing. */
    HANDLE holder = CreateFileA(held.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    Child child;
    ASSERT_TRUE(StartChild(program_, "DEMO C:\\unused", child));
    std::string status;
    std::string report = RunChildCommand(child, IDC_PACK, expected::kPackDone, &status);
    PostMessageA(child.dialog, WM_CLOSE, 0, 0);
    EXPECT_EQ(FinishChild(child), 0);
    // The handle must be closed before the next line, or FileBytes would get "<missing>" for the
    // held table. It stays open until the child has ended, so the table is busy for the whole
    // pack.
    CloseHandle(holder);
    EXPECT_EQ(FileBytes(held), heldBefore);
    EXPECT_EQ(status, std::string(expected::kPackDone) + expected::kFailures + "1");
    // The report writes the table as STATES.db, with a small extension, although the file is
    // STATES.DB.
    EXPECT_EQ(report, std::string(expected::kPackFailedHeading) + "\nSTATES.db: " + expected::kBusy);
    /* The others were packed: each had a free block, which is gone. */
    for (const auto &[name, before] : blocksBefore)
        EXPECT_EQ(BlocksInFile(source_ + "\\" + name), before - 1) << name;
}

TEST_F(RealTablesTest, CopyIntoTheAliasFolderNamesTheReason)
{
    ScopedEnv aliases("PDXKEEP_ALIASES", catalogue_);
    std::vector<std::string> before;
    // Saved in the order of copied_, so that the last loop can pair the contents by index.
    for (const std::string &name : copied_)
        before.push_back(FileBytes(source_ + "\\" + name));
    Child child;
    ASSERT_TRUE(StartChild(program_, "DEMO \"" + source_ + "\"", child));
    std::string status;
    std::string report = RunChildCommand(child, IDOK, expected::kCopyDone, &status);
    PostMessageA(child.dialog, WM_CLOSE, 0, 0);
    EXPECT_EQ(FinishChild(child), 0);
    std::string want = expected::kCopyFailedHeading;
    // One line is expected for each of the five tables among the thirteen files, ordered by name
    // without regard to case. The same five make up the count in the status.
    for (const char *table : {"biolife", "CONTACTS", "CUSTOMER", "FILMS", "STATES"})
        want += std::string("\n") + table + ".db: " + expected::kSameFolder;
    EXPECT_EQ(report, want);
    EXPECT_EQ(status, std::string(expected::kCopyDone) + expected::kFailures + "5");
    for (size_t i = 0; i < copied_.size(); ++i)
        EXPECT_EQ(FileBytes(source_ + "\\" + copied_[i]), before[i]) << copied_[i];
}

/* ---- Long runs: the dialog stays alive ------------------------------------ */

/* Presses "Копировать" of the recording program and waits (bounded) until
 * the run has disabled the controls. */
bool StartCopyRun(const Child &child)
{
    PostMessageA(GetDlgItem(child.dialog, IDOK), BM_CLICK, 0, 0);
    // At most 200 rounds of 10 ms, about 2 seconds. A run shorter than one round could pass
    // unseen, so the callers set PDXKEEP_FAKE_WORK_MS to stretch it.
    for (int i = 0; i < 200; ++i) {
        if (RunControlsEnabled(child.dialog, false))
            return true;
        Sleep(10);
    }
    return false;
}

size_t CallsNamed(const std::vector<std::string> &calls, const std::string &name)
{
    size_t n = 0;
    // The bracket is part of the prefix, so that a call whose name merely begins with the given
    // one is not counted.
    for (const std::string &call : calls)
        n += call.rfind(name + "(", 0) == 0;
    return n;
}

TEST(LongRun, ACommandDuringARunStartsNothingAndTheControlsComeBack)
{
    std::string log = TempFile("calls");
    std::string folder = TempFile("long");
    CreateDirectoryA(folder.c_str(), nullptr);
    ScopedEnv logEnv("PDXKEEP_FAKE_LOG", log);
    ScopedEnv aliases("PDXKEEP_FAKE_ALIASES", "DATA=STANDARD");
    ScopedEnv work("PDXKEEP_FAKE_WORK_MS", "700");
    Child child;
    ASSERT_TRUE(StartChild(RecordingProgram(), "DATA \"" + folder + "\"", child));
    // Taken before the run, because a disabled control cannot keep the focus; the test checks
    // later that it has come back.
    HWND focusBefore = FocusOf(child);
    ASSERT_TRUE(StartCopyRun(child));
    /* Straight to the dialog procedure, past the disabled buttons. */
    for (int command : {IDOK, IDC_PACK, IDC_BROWSE})
        PostMessageA(child.dialog, WM_COMMAND, command, 0);
    DWORD_PTR answer = 0;
    DWORD start = GetTickCount();
    // WM_NULL does nothing, but it is answered only when the child's thread attends to its
    // messages. An answer within a second shows that the run does not block the window.
    EXPECT_TRUE(SendMessageTimeoutA(child.dialog, WM_NULL, 0, 0, SMTO_NORMAL, 1000, &answer));
    EXPECT_LT(GetTickCount() - start, 1000u);
    // Shows that the answer came during the run; after its end the check above would say nothing.
    EXPECT_TRUE(RunControlsEnabled(child.dialog, false));
    for (int i = 0; i < 200 && !RunControlsEnabled(child.dialog, true); ++i)
        Sleep(20);
    EXPECT_TRUE(RunControlsEnabled(child.dialog, true));
    EXPECT_EQ(FocusOf(child), focusBefore);
    EXPECT_EQ(WindowText(GetDlgItem(child.dialog, IDC_STATUS)), expected::kCopyDone);
    PostMessageA(child.dialog, WM_CLOSE, 0, 0);
    EXPECT_EQ(FinishChild(child), 0);
    std::vector<std::string> calls = ReadLines(log);
    // One opened database means that the second copy command started nothing. No opened table and
    // no restructure mean the same for the pack.
    EXPECT_EQ(CallsNamed(calls, "DbiOpenDatabase"), 1u);
    EXPECT_EQ(CallsNamed(calls, "DbiCopyTable"), 2u);
    EXPECT_EQ(CallsNamed(calls, "DbiOpenTable"), 0u);
    EXPECT_EQ(CallsNamed(calls, "DbiDoRestructure"), 0u);
    DeleteFileA(log.c_str());
    RemoveDirectoryA(folder.c_str());
}

TEST(LongRun, EveryCloseRequestDuringARunEndsTheProgramAfterItWithTheSessionClosedOnce)
{
    std::string folder = TempFile("long");
    CreateDirectoryA(folder.c_str(), nullptr);
    for (const WayOut &way : kWaysOut) {
        std::string log = TempFile("calls");
        ScopedEnv logEnv("PDXKEEP_FAKE_LOG", log);
        ScopedEnv aliases("PDXKEEP_FAKE_ALIASES", "DATA=STANDARD");
        // The work has to outlast the 150 ms pause below, so that the checks after it still meet a
        // run in progress.
        ScopedEnv work("PDXKEEP_FAKE_WORK_MS", "400");
        Child child;
        ASSERT_TRUE(StartChild(RecordingProgram(), "DATA \"" + folder + "\"", child)) << way.name;
        /* The close box is looked for before the run: hundreds of hit tests,
         * each answered when the run next looks at its messages. */
        POINT closeBox{};
        const bool byCloseBox = std::string(way.name) == "close box";
        ASSERT_TRUE(!byCloseBox || FindCloseBox(child.dialog, &closeBox));
        ASSERT_TRUE(StartCopyRun(child)) << way.name;
        EXPECT_TRUE(byCloseBox ? ClickCloseBox(child.dialog, closeBox) : way.act(child)) << way.name;
        Sleep(150);
        /* Remembered, not carried out: the run goes on in its window. */
        EXPECT_EQ(WaitForSingleObject(child.process.hProcess, 0), DWORD(WAIT_TIMEOUT)) << way.name;
        EXPECT_TRUE(IsWindow(child.dialog) && IsWindowVisible(child.dialog)) << way.name;
        // Fewer than two finished copies confirm that the request arrived in the middle of the
        // run.
        EXPECT_LT(CallsNamed(ReadLines(log), "DbiCopyTable"), 2u) << way.name;
        // No further WM_CLOSE is posted: the request made during the run must by itself end the
        // program once the run is over.
        EXPECT_EQ(FinishChild(child), 0) << way.name;
        std::vector<std::string> calls = ReadLines(log);
        DeleteFileA(log.c_str());
        EXPECT_EQ(CallsNamed(calls, "DbiCopyTable"), 2u) << way.name;
        EXPECT_EQ(CallsNamed(calls, "DbiExit"), 1u) << way.name;
        ASSERT_GE(calls.size(), 2u) << way.name;
        // The run closes its database before the session ends, so this call stands directly before
        // DbiExit. The size check above keeps the subscript from wrapping below zero.
        EXPECT_EQ(calls[calls.size() - 2].rfind("DbiCloseDatabase(", 0), 0u) << way.name;
        EXPECT_EQ(calls.back(), "DbiExit() windows=0 = 0x0000") << way.name;
    }
    RemoveDirectoryA(folder.c_str());
}
} // namespace
