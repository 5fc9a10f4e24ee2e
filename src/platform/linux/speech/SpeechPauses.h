#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace quillet::platform {

// Where the speech in a recording pauses and where it begins and ends, from the loudness of 20 ms
// frames (16 kHz mono). The threshold between speech and the room adapts to the recording: it lies a
// fifth of the way from the quiet frames' level (the room, or a pipe's digital silence) to the loud
// frames' (the voice), and never more than 35 dB below the voice. A recording whose levels do not part that
// clearly (all noise, or speech without a break) has no pauses and no silence to cut, so that nothing of it
// is ever lost.
class SpeechPauses {
public:
    static constexpr std::size_t sampleRate = 16000;
    static constexpr std::size_t frame = sampleRate / 50;

    explicit SpeechPauses(std::span<const float> audio);

    // True when the quiet and the loud frames part clearly enough to tell speech from silence.
    bool distinct() const { return m_distinct; }

    // The first pause of at least `pause` samples that begins at least `minimumBefore` samples after
    // the first speech from `from` on, once speech follows it or it has lasted `keep`: where the audio may be
    // cut between two stretches of speech, up to `keep` samples of the pause staying with the speech before
    // it. Nothing when there is none (yet).
    std::optional<std::size_t> cutAfter(std::size_t from, std::size_t minimumBefore, std::size_t pause,
                                        std::size_t keep) const;

    // [from, to) without the silence before the first and after the last speech, `margin` samples of it
    // kept on either side. Empty (begin == end) when the stretch holds no speech.
    // `speechEnd` is where the last speech ends, before the margin: `to` when the levels do not tell.
    struct Span {
        std::size_t begin = 0;
        std::size_t end = 0;
        std::size_t speechEnd = 0;
    };
    Span speech(std::size_t from, std::size_t to, std::size_t margin) const;

private:
    bool loud(std::size_t frameIndex) const;

    std::size_t m_samples = 0;
    std::vector<float> m_levels; // dB per frame
    float m_threshold = 0;
    bool m_distinct = false;
};

} // namespace quillet::platform
