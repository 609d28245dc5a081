/*
 * Puts the player's proxy choice into Qt's application-wide proxy state, so no network manager has
 * to be given a proxy of its own.
 */
#include "update/proxy.h"

#include <QNetworkProxy>
#include <QNetworkProxyFactory>

void ApplyProxy(const PlayerSettings& settings) {
    switch (settings.proxy) {
    case PlayerSettings::Proxy::System:
        QNetworkProxyFactory::setUseSystemConfiguration(true);
        return;
    case PlayerSettings::Proxy::None:
        // Both fixed choices leave the system's configuration first, then set their own proxy.
        QNetworkProxyFactory::setUseSystemConfiguration(false);
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
        return;
    case PlayerSettings::Proxy::Manual:
        QNetworkProxyFactory::setUseSystemConfiguration(false);
        // Host and port only, no login; the port must fit 16 bits, as the cast keeps no more.
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy,
                                                         QString::fromStdString(settings.proxyHost),
                                                         static_cast<quint16>(settings.proxyPort)));
        return;
    }
}
