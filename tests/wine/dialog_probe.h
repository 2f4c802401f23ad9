/*
 * dialog_probe.h - helpers of the dialog tests: run the dialog "MAIN" of
 * this program in-process, read the state of a dialog (in this process or
 * another), catch the windows that a command opens, and drive the program
 * as a child process.
 */
#ifndef PDXKEEP_TESTS_WINE_DIALOG_PROBE_H
#define PDXKEEP_TESTS_WINE_DIALOG_PROBE_H

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

/* What the controls of the main dialog show. */
struct DialogState {
    std::string caption;
    std::vector<std::string> aliases;   /* the list's entries, in its order */
    int selected = -2;                  /* CB_GETCURSEL */
    std::string aliasText;              /* window text of IDC_ALIAS */
    std::string folder;
    std::string status;
    int rangeLow = -1, rangeHigh = -1, position = -1;
};

DialogState ReadDialogState(HWND dialog);

/* The window text of any window, as 8-bit (1251) bytes. */
std::string WindowText(HWND window);

/* A window that opened while a command ran (a message box, the browser). */
struct SeenWindow {
    std::string caption;
    std::string text;            /* the longest static text in it */
    std::vector<std::string> statics;   /* every static text, in child order */
    std::vector<int> buttons;      /* control ids of its buttons */
    HWND owner = nullptr;
    bool hasWarningIcon = false;
    bool hasAnyIcon = false;
    bool isBrowser = false;      /* holds a folder tree */
    bool ownerEnabled = false;   /* the main dialog, while it was open */
};

/* Runs "MAIN" with MainDialogProc on this thread.  Once the dialog is up,
 * body runs inside its message loop; then the dialog is closed.  Every
 * other dialog window that opens meanwhile is recorded and dismissed
 * (IDOK for a message box, IDCANCEL for the browser).  With show, the
 * dialog is shown and painted before the body runs (otherwise the body
 * runs before the dialog manager shows it).  Returns the dialog's result. */
INT_PTR RunDialog(const std::function<void(HWND dialog)> &body,
                  std::vector<SeenWindow> *seen = nullptr, bool show = false);

/* How the folder browser is answered while RunDialog runs: IDCANCEL (the
 * default) or IDOK, which confirms the browser's selection (IDCANCEL
 * follows, so that a browser that will not confirm still closes). */
void SetBrowserAnswer(int answer);

/* ---- Child processes --------------------------------------------------- */

struct Child {
    PROCESS_INFORMATION process{};
    HWND dialog = nullptr;
};

/* Starts program with the given parameters after its name and waits (at
 * most timeoutMs) for its main dialog to show.  false, with the child
 * killed, when it does not. */
bool StartChild(const std::string &program, const std::string &parameters,
                Child &child, DWORD timeoutMs = 30000);

/* Waits for the child's end; kills it after timeoutMs.  The exit code, or
 * -1 when it had to be killed. */
long FinishChild(Child &child, DWORD timeoutMs = 20000);

/* This program's own folder, with a trailing backslash. */
std::string OwnFolder();

/* A Unix path as Wine sees it (Z:\...); a Windows path unchanged. */
std::string WindowsPath(const std::string &path);

/* The lines of a text file; empty when it cannot be read. */
std::vector<std::string> ReadLines(const std::string &path);

/* A fresh, empty folder of this test run under the temporary folder,
 * removed with everything in it at the end of its scope. */
class TempFolder {
public:
    explicit TempFolder(const char *stem = "dialog");
    ~TempFolder();
    TempFolder(const TempFolder &) = delete;
    TempFolder &operator=(const TempFolder &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "\\" + name; }

private:
    std::string path_;
};

/* Whether the controls that a copy or a pack disables for its run
 * ("Копировать", "Выход", "Упаковка", "<<" and both fields) are all
 * enabled (enabled true) or all disabled (false). */
bool RunControlsEnabled(HWND dialog, bool enabled);

#endif
