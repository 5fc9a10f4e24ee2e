#pragma once

#include <string>

namespace quillet::platform {

// Starting this application when the user logs in. Callers rely only on success or failure; the
// registration's actual state is never read back. Main thread.
class LoginItem {
public:
    virtual ~LoginItem() = default;

    virtual bool registerItem() = 0;
    virtual bool unregisterItem() = 0;
    // After a failed call: why, as one short sentence for the user that also says what failed; empty
    // when there is nothing more to say than that it failed.
    virtual std::string failureReason() const { return {}; }
};

} // namespace quillet::platform
