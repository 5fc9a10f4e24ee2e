#pragma once

#include "install/InstallAlerts.h"

namespace quillet {

// The install-location alerts as Qt message boxes: the title as the box's text, the text as its
// informative text, the buttons in order with the first as default (and the last as the one Escape
// presses), the check box, and the failure's description behind "Show Details…". Main thread.
class InstallAlertsMessageBox final : public InstallAlerts {
public:
    InstallAlertResponse run(const InstallAlert& alert) override;
};

} // namespace quillet
