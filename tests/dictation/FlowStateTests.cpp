/*
 * Checks the label text of FlowState values and which of them compare equal, using values built by
 * the static factories, with no fixture or event loop.
 */
#include <gtest/gtest.h>

#include "dictation/FlowState.h"

using quillet::FlowState;

TEST(FlowState, Labels) {
    // Success and failure take their label from the message they carry; the other states have
    // fixed text.
    const std::pair<FlowState, const char*> cases[] = {
        {FlowState::idle(), "待機中"},
        {FlowState::starting(), "録音を開始中"},
        {FlowState::recording(), "録音中"},
        {FlowState::locked(), "固定録音中"},
        {FlowState::processing(), "確定処理中"},
        {FlowState::preparing(), "準備中"},
        {FlowState::success("x"), "x"},
        {FlowState::failure("音声を認識できませんでした。"), "音声を認識できませんでした。"},
    };
    for (const auto& [state, label] : cases) {
        EXPECT_EQ(state.label(), label);
    }
}

TEST(FlowState, EqualityComparesCaseAndMessage) {
    EXPECT_EQ(FlowState::success("a"), FlowState::success("a"));
    // The texts match here, so only the case can tell the two apart.
    EXPECT_NE(FlowState::success("a"), FlowState::failure("a"));
    EXPECT_NE(FlowState::success("a"), FlowState::success("b"));
    EXPECT_EQ(FlowState::idle(), FlowState::idle());
    EXPECT_NE(FlowState::recording(), FlowState::locked());
    EXPECT_NE(FlowState::preparing(), FlowState::starting());
}
