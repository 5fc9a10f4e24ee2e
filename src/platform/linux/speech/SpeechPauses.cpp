#include "platform/linux/speech/SpeechPauses.h"

#include <algorithm>
#include <cmath>

namespace quillet::platform {

namespace {

// Quiet and loud frames must be this far apart (dB) to be told apart: a pipe's silence against a voice
// is 60 dB or more, a quiet room against speech into a headset 20-40 dB; noise alone rarely spreads
// over more than a few.
constexpr float kDistinctRange = 15.0f;

// Frames this far below the loud ones are the room (a synthetic voice's floor lies 40-45 dB below it).
constexpr float kBelowVoice = 35.0f;

float percentile(std::vector<float> values, double at) {
    const auto index = std::size_t(at * double(values.size() - 1));
    std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(index), values.end());
    return values[index];
}

} // namespace

SpeechPauses::SpeechPauses(std::span<const float> audio)
    : m_samples(audio.size()) {
    const std::size_t frames = audio.size() / frame;
    m_levels.reserve(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        double energy = 0;
        for (std::size_t j = i * frame; j < (i + 1) * frame; ++j)
            energy += double(audio[j]) * audio[j];
        m_levels.push_back(float(10.0 * std::log10(energy / frame + 1e-10)));
    }
    if (frames < 10)
        return;
    const float quiet = percentile(m_levels, 0.1);
    const float loud = percentile(m_levels, 0.9);
    m_distinct = loud - quiet >= kDistinctRange;
    // Far below the voice is never speech, however quiet the quietest frames: a pipe's digital
    // silence beside a voice's own faint noise floor put the threshold under that floor.
    m_threshold = std::max(quiet + (loud - quiet) / 5, loud - kBelowVoice);
}

bool SpeechPauses::loud(std::size_t frameIndex) const {
    return m_levels[frameIndex] > m_threshold;
}

std::optional<std::size_t> SpeechPauses::cutAfter(std::size_t from, std::size_t minimumBefore,
                                                  std::size_t pause, std::size_t keep) const {
    if (!m_distinct)
        return std::nullopt;
    const std::size_t pauseFrames = std::max<std::size_t>(1, pause / frame);
    const std::size_t keepFrames = std::max(pauseFrames, keep / frame);
    // Where the stretch's speech begins: silence before it does not count towards `minimumBefore`.
    std::optional<std::size_t> speechStart;
    std::size_t quietRun = 0;
    for (std::size_t i = (from + frame - 1) / frame; i < m_levels.size(); ++i) {
        const bool sounds = loud(i);
        if (!sounds)
            ++quietRun;
        // A pause counts only after speech, and only once the stretch before it is long enough. It
        // ends the stretch once speech follows it or once it has lasted `keep`: the speech before
        // keeps that much of it (whisper reads a sentence's end from the silence after it).
        const std::size_t pauseStart = (i + (sounds ? 0 : 1) - quietRun) * frame;
        if (speechStart && pauseStart >= *speechStart + minimumBefore &&
            ((sounds && quietRun >= pauseFrames) || quietRun == keepFrames))
            return pauseStart + std::min(quietRun, keepFrames) * frame;
        if (sounds) {
            if (!speechStart)
                speechStart = i * frame;
            quietRun = 0;
        }
    }
    return std::nullopt;
}

SpeechPauses::Span SpeechPauses::speech(std::size_t from, std::size_t to, std::size_t margin) const {
    to = std::min(to, m_samples);
    if (!m_distinct || from >= to)
        return {from, std::max(from, to), std::max(from, to)};
    // The frames that lie wholly inside [from, to); what is left of a frame at the end lies within
    // the margin of the speech before it, or is silence cut with it.
    std::size_t first = (from + frame - 1) / frame;
    std::size_t last = std::min(m_levels.size(), to / frame);
    while (first < last && !loud(first))
        ++first;
    while (last > first && !loud(last - 1))
        --last;
    if (first == last)
        return {from, from, from};
    const std::size_t begin = std::max(from, first * frame - std::min(first * frame, margin));
    const std::size_t end = std::min(to, last * frame + margin);
    return {begin, end, std::min(to, last * frame)};
}

} // namespace quillet::platform
