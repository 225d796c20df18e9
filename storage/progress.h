// How the long steps of the core report their advance. The shell implements it with the progress
// window; the core only sees this interface. An operation is divided into phases, each with a status
// text, and each phase into items.
#pragma once

#include <cstdint>

namespace kv {

class Progress {
public:
    virtual ~Progress() = default;
    // Opens the progress window with `caption` (or takes the one already open, keeping its caption)
    // and prepares the total bar for `phases` phases; 0 phases hides the total bar.
    virtual void ShowProgress(const char16_t* caption, uint32_t phases) = 0;
    // Prepares the step bar for the `items` items of the next phase.
    virtual void SetProgressRange(uint32_t items) = 0;
    // Counts one item; with a text (not null) it also shows the text and starts the next phase.
    virtual void StepProgress(const char16_t* text) = 0;
    virtual void CloseProgress() = 0;
};

// The progress the core's long steps report to, for the whole process: the interactive shell installs
// its window here. With none installed (no window open) the calls below change nothing visible.
// Returns the one installed before.
Progress* SetProgressInterface(Progress* progress);

void ShowProgress(const char16_t* caption, uint32_t phases);
void SetProgressRange(uint32_t items);
void StepProgress(const char16_t* text);
void CloseProgress();

} // namespace kv
