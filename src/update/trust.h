// What the update server's TLS connections may end in. A publisher who runs
// their own CA, or who does not want any public CA to speak for their
// server, compiles its certificates in; then no other root counts, the
// system's store included.
#pragma once

#include <QList>
#include <QSslCertificate>

class QNetworkRequest;

// The certificates of trustedCaPem; empty when none are set.
QList<QSslCertificate> TrustAnchors();

// Makes the anchors, when there are any, the only roots that the request's
// connection may be verified against.
void ApplyTrustAnchors(QNetworkRequest& request);
