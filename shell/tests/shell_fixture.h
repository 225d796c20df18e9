// A device with an open storage (the engine's fixture) and the messages the run procedures show,
// recorded instead of shown.
#pragma once

#include "engine/tests/engine_fixture.h"
#include "shell/run_procedures.h"

namespace kvtest {

struct RecordingUi : kv::OperationUi {
    std::vector<std::pair<std::u16string, uint32_t>> shown;
    std::vector<int> answers; // given in turn; OK when they run out
    int ShowMessage(const std::u16string& text, uint32_t style) override {
        shown.emplace_back(text, style);
        if (answers.empty()) return kv::MSG_ANSWER_OK;
        const int answer = answers.front();
        answers.erase(answers.begin());
        return answer;
    }
    void SetWaitCursor(bool) override {}
};

class ShellTest : public EngineTest {
protected:
    RecordingUi ui;
    void SetUp() override {
        EngineTest::SetUp();
        kv::SetOperationUi(&ui);
        kv::DevCreateDirectory(u"\\My Documents");
    }
    void TearDown() override {
        kv::SetOperationUi(nullptr);
        EngineTest::TearDown();
    }
};

} // namespace kvtest
