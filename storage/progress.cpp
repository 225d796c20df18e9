// The core's progress calls, handed to the Progress interface the shell has set.
#include "storage/progress.h"

#include <atomic>

namespace kv {

namespace {
std::atomic<Progress*> g_progress{nullptr};
}

Progress* SetProgressInterface(Progress* progress) {
    return g_progress.exchange(progress);
}

void ShowProgress(const char16_t* caption, uint32_t phases) {
    if (Progress* p = g_progress.load()) p->ShowProgress(caption, phases);
}
void SetProgressRange(uint32_t items) {
    if (Progress* p = g_progress.load()) p->SetProgressRange(items);
}
void StepProgress(const char16_t* text) {
    if (Progress* p = g_progress.load()) p->StepProgress(text);
}
void CloseProgress() {
    if (Progress* p = g_progress.load()) p->CloseProgress();
}

} // namespace kv
