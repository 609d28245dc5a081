// The player's own settings: a download speed limit and the proxy. They are
// kept per user, where the system keeps such settings (an INI file in the
// roaming application data on Windows, in the XDG config folder elsewhere:
// Torvaniel/Launcher.ini), never in the install, which the launcher
// rewrites. No login of a proxy is ever kept.
#pragma once

#include <cstdint>
#include <string>

struct PlayerSettings {
    // Megabytes a second, in the progress line's megabytes (1,048,576
    // bytes); 0: none.
    double speedLimitMegabytes = 0;
    enum class Proxy { System, None, Manual };
    Proxy proxy = Proxy::System;
    std::string proxyHost; // Manual only
    int proxyPort = 0;

    // The limit in bytes a second; 0: none.
    std::int64_t SpeedLimitBytes() const;
    bool operator==(const PlayerSettings& other) const;
};

// The highest limit the dialog takes: higher is no limit a player meets.
constexpr double kMostSpeedLimitMegabytes = 10000;

// What is stored, each value checked: one that is missing or not valid
// reads as its default.
PlayerSettings LoadPlayerSettings();
// Writes them; false, with the reason, when they could not be written.
bool SavePlayerSettings(const PlayerSettings& settings, std::string& failure);
// Where they are kept, as the system writes the path.
std::string PlayerSettingsPath();
