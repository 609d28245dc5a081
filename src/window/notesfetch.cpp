/*
 * Downloads one resource piece by piece, checking the size limits before each piece is stored. The
 * answer is shared by the two reply handlers: readyRead adds to it and aborts the transfer once a
 * limit is passed, and finished settles the result and hands it to `done`. Fetches given the same
 * `pageBytes` draw on one allowance for the page.
 */
#include "window/notesfetch.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <memory>

#include "update/trust.h"
#include "window/patchnotes.h"

bool SameNotesOrigin(const QUrl& origin, const QUrl& url) {
    const int defaultPort = origin.scheme() == QLatin1String("https") ? 443 : 80;
    return url.scheme() == origin.scheme() &&
           url.host().compare(origin.host(), Qt::CaseInsensitive) == 0 &&
           url.port(defaultPort) == origin.port(defaultPort);
}

void FetchNotesResource(QNetworkAccessManager& network, const QUrl& origin, const QUrl& url,
                        qint64& pageBytes, QObject* context,
                        std::function<void(const NotesAnswer&)> done) {
    if (!SameNotesOrigin(origin, url)) {
        NotesAnswer refused;
        refused.refused = true;
        // Here `done` runs before this function returns, so a caller must be ready for it by the
        // time of the call.
        done(refused);
        return;
    }
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::SameOriginRedirectPolicy);
    request.setRawHeader("Accept-Encoding", "identity");
    ApplyTrustAnchors(request);
    QNetworkReply* reply = network.get(request);
    // Bounds what the reply holds between two reads, so the caps are checked before much more has
    // piled up.
    reply->setReadBufferSize(1024 * 1024);
    auto answer = std::make_shared<NotesAnswer>();
    // False, and nothing kept, once the resource or the page passes its cap.
    auto take = [answer, &pageBytes](const QByteArray& bytes) {
        // Exactly reaching a cap is still allowed. Once refused, later pieces are refused too,
        // while bytes already added to pageBytes stay counted.
        if (answer->refused || answer->body.size() + bytes.size() > kMostPatchNotesResourceBytes ||
            pageBytes + bytes.size() > kMostPatchNotesBytes) {
            answer->refused = true;
            answer->body.clear();
            return false;
        }
        answer->body.append(bytes);
        pageBytes += bytes.size();
        return true;
    };
    QObject::connect(reply, &QIODevice::readyRead, context, [reply, take] {
        if (!take(reply->readAll())) {
            // Aborting makes the reply finish with an error, so `done` is still reached through
            // the handler below, with `refused` set.
            reply->abort();
        }
    });
    QObject::connect(
        reply, &QNetworkReply::finished, context, [reply, answer, take, done = std::move(done)] {
            reply->deleteLater();
            // The last read picks up bytes not yet taken by readyRead, and these can still pass a
            // cap. After an error nothing more is read.
            answer->ok = reply->error() == QNetworkReply::NoError && take(reply->readAll());
            if (!answer->ok) {
                answer->body.clear();
            }
            answer->contentType = reply->header(QNetworkRequest::ContentTypeHeader).toByteArray();
            done(*answer);
        });
}
