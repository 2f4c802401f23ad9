/*
 * Runs the main dialog's real procedure in a modal loop on the test's own thread and calls a test
 * body there, while a thread hook records and answers the other dialog windows that open.
 * RunDialog, the hook and the wrapping procedure meet in gRun, which points to a record on
 * RunDialog's stack, so one run must end before the next begins. The remaining helpers start the
 * program as a child process, find its dialog by process id, and manage the paths and temporary
 * folders the tests need.
 */
#include "tests/wine/dialog_probe.h"

#include <commctrl.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "app/main_dialog.h"
#include "app/resources/resource.h"

std::string WindowText(HWND window)
{
    char buffer[8192] = {};
    /* WM_GETTEXT is carried across processes by the system. */
    LRESULT length = SendMessageA(window, WM_GETTEXT, sizeof buffer,
                                  reinterpret_cast<LPARAM>(buffer));
    if (length < 0)
        length = 0;
    // The text ends at the first zero byte; a message that fails leaves the zeroed buffer and so
    // gives an empty string.
    return std::string(buffer, strnlen(buffer, sizeof buffer));
}

DialogState ReadDialogState(HWND dialog)
{
    DialogState state;
    state.caption = WindowText(dialog);
    HWND list = GetDlgItem(dialog, IDC_ALIAS);
    LRESULT count = SendMessageA(list, CB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < count; ++i) {
        /* The wide form: Wine carries the 8-bit CB_GETLBTEXT across
         * processes with a wrong length (one character arrives). */
        wchar_t wide[512] = {};
        // CB_GETLBTEXT is told no buffer size, so an entry must stay below 512 characters with its
        // terminator.
        SendMessageW(list, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(wide));
        char entry[1024] = {};
        // Code page 1251 is named outright, so the bytes compare equal to the expected texts
        // whatever the system's own code page is.
        WideCharToMultiByte(1251, 0, wide, -1, entry, sizeof entry, nullptr, nullptr);
        state.aliases.push_back(entry);
    }
    state.selected = static_cast<int>(SendMessageA(list, CB_GETCURSEL, 0, 0));
    state.aliasText = WindowText(list);
    state.folder = WindowText(GetDlgItem(dialog, IDC_FOLDER));
    state.status = WindowText(GetDlgItem(dialog, IDC_STATUS));
    HWND progress = GetDlgItem(dialog, IDC_PROGRESS);
    // With TRUE the message answers with the lower limit, with FALSE the upper one.
    state.rangeLow = static_cast<int>(SendMessageA(progress, PBM_GETRANGE, TRUE, 0));
    state.rangeHigh = static_cast<int>(SendMessageA(progress, PBM_GETRANGE, FALSE, 0));
    state.position = static_cast<int>(SendMessageA(progress, PBM_GETPOS, 0, 0));
    return state;
}

namespace {

constexpr UINT kRunBody = WM_APP + 17;

struct Run {
    const std::function<void(HWND)> *body = nullptr;
    std::vector<SeenWindow> *seen = nullptr;
    HWND dialog = nullptr;
    HHOOK hook = nullptr;
    bool show = false;
};
// Neither the hook nor the dialog procedure can be handed a context here, so both find the current
// run through this pointer; null means no run, and they then only pass things on.
Run *gRun = nullptr;
int gBrowserAnswer = IDCANCEL;

bool IsClass(HWND window, const char *name)
{
    char className[64] = {};
    GetClassNameA(window, className, sizeof className);
    return _stricmp(className, name) == 0;
}

// Looks at direct children only, and runs while the window is being activated, before its own loop
// has handled the answer posted to it. Of equally long static texts the first is kept.
SeenWindow Describe(HWND window)
{
    SeenWindow seen;
    seen.caption = WindowText(window);
    seen.owner = GetWindow(window, GW_OWNER);
    seen.ownerEnabled = gRun && IsWindowEnabled(gRun->dialog);
    // A system icon is shared: each load gives the same handle, so comparing handles is enough to
    // recognise it.
    HICON warning = LoadIconA(nullptr, IDI_WARNING);
    for (HWND child = GetWindow(window, GW_CHILD); child;
         child = GetWindow(child, GW_HWNDNEXT)) {
        if (IsClass(child, "SysTreeView32"))
            seen.isBrowser = true;
        if (IsClass(child, "Button")) {
            seen.buttons.push_back(GetDlgCtrlID(child));
        } else if (IsClass(child, "Static")) {
            HICON icon = reinterpret_cast<HICON>(SendMessageA(child, STM_GETICON, 0, 0));
            /* Not shown yet at activation: the style says what will be. */
            if (icon && (GetWindowLongA(child, GWL_STYLE) & WS_VISIBLE)) {
                seen.hasAnyIcon = true;
                if (icon == warning)
                    seen.hasWarningIcon = true;
            }
            std::string text = WindowText(child);
            seen.statics.push_back(text);
            if (text.size() > seen.text.size())
                seen.text = text;
        }
    }
    return seen;
}

LRESULT CALLBACK CatchWindows(int code, WPARAM wParam, LPARAM lParam)
{
    if (code == HCBT_ACTIVATE && gRun) {
        HWND window = reinterpret_cast<HWND>(wParam);
        // The main dialog has the class "#32770" too and must be left out, or it would be answered
        // with IDOK and start a copy.
        if (window != gRun->dialog && IsClass(window, "#32770")) {
            SeenWindow seen = Describe(window);
            if (seen.isBrowser && gBrowserAnswer == IDOK)
                PostMessageA(window, WM_COMMAND, IDOK, 0);
            // Posted, because the window is not active yet; its own loop reads the answer. After
            // an IDOK that closed the browser, this IDCANCEL finds no window and is lost.
            PostMessageA(window, WM_COMMAND, seen.isBrowser ? IDCANCEL : IDOK, 0);
            if (gRun->seen)
                gRun->seen->push_back(seen);
        }
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

/* The real dialog procedure, with a hand-off to the test body once the
 * dialog's own initialisation is done. */
INT_PTR CALLBACK ProbeDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == kRunBody && gRun) {
        /* The dialog manager shows the dialog once its queue is empty, and
         * the body comes first in the queue: a body that looks at painting
         * has the dialog shown and painted first, as the user sees it.
         * (Not for every body: mapping a window under Xvfb costs time.) */
        if (gRun->show) {
            ShowWindow(dialog, SW_SHOWNORMAL);
            // The body holds up the message loop, so no WM_PAINT would arrive by itself; this
            // paints the dialog and its children at once.
            RedrawWindow(dialog, nullptr, nullptr, RDW_UPDATENOW | RDW_ALLCHILDREN);
        }
        (*gRun->body)(dialog);
        /* Posted: a body that ended the dialog itself keeps its result,
         * since the modal loop stops before it reads this. */
        PostMessageA(dialog, WM_CLOSE, 0, 0);
        return TRUE;
    }
    INT_PTR result = MainDialogProc(dialog, message, wParam, lParam);
    if (message == WM_INITDIALOG && gRun) {
        gRun->dialog = dialog;
        // Posted after the real initialisation has returned, so the body finds the list and fields
        // filled.
        PostMessageA(dialog, kRunBody, 0, 0);
    }
    return result;
}

} // namespace

void SetBrowserAnswer(int answer) { gBrowserAnswer = answer; }

INT_PTR RunDialog(const std::function<void(HWND)> &body, std::vector<SeenWindow> *seen,
                  bool show)
{
    Run run;
    run.show = show;
    run.body = &body;
    run.seen = seen;
    gRun = &run;
    // The hook is limited to this thread: a window opened by another thread is neither recorded
    // nor dismissed.
    run.hook = SetWindowsHookExA(WH_CBT, CatchWindows, nullptr, GetCurrentThreadId());
    INT_PTR result = DialogBoxParamA(GetModuleHandleA(nullptr), "MAIN", nullptr,
                                     ProbeDialogProc, 0);
    UnhookWindowsHookEx(run.hook);
    // The record dies with this call, so the pointer must not outlive it.
    gRun = nullptr;
    /* WM_DESTROY posted a quit message; take it out so that the next
     * dialog of this thread does not end at once. */
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
    }
    return result;
}

/* ---- Child processes --------------------------------------------------- */

namespace {

struct Search {
    DWORD processId;
    HWND found;
};

BOOL CALLBACK FindChildDialog(HWND window, LPARAM param)
{
    Search *search = reinterpret_cast<Search *>(param);
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    // Message boxes share the class "#32770"; the pack button tells the main dialog from them.
    if (pid == search->processId && IsWindowVisible(window) && IsClass(window, "#32770") &&
        GetDlgItem(window, IDC_PACK) != nullptr) {
        search->found = window;
        return FALSE;
    }
    return TRUE;
}

} // namespace

bool StartChild(const std::string &program, const std::string &parameters, Child &child,
                DWORD timeoutMs)
{
    std::string line = "\"" + program + "\"";
    if (!parameters.empty())
        line += " " + parameters;
    std::vector<char> commandLine(line.begin(), line.end());
    commandLine.push_back('\0');
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    if (!CreateProcessA(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0,
                        nullptr, nullptr, &startup, &child.process))
        return false;
    DWORD start = GetTickCount();
    // The unsigned difference stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 it
    // gives 32.
    while (GetTickCount() - start < timeoutMs) {
        Search search{child.process.dwProcessId, nullptr};
        EnumWindows(FindChildDialog, reinterpret_cast<LPARAM>(&search));
        if (search.found) {
            child.dialog = search.found;
            /* Let the dialog finish showing before it is driven. */
            Sleep(200);
            return true;
        }
        // Serves as the pause between two searches and ends the wait early when the child exits
        // without showing its dialog.
        if (WaitForSingleObject(child.process.hProcess, 50) == WAIT_OBJECT_0)
            break;
    }
    FinishChild(child, 0);
    return false;
}

long FinishChild(Child &child, DWORD timeoutMs)
{
    if (!child.process.hProcess)
        return -1;
    long result = -1;
    if (WaitForSingleObject(child.process.hProcess, timeoutMs) == WAIT_OBJECT_0) {
        DWORD code = 0;
        GetExitCodeProcess(child.process.hProcess, &code);
        result = static_cast<long>(code);
    } else {
        // The 99 is not passed on: a killed child is reported as -1. Termination is asynchronous,
        // hence the wait that follows.
        TerminateProcess(child.process.hProcess, 99);
        WaitForSingleObject(child.process.hProcess, 5000);
    }
    CloseHandle(child.process.hThread);
    CloseHandle(child.process.hProcess);
    // Cleared so that a second call returns -1 and does not close the same handles again.
    child.process = PROCESS_INFORMATION{};
    child.dialog = nullptr;
    return result;
}

std::string OwnFolder()
{
    char path[MAX_PATH * 4] = {};
    GetModuleFileNameA(nullptr, path, sizeof path);
    std::string text(path);
    // "C:\t\a.exe" gives "C:\t\"; without a separator npos + 1 wraps to 0 and the result is empty.
    return text.substr(0, text.find_last_of("\\/") + 1);
}

std::string WindowsPath(const std::string &path)
{
    if (path.empty() || path[0] != '/')
        return path;
    std::string result = "Z:" + path;
    for (char &c : result)
        if (c == '/')
            c = '\\';
    return result;
}

std::vector<std::string> ReadLines(const std::string &path)
{
    std::vector<std::string> lines;
    // Binary mode leaves line ends to the loop: "a\r\nb\r\n" gives two lines, with no empty third.
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

namespace {

void RemoveTree(const std::string &path)
{
    WIN32_FIND_DATAA entry;
    HANDLE find = FindFirstFileA((path + "\\*").c_str(), &entry);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            std::string name = entry.cFileName;
            // Following ".." would delete the parent's contents. In a do loop, continue still runs
            // the FindNextFileA condition.
            if (name == "." || name == "..")
                continue;
            std::string full = path + "\\" + name;
            if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                RemoveTree(full);
            else
                DeleteFileA(full.c_str());
        } while (FindNextFileA(find, &entry));
        // Closed before the removal below, since an open search can keep the folder in use.
        FindClose(find);
    }
    RemoveDirectoryA(path.c_str());
}

} // namespace

TempFolder::TempFolder(const char *stem)
{
    char base[MAX_PATH] = {};
    GetTempPathA(sizeof base, base);
    static int counter = 0;
    // Process id and counter keep folders apart between and within processes; a leftover under a
    // reused id is removed before the folder is created.
    path_ = std::string(base) + "pdxkeep-" + stem + "-" + std::to_string(GetCurrentProcessId()) +
            "-" + std::to_string(++counter);
    RemoveTree(path_);
    CreateDirectoryA(path_.c_str(), nullptr);
}

TempFolder::~TempFolder() { RemoveTree(path_); }

bool RunControlsEnabled(HWND dialog, bool enabled)
{
    // The first control in the other state decides, so a mixed dialog gives false for both values
    // of enabled. A missing control counts as disabled.
    for (int id : {IDOK, IDCANCEL, IDC_ALIAS, IDC_FOLDER, IDC_BROWSE, IDC_PACK})
        if ((IsWindowEnabled(GetDlgItem(dialog, id)) != FALSE) != enabled)
            return false;
    return true;
}
