#pragma once

#include <optional>
#include <string>

#include "common/Values.h"

namespace quillet::platform {

// The per-user store of small values that outlive the process (the user-defaults domain): the settings
// record as JSON bytes under "settings", and a few flags ("onboardingCompleted",
// "reregisterLoginItemAfterMove", ...). Writes are kept at once. Main thread only.
class KeyValueStore {
public:
    virtual ~KeyValueStore() = default;

    virtual std::optional<Bytes> data(const std::string& key) = 0;
    // Absent data removes the key.
    virtual void setData(const std::string& key, const std::optional<Bytes>& data) = 0;
    // False when the key is missing or holds no boolean.
    virtual bool boolValue(const std::string& key) = 0;
    virtual void setBool(const std::string& key, bool value) = 0;
    virtual void remove(const std::string& key) = 0;
    // False when the last write could not be kept (a full disk, a read-only folder): what was stored
    // before stays as it was.
    virtual bool lastWriteKept() { return true; }
};

} // namespace quillet::platform
