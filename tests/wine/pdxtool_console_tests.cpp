/*
 * pdxtool_console_tests.cpp - pdxtool.exe's text as a Russian Windows user
 * sees it, under Wine: a console of this program's own, set to code page
 * 866 as a Russian console starts, with pdxtool run as a child attached to
 * it; what the console shows is read back from its buffer as characters
 * (ReadConsoleOutputCharacterW).  Then the same command with its output
 * redirected to a file: the file must hold, as UTF-8 without a byte-order
 * mark and with CRLF line ends, exactly the text the console showed, so
 * a Cyrillic name has the same bytes in every command's output.
 *
 * The tables: the demo's, one of them under a Cyrillic name, and a table
 * whose memos and field names hold Cyrillic text (code page 1251), all in
 * a folder with a Cyrillic name, so that every path is Cyrillic too.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "paradox/format.h"
#include "paradox/testing/writer.h"
#include "tests/wine/dialog_probe.h"

namespace {

/* Names in the ANSI code page (1251), as the file system takes them here. */
const char kData[] = "\xC4\xE0\xED\xED\xFB\xE5";             /* Данные */
const char kClients[] = "\xCA\xEB\xE8\xE5\xED\xF2\xFB";       /* Клиенты */
const char kNotes[] = "\xC7\xE0\xEC\xE5\xF2\xEA\xE8";         /* Заметки */
/* ... and what the console must show of them. */
const wchar_t kClientsWide[] = L"\x041A\x043B\x0438\x0435\x043D\x0442\x044B";
const wchar_t kNotesWide[] = L"\x0417\x0430\x043C\x0435\x0442\x043A\x0438";
const wchar_t kDataWide[] = L"\x0414\x0430\x043D\x043D\x044B\x0435";
const wchar_t kHelloWide[] = L"\x041F\x0440\x0438\x0432\x0435\x0442, \x043C\x0438\x0440"; /* Привет, мир */
const wchar_t kTextWide[] = L"\x0422\x0435\x043A\x0441\x0442";   /* Текст */

std::string ProgramFromEnv(const char *name)
{
    const char *path = std::getenv(name);
    return path ? WindowsPath(path) : std::string();
}

std::string Utf8(const std::wstring &w)
{
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(size_t(n > 0 ? n : 0), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

std::string FileBytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

/* Lines without their ends and trailing spaces, as a console's rows show
 * them. */
std::vector<std::string> Rows(const std::string &text)
{
    std::vector<std::string> rows;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.pop_back();
        rows.push_back(line);
    }
    while (!rows.empty() && rows.back().empty())
        rows.pop_back();
    return rows;
}

std::string Joined(const std::vector<std::string> &rows)
{
    std::string s;
    for (const std::string &r : rows)
        s += r + "\n";
    return s;
}

/* Starts pdxtool with the given standard handles (null: it takes the
 * console's) and waits for its end; its exit code, or -1. */
long RunTool(const std::string &tool, const std::string &parameters, HANDLE out)
{
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    if (out) {
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = nullptr;
        startup.hStdOutput = out;
        startup.hStdError = out;
    }
    std::string line = "\"" + tool + "\" " + parameters;
    std::vector<char> commandLine(line.begin(), line.end());
    commandLine.push_back('\0');
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(tool.c_str(), commandLine.data(), nullptr, nullptr, out != nullptr, 0,
                        nullptr, nullptr, &startup, &process))
        return -1;
    long result = -1;
    if (WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0) {
        DWORD code = 0;
        GetExitCodeProcess(process.hProcess, &code);
        result = long(code);
    } else {
        TerminateProcess(process.hProcess, 99);
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return result;
}

class ConsoleTest : public testing::Test {
protected:
    void SetUp() override
    {
        tool_ = ProgramFromEnv("PDXTOOL_EXE");
        const std::string demo = ProgramFromEnv("PDX_MAKE_DEMO_EXE");
        if (tool_.empty() || demo.empty())
            GTEST_SKIP() << "pdxtool.exe or pdx_make_demo.exe not built";
        data_ = folder_ / kData;
        ASSERT_TRUE(CreateDirectoryA(data_.c_str(), nullptr));
        HANDLE none = CreateFileA((folder_ / "demo.out").c_str(), GENERIC_WRITE, 0, &inherit_,
                                  CREATE_ALWAYS, 0, nullptr);
        ASSERT_EQ(RunTool(demo, "\"" + data_ + "\"", none), 0);
        CloseHandle(none);
        for (const char *ext : {".DB", ".PX"})
            ASSERT_TRUE(CopyFileA((data_ + "\\CLIENTS" + ext).c_str(),
                                  (data_ + "\\" + kClients + ext).c_str(), FALSE));
        /* Заметки: Cyrillic memos in code page 1251, in the record's leader
         * and in the .MB, under a Cyrillic field name. */
        paradox::testing::TableSpec notes;
        notes.name = kNotes;
        notes.code_page = 1251;
        notes.fields = {{paradox::fmt::ft_long, 4, "Id"},
                        {paradox::fmt::ft_memo, 11, "\xD0\xA2\xD0\xB5\xD0\xBA\xD1\x81\xD1\x82"}};
        notes.key_fields = 1;
        const std::string hello = "\xCF\xF0\xE8\xE2\xE5\xF2, \xEC\xE8\xF0";      /* Привет, мир */
        notes.records = {{"1", hello}, {"2", hello + " " + std::string(200, '-')}};
        paradox::testing::write_table(data_, notes);
        catalogue_ = folder_ / "aliases.ini";
        std::ofstream(catalogue_, std::ios::binary)
            << "[DEMO]\r\nTYPE=STANDARD\r\nPATH=" << data_ << "\r\n";
        SetEnvironmentVariableA("PDXKEEP_ALIASES", catalogue_.c_str());
        /* Packed once, so that every later run of a command says the same. */
        HANDLE out = CreateFileA((folder_ / "pack.out").c_str(), GENERIC_WRITE, 0, &inherit_,
                                 CREATE_ALWAYS, 0, nullptr);
        RunTool(tool_, "pack --alias DEMO", out);
        CloseHandle(out);
    }
    void TearDown() override { SetEnvironmentVariableA("PDXKEEP_ALIASES", nullptr); }

    /* The command on the console: its exit code, and what the console
     * shows, row by row. */
    long OnConsole(const std::string &parameters, std::wstring *shown)
    {
        HANDLE screen = CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                    nullptr);
        if (screen == INVALID_HANDLE_VALUE)
            return -2;
        CONSOLE_SCREEN_BUFFER_INFO info{};
        GetConsoleScreenBufferInfo(screen, &info);
        DWORD cells = DWORD(info.dwSize.X) * DWORD(info.dwSize.Y), done = 0;
        FillConsoleOutputCharacterW(screen, L' ', cells, COORD{0, 0}, &done);
        SetConsoleCursorPosition(screen, COORD{0, 0});
        long code = RunTool(tool_, parameters, nullptr);
        GetConsoleScreenBufferInfo(screen, &info);
        shown->clear();
        for (SHORT y = 0; y <= info.dwCursorPosition.Y; y++) {
            std::wstring row(size_t(info.dwSize.X), L' ');
            DWORD got = 0;
            ReadConsoleOutputCharacterW(screen, row.data(), DWORD(row.size()), COORD{0, y}, &got);
            row.resize(got);
            while (!row.empty() && row.back() == L' ')
                row.pop_back();
            *shown += row + L"\n";
        }
        CloseHandle(screen);
        return code;
    }

    /* The command with standard output and error into one file: its exit
     * code, and the file's bytes. */
    long Redirected(const std::string &parameters, std::string *bytes)
    {
        const std::string file = folder_ / "out.txt";
        HANDLE out = CreateFileA(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit_,
                                 CREATE_ALWAYS, 0, nullptr);
        long code = RunTool(tool_, parameters, out);
        CloseHandle(out);
        *bytes = FileBytes(file);
        return code;
    }

    SECURITY_ATTRIBUTES inherit_{sizeof inherit_, nullptr, TRUE};
    TempFolder folder_{"console"};
    std::string tool_, data_, catalogue_;
};

TEST_F(ConsoleTest, EveryCommandShowsCyrillicOnA866ConsoleAndWritesTheSameUtf8WhenRedirected)
{
    /* A console of our own at code page 866, its rows wide enough that no
     * line of a command wraps. */
    FreeConsole();
    if (!AllocConsole())
        GTEST_SKIP() << "no console can be made here";
    ASSERT_TRUE(SetConsoleOutputCP(866));
    SetConsoleCP(866);
    HANDLE screen = GetStdHandle(STD_OUTPUT_HANDLE);
    SetConsoleScreenBufferSize(screen, COORD{600, 3000});
    CONSOLE_SCREEN_BUFFER_INFO info{};
    ASSERT_TRUE(GetConsoleScreenBufferInfo(screen, &info));
    ASSERT_GE(info.dwSize.X, 300) << "the console's rows stay narrow";

    const std::string clients = "\"" + data_ + "\\" + kClients + ".DB\"";
    const std::string notes = "\"" + data_ + "\\" + kNotes + ".DB\"";
    const std::wstring clients_name = std::wstring(kClientsWide) + L".DB";
    struct Case {
        std::string parameters;
        long code;
        std::vector<std::wstring> shows;
    } cases[] = {
        {"info " + clients, 0, {L"table:        ", clients_name, kDataWide}},
        {"verify " + clients, 0, {L"ok: ", clients_name, L"1 table: 1 ok"}},
        {"verify \"" + data_ + "\"", 0, {L"ok: ", clients_name, kNotesWide}},
        {"verify --alias DEMO", 0, {clients_name, L"DEMO: 6 tables: 6 ok"}},
        {"dump " + notes, 0, {std::wstring(L"Id,") + kTextWide, std::wstring(L"1,\"") + kHelloWide + L"\""}},
        {"pack " + clients, 0, {L"packed: ", clients_name}},
        {"pack --alias DEMO", 0, {std::wstring(L"packed: ") + kClientsWide + L".db", kNotesWide}},
        {"backup DEMO \"" + (folder_ / "backup") + "\"", 0,
         {std::wstring(L"copied: ") + kClientsWide + L".db", kNotesWide}},
        {"recover " + clients, 0, {L"ok: ", clients_name, L": nothing to finish"}},
        {"aliases", 0, {L"DEMO", kDataWide}},
        {"help", 0, {L"\x0423\x043F\x0430\x043A\x043E\x0432\x043A\x0430"}},    /* Упаковка */
        {"dump \"" + data_ + "\\" + kClients + "X.DB\"", 1, {kClientsWide, kDataWide}},
        {"verify \"" + data_ + "\\" + kClients + "X.DB\"", 1, {L"failed: ", kClientsWide}},
        {"info " + clients + " " + notes, 2, {L"usage: pdxtool info"}},
    };
    for (const Case &c : cases) {
        std::wstring shown;
        EXPECT_EQ(OnConsole(c.parameters, &shown), c.code) << c.parameters;
        for (const std::wstring &s : c.shows)
            EXPECT_NE(shown.find(s), std::wstring::npos) << c.parameters << ": " << Utf8(s) << "\n"
                                                         << Utf8(shown);
        std::string bytes;
        EXPECT_EQ(Redirected(c.parameters, &bytes), c.code) << c.parameters;
        /* the same text, as UTF-8, without a mark, every line in CRLF */
        EXPECT_NE(bytes.rfind("\xEF\xBB\xBF", 0), 0u) << c.parameters;
        for (size_t at = bytes.find('\n'); at != std::string::npos; at = bytes.find('\n', at + 1))
            EXPECT_TRUE(at > 0 && bytes[at - 1] == '\r') << c.parameters << " at " << at;
        EXPECT_EQ(Joined(Rows(bytes)), Joined(Rows(Utf8(shown)))) << c.parameters;
        for (const std::wstring &s : c.shows)
            EXPECT_NE(bytes.find(Utf8(s)), std::string::npos) << c.parameters << ": " << Utf8(s);
        EXPECT_EQ(bytes.find(kClients), std::string::npos) << c.parameters << ": ANSI bytes";
    }

    /* dump --encoding 1251 writes the memos' own bytes to a file, and the
     * console shows their characters all the same. */
    std::wstring shown;
    EXPECT_EQ(OnConsole("dump --encoding 1251 --separator ; " + notes, &shown), 0);
    EXPECT_NE(shown.find(std::wstring(L"1;") + kHelloWide), std::wstring::npos) << Utf8(shown);
    std::string bytes;
    EXPECT_EQ(Redirected("dump --encoding 1251 --separator ; " + notes, &bytes), 0);
    EXPECT_EQ(bytes, "Id;\xD2\xE5\xEA\xF1\xF2\r\n1;\xCF\xF0\xE8\xE2\xE5\xF2, \xEC\xE8\xF0\r\n"
                     "2;\xCF\xF0\xE8\xE2\xE5\xF2, \xEC\xE8\xF0 " + std::string(200, '-') + "\r\n");
    FreeConsole();
}

} // namespace
