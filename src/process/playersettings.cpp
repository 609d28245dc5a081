/*
 * Moves the player's settings between a PlayerSettings value and a per-user INI file. Each load or
 * save opens its own QSettings through Stored(), and both use the same four keys, so a key renamed
 * on one side must be renamed on the other. Loading checks what it reads, since the file can be
 * edited by hand; saving writes the values as they are.
 */
#include "process/playersettings.h"

#include <QDir>
#include <QSettings>

#include <algorithm>
#include <cmath>
#include <memory>

namespace {

// One format on every system, so that the file is where the README says and
// a test can point its folder elsewhere (QSettings::setPath).
std::unique_ptr<QSettings> Stored() {
    return std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope,
                                       QStringLiteral("Torvaniel"), QStringLiteral("Launcher"));
}

// These words are the stored form that LoadPlayerSettings compares with; "system" needs no branch
// there, since any other text leaves the default.
const char* ProxyName(PlayerSettings::Proxy proxy) {
    switch (proxy) {
    case PlayerSettings::Proxy::None:
        return "none";
    case PlayerSettings::Proxy::Manual:
        return "manual";
    case PlayerSettings::Proxy::System:
        break;
    }
    return "system";
}

} // namespace

std::int64_t PlayerSettings::SpeedLimitBytes() const {
    // Written as a negation so that NaN, which compares false with everything, also gives no
    // limit.
    if (!(speedLimitMegabytes > 0)) {
        return 0;
    }
    // A tiny positive limit would round to 0, which means none, so the least is 1: 0.0000001 makes
    // about 0.105 bytes, rounds to 0 and returns 1, while 1.5 returns 1572864.
    return std::max<std::int64_t>(
        1, static_cast<std::int64_t>(std::llround(speedLimitMegabytes * 1048576.0)));
}

bool PlayerSettings::operator==(const PlayerSettings& other) const {
    return speedLimitMegabytes == other.speedLimitMegabytes && proxy == other.proxy &&
           proxyHost == other.proxyHost && proxyPort == other.proxyPort;
}

PlayerSettings LoadPlayerSettings() {
    const std::unique_ptr<QSettings> stored = Stored();
    PlayerSettings settings;
    bool ok = false;
    const double limit = stored->value(QStringLiteral("download/speedLimitMBps")).toDouble(&ok);
    if (ok && std::isfinite(limit) && limit > 0 && limit <= kMostSpeedLimitMegabytes) {
        settings.speedLimitMegabytes = limit;
    }
    const QString proxy = stored->value(QStringLiteral("proxy/mode")).toString();
    if (proxy == QLatin1String("none")) {
        settings.proxy = PlayerSettings::Proxy::None;
    } else if (proxy == QLatin1String("manual")) {
        const QString host = stored->value(QStringLiteral("proxy/host")).toString().trimmed();
        // Reuses the flag of the speed limit, which has been acted on by now.
        const int port = stored->value(QStringLiteral("proxy/port")).toInt(&ok);
        // A proxy named by hand that cannot be used is no proxy the player
        // chose: the system's stands in.
        if (!host.isEmpty() && ok && port > 0 && port <= 65535) {
            settings.proxy = PlayerSettings::Proxy::Manual;
            settings.proxyHost = host.toStdString();
            settings.proxyPort = port;
        }
    }
    return settings;
}

bool SavePlayerSettings(const PlayerSettings& settings, std::string& failure) {
    const std::unique_ptr<QSettings> stored = Stored();
    stored->setValue(QStringLiteral("download/speedLimitMBps"), settings.speedLimitMegabytes);
    stored->setValue(QStringLiteral("proxy/mode"), QString::fromLatin1(ProxyName(settings.proxy)));
    if (settings.proxy == PlayerSettings::Proxy::Manual) {
        stored->setValue(QStringLiteral("proxy/host"), QString::fromStdString(settings.proxyHost));
        stored->setValue(QStringLiteral("proxy/port"), settings.proxyPort);
    } else {
        stored->remove(QStringLiteral("proxy/host"));
        stored->remove(QStringLiteral("proxy/port"));
    }
    // Writes now rather than at destruction, so that status() can tell of a failed write.
    stored->sync();
    if (stored->status() != QSettings::NoError) {
        failure = stored->status() == QSettings::AccessError ? "it cannot be written"
                                                             : "it is not a settings file";
        return false;
    }
    return true;
}

std::string PlayerSettingsPath() {
    return QDir::toNativeSeparators(Stored()->fileName()).toStdString();
}
