// One resource of the patch notes, fetched by the launcher's network access
// as both views need it: from the page's own origin only (scheme, host and
// port; a redirect too), with the trust anchors, unencoded (inflated by the
// toolkit, a small answer could grow without bound), and within the caps of
// patchnotes.h.
#pragma once

#include <QByteArray>
#include <QUrl>

#include <functional>

class QNetworkAccessManager;
class QObject;

struct NotesAnswer {
    bool ok = false;
    // Of another origin, or more than its cap or the page's: not the page's
    // to load (as against a failed transfer).
    bool refused = false;
    QByteArray body;
    QByteArray contentType; // as the server sent it
};

// Calls `done` once, in `context`'s thread, unless `context` goes first.
// `pageBytes` counts what the whole page has brought; it must live as long
// as `context`.
void FetchNotesResource(QNetworkAccessManager& network, const QUrl& origin, const QUrl& url,
                        qint64& pageBytes, QObject* context,
                        std::function<void(const NotesAnswer&)> done);

// The same scheme, host and port.
bool SameNotesOrigin(const QUrl& origin, const QUrl& url);
