#pragma once

namespace quillet::platform {

// The operating system's prompts for microphone and speech-recognition access. A plain Linux desktop
// asks nothing, so the Linux form does nothing; the calls stay so that start-up reads as designed.
class Permissions {
public:
    virtual ~Permissions() = default;

    virtual void requestMicrophoneAccess() {}
    virtual void requestSpeechRecognitionAuthorization() {}
};

} // namespace quillet::platform
