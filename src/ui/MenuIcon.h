#pragma once

#include <string>

#include <QIcon>

#include "dictation/FlowState.h"

namespace quillet {

// The symbol the tray shows: "arrow.down.circle" while an update waits and nothing is dictated, else
// "waveform" while a recording starts or runs, "ellipsis.circle" while processing, "mic" otherwise.
std::string menuIconName(const FlowState& state, bool updateWaiting);

// The project's own drawing of one of those symbols, so it looks the same under every icon theme. Each
// is drawn in one mid tone (grey, the recording one in enji) that keeps a contrast of at least 3:1 with
// a white panel and with a black one. An unknown name gives the microphone.
QIcon menuIcon(const std::string& name);

} // namespace quillet
