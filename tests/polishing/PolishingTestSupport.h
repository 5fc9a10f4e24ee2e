#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <QElapsedTimer>

#include "platform/linux/http/LocalHttpClient.h"
#include "refinement/PolishingService.h"
#include "support/LocalHttpServer.h"
#include "support/TestSupport.h"

namespace quillet::test {

// The settings file the unconfigured model names in its texts.
inline const std::string kSettingsFile = "/home/someone/.config/Quillet/Quillet.conf";
// The answers of a real engine to a chat request, carrying `content`.
inline nlohmann::json llamaChatAnswer(const std::string& content) {
    return {{"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}}}},
            {"object", "chat.completion"}};
}
inline nlohmann::json ollamaChatAnswer(const std::string& content) {
    return {{"model", "test"}, {"message", {{"role", "assistant"}, {"content", content}}}, {"done", true}};
}

// The user message of a chat request, or "" when there is none.
inline std::string userContent(const HttpServerRequest& request) {
    if (!request.json.is_object() || !request.json.contains("messages") ||
        !request.json["messages"].is_array()) {
        return {};
    }
    for (const auto& message : request.json["messages"]) {
        if (message.value("role", "") == "user") {
            return message.value("content", "");
        }
    }
    return {};
}

// A client of its own for each model a test builds, as the platform's owner would give it.
inline std::shared_ptr<platform::LocalHttpClient> httpClient() {
    return std::make_shared<platform::LocalHttpClient>();
}

inline std::string baseInstructionsFor(RecognitionLanguage language) {
    return language == RecognitionLanguage::english ? "EN-BASE" : "JA-BASE";
}

struct TimedOutcome {
    PolishingOutcome outcome;
    std::chrono::milliseconds elapsed;
};

// Runs one polish call to its end; a call that does not end within 10 s fails the test (the service
// promises never to wait past its limit).
inline TimedOutcome polishNow(PolishingService& service, const std::string& text, double timeout,
                              std::uint64_t generation = 1, const std::string& instructions = "INSTR",
                              RecognitionLanguage language = RecognitionLanguage::japanese) {
    QElapsedTimer clock;
    clock.start();
    std::optional<PolishingOutcome> outcome =
        runTask(service.polish(text, instructions, language, generation, timeout), std::chrono::seconds(10));
    EXPECT_TRUE(outcome.has_value()) << "polish did not end";
    return {outcome.value_or(PolishingOutcome::unavailable("<hung>")),
            std::chrono::milliseconds(clock.elapsed())};
}

inline std::string kindName(const PolishingOutcome& outcome) {
    switch (outcome.kind) {
    case PolishingOutcome::Kind::polished:
        return "polished: " + outcome.text;
    case PolishingOutcome::Kind::unavailable:
        return "unavailable: " + outcome.text;
    case PolishingOutcome::Kind::timedOut:
        break;
    }
    return "timedOut";
}

} // namespace quillet::test
