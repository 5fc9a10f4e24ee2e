#pragma once

namespace quillet::platform {

// Starting this application when the user logs in. Callers rely only on success or failure; the
// registration's actual state is never read back. Main thread.
class LoginItem {
public:
    virtual ~LoginItem() = default;

    virtual bool registerItem() = 0;
    virtual bool unregisterItem() = 0;
};

} // namespace quillet::platform
