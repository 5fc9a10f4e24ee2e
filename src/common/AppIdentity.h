#pragma once

// The application's identifier: log subsystem, queue labels, desktop id and the QSettings domain all
// derive from it, so it is defined once here.
namespace quillet {

inline constexpr const char* kBundleIdentifier = "org.quillet.Quillet";
inline constexpr const char* kApplicationName = "Quillet";

} // namespace quillet
