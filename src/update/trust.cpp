#include "update/trust.h"

#include <QNetworkRequest>
#include <QSslConfiguration>

#include <mutex>

#include "process/settings.h"

QList<QSslCertificate> TrustAnchors() {
    // Parsed once for each text: tests assign the setting. Every transfer
    // thread asks.
    static std::mutex mutex;
    static std::string parsedText;
    static QList<QSslCertificate> anchors;
    std::lock_guard<std::mutex> lock(mutex);
    if (parsedText != trustedCaPem) {
        parsedText = trustedCaPem;
        anchors = QSslCertificate::fromData(QByteArray::fromStdString(trustedCaPem), QSsl::Pem);
    }
    return anchors;
}

void ApplyTrustAnchors(QNetworkRequest& request) {
    if (trustedCaPem.empty()) {
        return;
    }
    QSslConfiguration configuration = request.sslConfiguration();
    // Setting the roots also stops the system's roots from being loaded
    // when a chain is checked. A text with no certificate in it trusts
    // nothing, never everything.
    configuration.setCaCertificates(TrustAnchors());
    request.setSslConfiguration(configuration);
}
