#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quillet {

// One modal alert of the install-location check, with its texts already localized.
struct InstallAlert {
    std::string title;
    std::string text;
    // Button titles, the first one the default; none means a single default "OK" button.
    std::vector<std::string> buttons;
    // The title of the "do not ask again" check box; none shows no check box.
    std::optional<std::string> suppressionTitle;
    // What went wrong, for an alert about a failure; empty otherwise.
    std::string detail;
};

struct InstallAlertResponse {
    // The index of the pressed button in InstallAlert::buttons (0 for the default "OK"); -1 when the
    // alert was closed without pressing one.
    int button = -1;
    // Whether the check box was ticked when the alert closed.
    bool suppressed = false;
};

// How the install-location check asks the user: a modal alert brought to the front. The widgets
// live in ui/ (InstallAlertsMessageBox); tests answer with a fake. Main thread.
class InstallAlerts {
public:
    virtual ~InstallAlerts() = default;
    virtual InstallAlertResponse run(const InstallAlert& alert) = 0;
};

} // namespace quillet
