#include "app/long_run.h"

#include "app/resources/resource.h"
#include "engine/dbi.h"

namespace {

/* The run's state lives on the stack of RunKeepingDialogAlive and is found
 * from the dialog's messages through a window property. */
const char kRunProperty[] = "pdxkeep.run";

struct RunState {
    HWND dialog;
    CloseRequest close = CloseRequest::none;
    DWORD lastPump = 0;
};

/* Disabled for a run, in template order. */
const int kRunControls[] = {IDOK, IDCANCEL, IDC_ALIAS, IDC_FOLDER, IDC_BROWSE, IDC_PACK};

RunState *StateOf(HWND dialog)
{
    return static_cast<RunState *>(GetPropA(dialog, kRunProperty));
}

void EnableRunControls(HWND dialog, BOOL enable)
{
    for (int id : kRunControls)
        EnableWindow(GetDlgItem(dialog, id), enable);
}

bool IsEscapeKey(const RunState &state, const MSG &msg)
{
    return (msg.message == WM_KEYDOWN || msg.message == WM_SYSKEYDOWN) &&
           msg.wParam == VK_ESCAPE &&
           (msg.hwnd == state.dialog || IsChild(state.dialog, msg.hwnd));
}

/* The engine's progress callback during a run: every waiting message is
 * dispatched, as the dialog manager's own loop would.  The engine calls it
 * up to a few thousand times a second (every MiB and every file opened);
 * the queue is looked at every 20 ms at most, which is what it costs. */
void KeepDialogAlive(const DBIProgressDesc *, void *data)
{
    RunState &state = *static_cast<RunState *>(data);
    DWORD now = GetTickCount();
    if (now - state.lastPump < 20)
        return;
    state.lastPump = now;
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
            /* Not ours to take: put it back for the modal loop. */
            PostQuitMessage(static_cast<int>(msg.wParam));
            break;
        }
        /* With the focused control disabled no window has the focus, and
         * the dialog manager would not turn Escape into IDCANCEL; it is a
         * close request all the same. */
        if (IsEscapeKey(state, msg)) {
            RememberCloseRequest(state.dialog, CloseRequest::endDialog);
            continue;
        }
        if (!IsDialogMessageA(state.dialog, &msg)) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
    }
}

} // namespace

bool RunUnderWay(HWND dialog) { return StateOf(dialog) != nullptr; }

void RememberCloseRequest(HWND dialog, CloseRequest request)
{
    if (RunState *state = StateOf(dialog))
        if (state->close == CloseRequest::none)
            state->close = request;
}

void RunKeepingDialogAlive(HWND dialog, void (*command)(HWND dialog))
{
    RunState state{dialog};
    state.lastPump = GetTickCount();
    SetPropA(dialog, kRunProperty, &state);
    HWND focus = GetFocus();
    EnableRunControls(dialog, FALSE);
    DbiRegisterProgressCallback(KeepDialogAlive, &state);

    /* However the command ends, the run is over: an exception (out of
     * memory) goes on to MainDialogProc, which reports it; a close asked
     * for meanwhile then follows the report. */
    try {
        command(dialog);
    } catch (...) {
        DbiRegisterProgressCallback(nullptr, nullptr);
        RemovePropA(dialog, kRunProperty);
        EnableRunControls(dialog, TRUE);
        if (state.close == CloseRequest::endDialog)
            PostMessageA(dialog, WM_COMMAND, IDCANCEL, 0);
        else if (state.close == CloseRequest::destroyWindow)
            PostMessageA(dialog, WM_CLOSE, 0, 0);
        throw;
    }

    DbiRegisterProgressCallback(nullptr, nullptr);
    RemovePropA(dialog, kRunProperty);
    switch (state.close) {
    case CloseRequest::endDialog:
        EndDialog(dialog, 1);
        return;
    case CloseRequest::destroyWindow:
        DestroyWindow(dialog);
        return;
    case CloseRequest::none:
        break;
    }
    EnableRunControls(dialog, TRUE);
    /* Back to the control that had the focus (the button pressed), through
     * the dialog manager so that the default button follows. */
    if (focus && IsChild(dialog, focus))
        SendMessageA(dialog, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(focus), TRUE);
}
