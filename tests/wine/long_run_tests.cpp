/*
 * long_run_tests.cpp - the real programs over real tables, under Wine:
 *  - pdxkeep.exe stays alive while it copies and packs two large tables:
 *    a second thread (standing for another program) sends the dialog a
 *    message every 200 ms and each must be answered within a second; the
 *    controls are disabled during each run and enabled after it, and a
 *    close request during a run ends the program after the run;
 *  - pdxtool.exe backup, pack --alias and its output on a console and in
 *    a redirected file.
 * The size of the large tables is PDXKEEP_LONG_RUN_MB (MiB each, default
 * 500: a copy of about three seconds and a pack of about five under Wine on
 * a desktop machine; the close test takes a quarter of it); the timings are
 * printed.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/resources/resource.h"
#include "tests/wine/dialog_probe.h"
#include "tests/wine/expected_texts.h"

namespace {

std::string ProgramFromEnv(const char *name)
{
    const char *path = std::getenv(name);
    return path ? WindowsPath(path) : std::string();
}

std::vector<std::string> FilesIn(const std::string &dir)
{
    std::vector<std::string> names;
    WIN32_FIND_DATAA entry;
    HANDLE find = FindFirstFileA((dir + "\\*").c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE)
        return names;
    do
        if (!(entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            names.push_back(entry.cFileName);
    while (FindNextFileA(find, &entry));
    FindClose(find);
    return names;
}

/* Whether two files hold the same bytes, read in pieces (they may be
 * large). */
bool SameBytes(const std::string &a, const std::string &b)
{
    HANDLE fa = CreateFileA(a.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    HANDLE fb = CreateFileA(b.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    bool same = fa != INVALID_HANDLE_VALUE && fb != INVALID_HANDLE_VALUE;
    std::vector<char> ba(1 << 20), bb(1 << 20);
    while (same) {
        DWORD ga = 0, gb = 0;
        same = ReadFile(fa, ba.data(), DWORD(ba.size()), &ga, nullptr) &&
               ReadFile(fb, bb.data(), DWORD(bb.size()), &gb, nullptr) && ga == gb &&
               std::equal(ba.begin(), ba.begin() + ga, bb.begin());
        if (ga == 0)
            break;
    }
    if (fa != INVALID_HANDLE_VALUE)
        CloseHandle(fa);
    if (fb != INVALID_HANDLE_VALUE)
        CloseHandle(fb);
    return same;
}

void WriteText(const std::string &path, const std::string &text)
{
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(file);
}

std::string ReadText(const std::string &path)
{
    std::string text;
    for (const std::string &line : ReadLines(path))
        text += line + "\n";
    return text;
}

/* Runs a console program to its end (at most timeoutMs), its standard
 * output and error into files; its exit code, or -1. */
long RunProgram(const std::string &program, const std::string &parameters,
                const std::string &outFile, const std::string &errFile, DWORD timeoutMs = 120000)
{
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE out = CreateFileA(outFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                             CREATE_ALWAYS, 0, nullptr);
    HANDLE err = CreateFileA(errFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                             CREATE_ALWAYS, 0, nullptr);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = out;
    startup.hStdError = err;
    std::string line = "\"" + program + "\" " + parameters;
    std::vector<char> commandLine(line.begin(), line.end());
    commandLine.push_back('\0');
    PROCESS_INFORMATION process{};
    long result = -1;
    if (CreateProcessA(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                       nullptr, &startup, &process)) {
        if (WaitForSingleObject(process.hProcess, timeoutMs) == WAIT_OBJECT_0) {
            DWORD code = 0;
            GetExitCodeProcess(process.hProcess, &code);
            result = long(code);
        } else {
            TerminateProcess(process.hProcess, 99);
        }
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    CloseHandle(out);
    CloseHandle(err);
    return result;
}

/* ---- the dialog during long runs --------------------------------------- */

/* Another program's view of the dialog during a run: a message every
 * 200 ms, each timed; and whether the controls were disabled. */
class Prober {
public:
    explicit Prober(HWND dialog) : dialog_(dialog)
    {
        thread_ = std::thread([this] { Run(); });
    }
    ~Prober() { Stop(); }
    void Stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    DWORD slowest() const { return slowest_; }
    int sent() const { return sent_; }
    int unanswered() const { return unanswered_; }
    int sentWhileDisabled() const { return disabled_; }

private:
    void Run()
    {
        while (!stop_) {
            DWORD start = GetTickCount();
            DWORD_PTR result = 0;
            /* WM_GETTEXTLENGTH: answered by the dialog's own window
             * procedure, like any message of another program. */
            LRESULT ok = SendMessageTimeoutA(dialog_, WM_GETTEXTLENGTH, 0, 0, SMTO_NORMAL, 1000,
                                             &result);
            DWORD took = GetTickCount() - start;
            if (!IsWindow(dialog_))
                break;
            sent_++;
            if (!ok)
                unanswered_++;
            if (took > slowest_)
                slowest_ = took;
            if (!IsWindowEnabled(GetDlgItem(dialog_, IDOK)))
                disabled_++;
            DWORD spent = GetTickCount() - start;
            if (spent < 200)
                Sleep(200 - spent);
        }
    }
    HWND dialog_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    DWORD slowest_ = 0;
    int sent_ = 0, unanswered_ = 0, disabled_ = 0;
};

/* Presses a button and waits until the run has begun (the controls
 * disabled) and then ended with the completion text; what it saw. */
struct RunSeen {
    bool disabledDuring = false;
    bool enabledAfter = false;
    DWORD milliseconds = 0;
    std::string status;
};

/* Closes a message box of the dialog's process (the failure report), so
 * that a run that failed still ends. */
BOOL CALLBACK CloseReport(HWND window, LPARAM dialog)
{
    DWORD mine = 0, its = 0;
    GetWindowThreadProcessId(reinterpret_cast<HWND>(dialog), &mine);
    GetWindowThreadProcessId(window, &its);
    char className[16] = {};
    GetClassNameA(window, className, sizeof className);
    if (its == mine && window != reinterpret_cast<HWND>(dialog) && IsWindowVisible(window) &&
        std::string(className) == "#32770")
        PostMessageA(window, WM_COMMAND, IDOK, 0);
    return TRUE;
}

RunSeen PressAndWait(HWND dialog, int button, const std::string &completion)
{
    RunSeen seen;
    DWORD start = GetTickCount();
    PostMessageA(GetDlgItem(dialog, button), BM_CLICK, 0, 0);
    while (GetTickCount() - start < 180000) {
        Sleep(50);
        if (!seen.disabledDuring && RunControlsEnabled(dialog, false))
            seen.disabledDuring = true;
        seen.status = WindowText(GetDlgItem(dialog, IDC_STATUS));
        if (seen.status.compare(0, completion.size(), completion) == 0) {
            EnumWindows(CloseReport, reinterpret_cast<LPARAM>(dialog));
            if (RunControlsEnabled(dialog, true))
                break;
        }
    }
    seen.milliseconds = GetTickCount() - start;
    seen.enabledAfter = RunControlsEnabled(dialog, true);
    return seen;
}

class LongRunTest : public testing::Test {
protected:
    void SetUp() override
    {
        program_ = ProgramFromEnv("PDXKEEP_EXE");
        maker_ = ProgramFromEnv("MAKE_BIG_TABLE_EXE");
        if (program_.empty() || maker_.empty())
            GTEST_SKIP() << "pdxkeep.exe or make_big_table.exe not built";
        const char *mb = std::getenv("PDXKEEP_LONG_RUN_MB");
        megabytes_ = (mb ? std::atoi(mb) : 500) / share_;
        source_ = folder_ / "source";
        CreateDirectoryA(source_.c_str(), nullptr);
        DWORD start = GetTickCount();
        for (const char *name : {"FIRST", "SECOND"})
            ASSERT_EQ(RunProgram(maker_, "\"" + source_ + "\" " + name + " " +
                                             std::to_string(megabytes_),
                                 folder_ / "make.out", folder_ / "make.err"),
                      0)
                << ReadText(folder_ / "make.err");
        std::printf("two tables of %d MiB written in %lu ms\n", megabytes_,
                    (unsigned long)(GetTickCount() - start));
        catalogue_ = folder_ / "aliases.ini";
        WriteText(catalogue_, "[BIG]\r\nTYPE=STANDARD\r\nPATH=" + source_ + "\r\n");
        SetEnvironmentVariableA("PDXKEEP_ALIASES", catalogue_.c_str());
    }
    void TearDown() override { SetEnvironmentVariableA("PDXKEEP_ALIASES", nullptr); }

    TempFolder folder_{"long-run"};
    std::string program_, maker_, source_, catalogue_;
    int megabytes_ = 0;
    int share_ = 1;         /* of PDXKEEP_LONG_RUN_MB */
};

/* A run that lasts long enough to be closed during it. */
class ClosedRunTest : public LongRunTest {
protected:
    void SetUp() override
    {
        share_ = 4;
        LongRunTest::SetUp();
    }
};

TEST_F(LongRunTest, TheDialogAnswersEveryMessageWithinASecondWhileItCopiesAndPacks)
{
    const std::string backup = folder_ / "backup";
    Child child;
    ASSERT_TRUE(StartChild(program_, "BIG \"" + backup + "\"", child));
    for (int button : {IDOK, IDC_PACK}) {
        const char *what = button == IDOK ? "copy" : "pack";
        Prober prober(child.dialog);
        RunSeen seen = PressAndWait(child.dialog, button,
                                    button == IDOK ? expected::kCopyDone : expected::kPackDone);
        prober.Stop();
        std::printf("%s of two tables of %d MiB: %lu ms; %d messages sent, %d of them during the "
                    "run, the slowest answered in %lu ms, %d unanswered\n",
                    what, megabytes_, (unsigned long)seen.milliseconds, prober.sent(),
                    prober.sentWhileDisabled(), (unsigned long)prober.slowest(),
                    prober.unanswered());
        EXPECT_TRUE(seen.disabledDuring) << what;
        EXPECT_TRUE(seen.enabledAfter) << what;
        EXPECT_EQ(seen.status, button == IDOK ? expected::kCopyDone : expected::kPackDone) << what;
        EXPECT_EQ(prober.unanswered(), 0) << what;
        EXPECT_LT(prober.slowest(), 1000u) << what;
        /* A run long enough that the messages met it. */
        EXPECT_GE(prober.sentWhileDisabled(), 3) << what;
        if (button == IDOK) {
            for (const std::string &name : FilesIn(source_))
                EXPECT_TRUE(SameBytes(source_ + "\\" + name, backup + "\\" + name)) << name;
        }
    }
    PostMessageA(child.dialog, WM_CLOSE, 0, 0);
    EXPECT_EQ(FinishChild(child), 0);
}

TEST_F(ClosedRunTest, AClosedWindowEndsTheProgramAfterTheRunWithTheBackupWhole)
{
    const std::string backup = folder_ / "backup";
    Child child;
    ASSERT_TRUE(StartChild(program_, "BIG \"" + backup + "\"", child));
    PostMessageA(GetDlgItem(child.dialog, IDOK), BM_CLICK, 0, 0);
    DWORD start = GetTickCount();
    while (!RunControlsEnabled(child.dialog, false) && GetTickCount() - start < 30000)
        Sleep(20);
    ASSERT_TRUE(RunControlsEnabled(child.dialog, false));
    PostMessageA(child.dialog, WM_CLOSE, 0, 0);
    Sleep(300);
    /* Still there: the run goes on. */
    EXPECT_EQ(WaitForSingleObject(child.process.hProcess, 0), DWORD(WAIT_TIMEOUT));
    EXPECT_EQ(FinishChild(child, 180000), 0);
    for (const std::string &name : FilesIn(source_))
        EXPECT_TRUE(SameBytes(source_ + "\\" + name, backup + "\\" + name)) << name;
}

/* ---- pdxtool ------------------------------------------------------------- */

/* "Клиенты" in the ANSI code page (1251) and in UTF-8. */
const char kCyrillicAnsi[] = "\xCA\xEB\xE8\xE5\xED\xF2\xFB";
const char kCyrillicUtf8[] = "\xD0\x9A\xD0\xBB\xD0\xB8\xD0\xB5\xD0\xBD\xD1\x82\xD1\x8B";
const wchar_t kCyrillicWide[] = L"\x041A\x043B\x0438\x0435\x043D\x0442\x044B";

class PdxtoolTest : public testing::Test {
protected:
    void SetUp() override
    {
        tool_ = ProgramFromEnv("PDXTOOL_EXE");
        std::string demo = ProgramFromEnv("PDX_MAKE_DEMO_EXE");
        if (tool_.empty() || demo.empty())
            GTEST_SKIP() << "pdxtool.exe or pdx_make_demo.exe not built";
        data_ = folder_ / "data";
        CreateDirectoryA(data_.c_str(), nullptr);
        ASSERT_EQ(RunProgram(demo, "\"" + data_ + "\"", folder_ / "demo.out", folder_ / "demo.err"), 0);
        /* A table with a Cyrillic name: the demo's CLIENTS under it. */
        for (const char *ext : {".DB", ".PX"})
            ASSERT_TRUE(CopyFileA((data_ + "\\CLIENTS" + ext).c_str(),
                                  (data_ + "\\" + kCyrillicAnsi + ext).c_str(), FALSE));
        catalogue_ = folder_ / "aliases.ini";
        WriteText(catalogue_, "[DEMO]\r\nTYPE=STANDARD\r\nPATH=" + data_ + "\r\n");
        SetEnvironmentVariableA("PDXKEEP_ALIASES", catalogue_.c_str());
    }
    void TearDown() override { SetEnvironmentVariableA("PDXKEEP_ALIASES", nullptr); }

    long Tool(const std::string &parameters)
    {
        long code = RunProgram(tool_, parameters, folder_ / "out.txt", folder_ / "err.txt");
        out_ = ReadText(folder_ / "out.txt");
        err_ = ReadText(folder_ / "err.txt");
        return code;
    }

    TempFolder folder_{"pdxtool"};
    std::string tool_, data_, catalogue_, out_, err_;
};

TEST_F(PdxtoolTest, BackupCopiesEveryFamilyByteForByteAndWritesUtf8WhenRedirected)
{
    const std::string backup = folder_ / "backup";
    ASSERT_EQ(Tool("backup DEMO \"" + backup + "\""), 0) << out_ << err_;
    std::vector<std::string> files = FilesIn(data_);
    EXPECT_EQ(files.size(), 12u);
    for (const std::string &name : files)
        EXPECT_TRUE(SameBytes(data_ + "\\" + name, backup + "\\" + name)) << name;
    EXPECT_NE(out_.find("copied: " + std::string(kCyrillicUtf8) + ".db\n"), std::string::npos) << out_;
    EXPECT_NE(out_.find("DEMO: 5 of 5 tables copied into "), std::string::npos) << out_;
}

TEST_F(PdxtoolTest, AnUnknownAliasExits2)
{
    EXPECT_EQ(Tool("backup NOPE \"" + (folder_ / "b") + "\""), 2);
    EXPECT_NE(err_.find("no alias NOPE in " + catalogue_), std::string::npos) << err_;
    EXPECT_EQ(GetFileAttributesA((folder_ / "b").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(Tool("pack --alias NOPE"), 2);
    EXPECT_EQ(Tool("backup DEMO"), 2);
}

TEST_F(PdxtoolTest, PackOfTheAliasExits1AndNamesTheTableAnotherProgramHolds)
{
    HANDLE holder = CreateFileA((data_ + "\\GOODS.DB").c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    long code = Tool("pack --alias DEMO");
    CloseHandle(holder);
    EXPECT_EQ(code, 1) << out_;
    EXPECT_NE(out_.find("busy: GOODS.db: open " + data_ + "\\GOODS.DB: in use by another program"),
              std::string::npos) << out_;
    EXPECT_NE(out_.find("packed: ORDERS.db: 6 -> 1 block\n"), std::string::npos) << out_;
    EXPECT_NE(out_.find("DEMO: 5 tables: 4 packed, 1 busy\n"), std::string::npos) << out_;
}

TEST_F(PdxtoolTest, CyrillicNamesReadRightOnAConsoleOfAnotherCodePage)
{
    /* A console of our own, set to the DOS code page 866, as a Russian
     * Windows console starts; pdxtool writes into it and what it shows is
     * read back as characters. */
    FreeConsole();
    if (!AllocConsole())
        GTEST_SKIP() << "no console can be made here";
    SetConsoleOutputCP(866);
    HANDLE screen = CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                nullptr);
    ASSERT_NE(screen, INVALID_HANDLE_VALUE);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    std::string line = "\"" + tool_ + "\" backup DEMO \"" + (folder_ / "backup") + "\"";
    std::vector<char> commandLine(line.begin(), line.end());
    commandLine.push_back('\0');
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(CreateProcessA(tool_.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0,
                               nullptr, nullptr, &startup, &process));
    ASSERT_EQ(WaitForSingleObject(process.hProcess, 60000), DWORD(WAIT_OBJECT_0));
    DWORD code = 99;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    CONSOLE_SCREEN_BUFFER_INFO info{};
    GetConsoleScreenBufferInfo(screen, &info);
    std::wstring shown;
    for (SHORT y = 0; y <= info.dwCursorPosition.Y; y++) {
        std::wstring row(size_t(info.dwSize.X), L' ');
        DWORD got = 0;
        ReadConsoleOutputCharacterW(screen, row.data(), DWORD(row.size()), COORD{0, y}, &got);
        row.resize(got);
        while (!row.empty() && row.back() == L' ')
            row.pop_back();
        shown += row + L"\n";
    }
    CloseHandle(screen);
    FreeConsole();
    EXPECT_EQ(code, 0u);
    EXPECT_NE(shown.find(L"copied: " + std::wstring(kCyrillicWide) + L".db\n"), std::wstring::npos);
}

} // namespace
