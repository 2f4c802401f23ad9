/*
 * batch_view.h - the main dialog as the view of a table batch: its status
 * line, its progress bar and the failure report's message box.
 */
#ifndef PDXKEEP_APP_BATCH_VIEW_H
#define PDXKEEP_APP_BATCH_VIEW_H

#include <windows.h>

#include <string>

#include "maintenance/table_batch.h"

class DialogBatchView : public BatchView {
public:
    explicit DialogBatchView(HWND dialog) : dialog_(dialog) {}

    void ShowStatus(const std::string &text) override;
    void SetProgressPosition(size_t position) override;
    void SetProgressRange(size_t count) override;
    void StepProgress() override;
    void ShowFailureReport(const std::string &report) override;

private:
    void SendProgress(UINT message, WPARAM wParam, LPARAM lParam);
    HWND dialog_;
};

/* The whole text of a control, however long (GetWindowTextA through a
 * buffer of the text's own length, never a fixed one that would cut it). */
std::string ReadControlText(HWND dialog, int controlId);

#endif
