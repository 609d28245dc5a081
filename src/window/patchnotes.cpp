#include "window/patchnotes.h"

#include <QBuffer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>

#include "process/settings.h"
#include "update/trust.h"

namespace {

const QByteArray kScheme = QByteArrayLiteral("launcher-notes");

// Serves a launcher-notes: URL with the bytes of the same https URL.
class AnchoredFetch : public QWebEngineUrlSchemeHandler {
public:
    explicit AnchoredFetch(QObject* parent) : QWebEngineUrlSchemeHandler(parent) {}

    void requestStarted(QWebEngineUrlRequestJob* job) override {
        QUrl url = job->requestUrl();
        url.setScheme(QStringLiteral("https"));
        QNetworkRequest request(url);
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                             QNetworkRequest::NoLessSafeRedirectPolicy);
        ApplyTrustAnchors(request);
        QNetworkReply* reply = network_.get(request);
        // The engine may drop the job (the page went elsewhere) before the
        // answer comes.
        QPointer<QWebEngineUrlRequestJob> alive(job);
        connect(reply, &QNetworkReply::finished, this, [reply, alive] {
            reply->deleteLater();
            if (!alive) {
                return;
            }
            if (reply->error() != QNetworkReply::NoError) {
                alive->fail(QWebEngineUrlRequestJob::RequestFailed);
                return;
            }
            auto* body = new QBuffer(alive.data()); // goes with the job
            body->setData(reply->readAll());
            body->open(QIODevice::ReadOnly);
            // The engine takes a bare media type here; parameters such as a
            // charset make it refuse the answer.
            QByteArray type = reply->header(QNetworkRequest::ContentTypeHeader).toByteArray();
            type = type.left(type.indexOf(';')).trimmed();
            alive->reply(type.isEmpty() ? QByteArrayLiteral("text/html") : type, body);
        });
    }

private:
    QNetworkAccessManager network_;
};

// Nothing of the page reaches the network but through AnchoredFetch.
class OnlyAnchored : public QWebEngineUrlRequestInterceptor {
public:
    explicit OnlyAnchored(QObject* parent) : QWebEngineUrlRequestInterceptor(parent) {}

    void interceptRequest(QWebEngineUrlRequestInfo& info) override {
        const QString scheme = info.requestUrl().scheme();
        if (scheme == QLatin1String("http") || scheme == QLatin1String("https") ||
            scheme == QLatin1String("ws") || scheme == QLatin1String("wss") ||
            scheme == QLatin1String("ftp")) {
            info.block(true);
        }
    }
};

} // namespace

void RegisterPatchNotesScheme() {
    QWebEngineUrlScheme scheme(kScheme);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::HostAndPort);
    scheme.setDefaultPort(443);
    // As https is: a secure origin of its own.
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme);
    QWebEngineUrlScheme::registerScheme(scheme);
}

void LoadPatchNotes(QWebEngineView& view, QWidget& owner) {
    QUrl url(QString::fromUtf8(patchNotesUrl.c_str()), QUrl::TolerantMode);
    if (trustedCaPem.empty() || url.scheme() != QLatin1String("https")) {
        view.load(url);
        return;
    }
    // Off the record, as the view's own profile is not: nothing of the page
    // is kept on disk.
    auto* profile = new QWebEngineProfile(&owner);
    profile->installUrlSchemeHandler(kScheme, new AnchoredFetch(profile));
    profile->setUrlRequestInterceptor(new OnlyAnchored(profile));
    view.setPage(new QWebEnginePage(profile, &view));
    url.setScheme(QString::fromLatin1(kScheme));
    view.load(url);
}
