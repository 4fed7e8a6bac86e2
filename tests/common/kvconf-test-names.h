// SPDX-License-Identifier: LGPL-2.1-or-later
// The names and paths the service publishes, as tests check them. They are
// written out here rather than taken from the daemon's headers, so that a
// change there shows as a failing test.

#pragma once

#include <string>

namespace kvconf::test
{

inline constexpr const char *kBusName = "com.tevo.AddonDevMode1";
inline constexpr const char *kObjectPath = "/com/tevo/AddonDevMode1";
inline constexpr const char *kInterface = "com.tevo.AddonDevMode1";

inline constexpr const char *kConfigDir = "/etc/korvaneconf";
inline constexpr const char *kConfigPath = "/etc/korvaneconf/devmode.conf";
inline constexpr const char *kLockDir = "/var/lock/korvaneconf";
inline constexpr const char *kLockPath = "/var/lock/korvaneconf/devmode.lock";

inline constexpr const char *kDbusFailed = "com.tevo.AddonDevMode1.Error.DBusFailed";
inline constexpr const char *kAuthFailed = "org.gtk.GDBus.UnmappedGError.Quark._korvaneconf.Code2";
inline constexpr const char *kNotAuthorized =
    "org.gtk.GDBus.UnmappedGError.Quark._korvaneconf.Code3";

inline const std::string kStartLine = "Starting Korvane configuration service";
inline const std::string kAcquiredLine =
    "on_name_acquired: Acquired the name com.tevo.AddonDevMode1 on "
    "the system bus for path /com/tevo/AddonDevMode1";

} // namespace kvconf::test
