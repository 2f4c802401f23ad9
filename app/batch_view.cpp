/*
 * batch_view.cpp - the dialog's side of a table batch.
 *
 * A batch runs inside the handling of one command; the messages that wait
 * meanwhile are dispatched only now and then (long_run.h), so the status
 * line and the progress bar are repainted by hand (UpdateWindow) after each
 * change, and show each table as soon as it starts.
 */
#include "app/batch_view.h"

#include <commctrl.h>

#include <cstring>
#include <vector>

#include "app/resources/resource.h"

namespace {

/* "Ошибка" */
const char kFailureCaption[] = "\xCE\xF8\xE8\xE1\xEA\xE0";

} // namespace

void DialogBatchView::ShowStatus(const std::string &text)
{
    HWND status = GetDlgItem(dialog_, IDC_STATUS);
    SetWindowTextA(status, text.c_str());
    UpdateWindow(status);
}

void DialogBatchView::SendProgress(UINT message, WPARAM wParam, LPARAM lParam)
{
    HWND progress = GetDlgItem(dialog_, IDC_PROGRESS);
    SendMessageA(progress, message, wParam, lParam);
    UpdateWindow(progress);
}

void DialogBatchView::SetProgressPosition(size_t position)
{
    SendProgress(PBM_SETPOS, static_cast<WPARAM>(position), 0);
}

/* PBM_SETRANGE carries 16-bit bounds; a larger count takes the 32-bit
 * message so that the bar still ends full. */
void DialogBatchView::SetProgressRange(size_t count)
{
    if (count <= 0xFFFF)
        SendProgress(PBM_SETRANGE, 0, MAKELPARAM(0, count));
    else
        SendProgress(PBM_SETRANGE32, 0, static_cast<LPARAM>(count));
}

void DialogBatchView::StepProgress()
{
    SendProgress(PBM_STEPIT, 0, 0);
}

void DialogBatchView::ShowFailureReport(const std::string &report)
{
    MessageBoxA(dialog_, report.c_str(), kFailureCaption, MB_ICONWARNING | MB_OK);
}

std::string ReadControlText(HWND dialog, int controlId)
{
    HWND control = GetDlgItem(dialog, controlId);
    int length = GetWindowTextLengthA(control);
    if (length <= 0)
        return std::string();
    std::vector<char> buffer(static_cast<size_t>(length) + 1, '\0');
    int read = GetWindowTextA(control, buffer.data(), length + 1);
    if (read < 0)
        read = 0;
    return std::string(buffer.data(), strnlen(buffer.data(), static_cast<size_t>(read)));
}
