/*
 * Answers HTTP/1.1 GET requests from a table of routes on the event loop of the thread that owns
 * it, and misbehaves on demand. Accept hooks each new connection to Answer, which gathers a head,
 * picks a response, applies storms, ranges and faults, writes the headers and passes the body to
 * SendPieces; Finish then closes the connection or readies it for the next request. The state of
 * one connection lives in dynamic properties on its socket, while counters and logs are kept per
 * path or for the whole server. Outage, StatusFor and the route table can change between requests.
 */
#include "support/httpserver.h"

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <QDateTime>
#include <QFile>
#include <QLocale>
#include <QPointer>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>

namespace {

// A file that cannot be opened reads as empty, so UseTls would then hold a null certificate and
// the listener would go on speaking plain HTTP.
QByteArray ReadFile(const std::string& path) {
    QFile file(QString::fromStdString(path));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The value of the named header (lower case) in a request's head, or empty.
QByteArray HeaderValue(const QByteArray& head, const QByteArray& name) {
    for (const QByteArray& line : head.split('\n')) {
        const int colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == name) {
            return line.mid(colon + 1).trimmed();
        }
    }
    return QByteArray();
}

} // namespace

// The certificate is looked at for each connection, so UseTls affects those accepted later and
// leaves open ones as they are.
void Listener::incomingConnection(qintptr descriptor) {
    if (certificate.isNull()) {
        QTcpServer::incomingConnection(descriptor);
        return;
    }
    auto* socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    socket->setLocalCertificate(certificate);
    socket->setPrivateKey(key);
    socket->setPeerVerifyMode(QSslSocket::VerifyNone);
    // A client that refuses the certificate just goes away.
    connect(socket, QOverload<const QList<QSslError>&>::of(&QSslSocket::sslErrors), socket, [] {});
    // The override replaces the base class's queueing, so the socket must be added by hand or
    // nextPendingConnection() would never return it. The handshake goes on in the event loop, and
    // readyRead then delivers decrypted bytes.
    socket->startServerEncryption();
    addPendingConnection(socket);
}

void HttpServer::UseTls(const std::string& certificateFile, const std::string& keyFile) {
    server_.certificate = QSslCertificate(ReadFile(certificateFile), QSsl::Pem);
    // The key is parsed as an elliptic curve key; an RSA key file would give a null key.
    server_.key = QSslKey(ReadFile(keyFile), QSsl::Ec, QSsl::Pem);
}

HttpServer::HttpServer() {
    // Port 0 lets the system choose a free port, which Origin() reads back.
    server_.listen(QHostAddress(QHostAddress::LocalHost), 0);
    Accept();
}

HttpServer::HttpServer(const QString& address, quint16 port) {
    server_.listen(QHostAddress(address), port);
    Accept();
}

void HttpServer::Accept() {
    connect(&server_, &QTcpServer::newConnection, this, [this] {
        // One newConnection signal may stand for several waiting connections, hence the loop.
        while (QTcpSocket* socket = server_.nextPendingConnection()) {
            ++connections_;
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { Answer(socket); });
            connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
                Done(socket);
                socket->deleteLater();
            });
        }
    });
}

std::string HttpServer::Origin() const {
    // Address and port come from the live listener, so ask while it listens: during an outage the
    // port reads as 0.
    return (server_.certificate.isNull() ? "http://" : "https://") +
           server_.serverAddress().toString().toStdString() + ":" +
           std::to_string(server_.serverPort());
}

void HttpServer::Serve(const QString& path, const Response& response) {
    // A second call for a path replaces its response but leaves its request count, so `faultTimes`
    // also counts requests made before the change.
    routes_.insert(path, response);
}

void HttpServer::Serve(const QString& path, const QByteArray& contentType, const QByteArray& body) {
    Response response;
    response.contentType = contentType;
    response.body = body;
    Serve(path, response);
}

void HttpServer::Outage(int milliseconds) {
    // Both must be read before close(), which resets them.
    const quint16 port = server_.serverPort();
    const QHostAddress address = server_.serverAddress();
    server_.close();
#ifndef _WIN32
    // The port stays the server's while it is gone: bound and not listening,
    // it refuses every connection as a closed port does, and no other
    // program's connection can take it meanwhile (the listener could not
    // come back to a port in use: the run would never see the server again).
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    // On Linux, sockets with this option may share a port while none of them listens. QTcpServer
    // sets it too on Unix, which lets the listener bind again while the holder still has the port.
    const int on = 1;
    ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_port = htons(port);
    bound.sin_addr.s_addr = htonl(address.toIPv4Address());
    ::bind(holder, reinterpret_cast<const sockaddr*>(&bound), sizeof bound);
#else
    const int holder = -1;
#endif
    // close() only stops listening; open connections have to be aborted one by one. Each abort
    // runs Done through disconnected, and deleteLater keeps the pointers in this list valid during
    // the loop.
    for (QTcpSocket* socket : server_.findChildren<QTcpSocket*>()) {
        socket->abort();
    }
    QTimer::singleShot(milliseconds, this, [this, address, port, holder] {
        // Listening comes before the holder is closed, so the port is never free in between.
        server_.listen(address, port);
#ifndef _WIN32
        ::close(holder);
#else
        (void)holder;
#endif
    });
}

void HttpServer::StatusFor(int status, int milliseconds) {
    stormStatus_ = status;
    // A wall-clock deadline that Answer compares on each request; a later call replaces it, and 0
    // milliseconds ends the storm.
    stormUntilMs_ = QDateTime::currentMSecsSinceEpoch() + milliseconds;
}

// Runs both when a response finishes and when the socket disconnects. The flag makes each request
// lower the count once, whichever comes first.
void HttpServer::Done(QTcpSocket* socket) {
    if (socket->property("answering").toBool()) {
        socket->setProperty("answering", false);
        --atOnce_;
    }
}

// Entered from readyRead, and from Finish for a request that has already arrived. "answered" holds
// back further requests until Finish clears it; "answering" only marks that this one is in
// atOnce_.
void HttpServer::Answer(QTcpSocket* socket) {
    if (socket->property("answered").toBool()) {
        // A request sent before this answer is out waits its turn.
        socket->setProperty("request",
                            socket->property("request").toByteArray() + socket->readAll());
        return;
    }
    if (socket->property("dropNext").toBool()) {
        socket->abort(); // and Done, through disconnected
        return;
    }
    // Requests here are GETs without a body: the head is all there is.
    QByteArray request = socket->property("request").toByteArray() + socket->readAll();
    // A head may arrive in parts: "GET /a HT" is kept here until a later readyRead brings the
    // rest.
    socket->setProperty("request", request);
    if (request.indexOf("\r\n\r\n") < 0) {
        return;
    }
    // Anything after the head is the next request, taken once this one is
    // answered.
    const int headEnd = request.indexOf("\r\n\r\n") + 4;
    // For "GET /a HTTP/1.1\r\n\r\n" the blank line is found at 15, so the head ends at 19 and
    // whatever follows is kept.
    socket->setProperty("request", request.mid(headEnd));
    request.truncate(headEnd);
    socket->setProperty("answered", true);
    socket->setProperty("answering", true);
    socket->setProperty("responses", socket->property("responses").toInt() + 1);
    mostAtOnce_ = std::max(mostAtOnce_, ++atOnce_);

    const QList<QByteArray> requestLine = request.left(request.indexOf("\r\n")).split(' ');
    // As a static server does, the path is looked up as the name it
    // encodes, and the query is ignored.
    const QByteArray target = requestLine.size() >= 2 ? requestLine[1] : QByteArray();
    const int queryAt = target.indexOf('?');
    // The query is cut off before decoding, so "/a%20b?x=1" looks up "/a b", while an encoded
    // "%3F" stays part of the name.
    const QString path = QString::fromUtf8(
        QByteArray::fromPercentEncoding(queryAt < 0 ? target : target.left(queryAt)));
    if (outageAtNextRequest_ > 0 && path != outageSpares_) {
        const int milliseconds = outageAtNextRequest_;
        // Cleared first so that the outage starts once. Returning before the counters below keeps
        // this request out of Requests() and the logs; the abort takes it out of atOnce_ again.
        outageAtNextRequest_ = 0;
        Outage(milliseconds); // this connection too
        return;
    }
    requests_[path] += 1;
    lastRequests_[path] = request;
    requestLines_.push_back(request.left(request.indexOf("\r\n")));
    rangesAsked_[path].push_back(HeaderValue(request, "range"));
    queriesAsked_[path].push_back(queryAt < 0 ? QByteArray() : target.mid(queryAt + 1));

    Response response;
    if (routes_.contains(path)) {
        response = routes_.value(path);
    } else {
        response.status = 404;
        response.contentType = "text/plain";
        response.body = "not found";
    }
    // The count already includes this request: with `faultTimes` 2, requests 1 and 2 meet the
    // fault and the third does not.
    if (response.faultTimes > 0 && requests_[path] > response.faultTimes) {
        response.fault = Fault::None;
    }
    // Placed after the route's own fault is settled, so a storm replaces it, and a 404 as well.
    // Such answers carry no Retry-After.
    if (QDateTime::currentMSecsSinceEpoch() < stormUntilMs_) {
        response.fault = Fault::Status;
        response.failStatus = stormStatus_;
        response.retryAfterDateIn = -1;
        response.retryAfter.clear();
    }
    if (response.fault == Fault::Status && response.retryAfterDateIn >= 0) {
        response.retryAfter =
            QLocale::c()
                .toString(QDateTime::currentDateTimeUtc().addSecs(response.retryAfterDateIn),
                          QStringLiteral("ddd, dd MMM yyyy hh:mm:ss"))
                .toLatin1() +
            " GMT";
    }
    if (response.fault == Fault::Status) {
        response.status = response.failStatus;
        response.contentType = "text/plain";
        response.body = "busy";
        // From here on this is an ordinary short answer: it goes out through SendPieces and the
        // connection stays open for the retry.
        response.fault = Fault::None;
    } else {
        response.retryAfter.clear();
    }
    QByteArray contentRange;
    const QByteArray range = HeaderValue(request, "range");
    const QByteArray ifRange = HeaderValue(request, "if-range");
    // Validators are compared as whole strings, dates included. Without If-Range the range always
    // counts as current.
    const bool rangeCurrent =
        ifRange.isEmpty() || (!response.etag.isEmpty() && ifRange == response.etag) ||
        (!response.lastModified.isEmpty() && ifRange == response.lastModified);
    if (response.status == 200 && range.startsWith("bytes=") && !range.contains(',') &&
        rangeCurrent && response.ranges != Ranges::None && response.ranges != Ranges::WholeBody) {
        // "bytes=N-" or "bytes=N-M": one range, as the launcher asks.
        const QByteArray span = range.mid(6);
        const int dash = span.indexOf('-');
        bool number = false;
        qint64 from = span.left(dash).toLongLong(&number);
        bool lastNumber = true;
        qint64 last = dash + 1 < span.size() ? span.mid(dash + 1).toLongLong(&lastNumber)
                                             : response.body.size() - 1;
        // With a 10-byte body, "bytes=4-" gives 4 to 9 and "bytes=4-20" is clamped to the same.
        // "bytes=10-" starts past the end and "bytes=-5" has no first number, so both get the
        // whole body with 200.
        last = std::min<qint64>(last, response.body.size() - 1);
        if (dash > 0 && number && lastNumber && from <= last) {
            if (response.ranges == Ranges::WrongOffset) {
                // The header and the bytes both shift: a request for 4-9 is answered with "bytes
                // 5-9/10" and five bytes.
                ++from;
            }
            // The total must be taken before the body is replaced by the slice below.
            contentRange = "bytes " + QByteArray::number(from) + "-" + QByteArray::number(last) +
                           "/" + QByteArray::number(response.body.size());
            response.status = 206;
            response.body =
                response.body.mid(static_cast<int>(from), static_cast<int>(last - from + 1));
            if (response.ranges == Ranges::WrongBytes && !response.body.isEmpty()) {
                // Flipping the lowest bit of the middle byte leaves length and headers right, so
                // only a check of the content can notice.
                response.body[response.body.size() / 2] =
                    static_cast<char>(response.body[response.body.size() / 2] ^ 1);
            }
        }
    }
    const QByteArray ifNoneMatch = HeaderValue(request, "if-none-match");
    if (!response.etag.isEmpty() && ifNoneMatch == response.etag) {
        notModified_[path] += 1;
        response.status = 304;
        response.body.clear();
        response.fault = Fault::None;
    }
    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + " " +
                      (response.status < 300 ? "OK" : "Other") + "\r\n";
    head += "Content-Type: " + response.contentType + "\r\n";
    if (response.status != 304) {
        // This is the full size even when a fault cuts the body: with 100 bytes and `faultAfter`
        // 40, the client is promised 100 and gets 40.
        head += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
    }
    if (!response.etag.isEmpty()) {
        head += "ETag: " + response.etag + "\r\n";
    }
    if (!response.lastModified.isEmpty()) {
        head += "Last-Modified: " + response.lastModified + "\r\n";
    }
    if (response.ranges != Ranges::None) {
        head += "Accept-Ranges: bytes\r\n";
    }
    if (!contentRange.isEmpty()) {
        head += "Content-Range: " + contentRange + "\r\n";
    }
    if (!response.retryAfter.isEmpty()) {
        head += "Retry-After: " + response.retryAfter + "\r\n";
    }
    if (!response.contentEncoding.isEmpty()) {
        head += "Content-Encoding: " + response.contentEncoding + "\r\n";
    }
    if (!response.location.isEmpty()) {
        head += "Location: " + response.location + "\r\n";
    }
    const bool closing = response.fault != Fault::None || ClosesAfterThis(socket);
    // A silent close leaves this header out, so the client believes it can reuse the connection.
    if (closing && (announceClose_ || response.fault != Fault::None)) {
        head += "Connection: close\r\n";
    }
    head += "\r\n";
    socket->write(head);

    switch (response.fault) {
    case Fault::None:
    case Fault::Status:
        bytesSent_[path] += response.body.size();
        // At least one piece, since SendPieces divides by the number.
        SendPieces(socket, response.body, std::max(1, response.pieces), response.pieceDelayMs);
        return;
    case Fault::CutBody:
        bytesSent_[path] += std::min<qint64>(response.body.size(), response.faultAfter);
        socket->write(response.body.left(response.faultAfter));
        socket->flush();
        socket->disconnectFromHost();
        return;
    case Fault::ResetBody:
        bytesSent_[path] += std::min<qint64>(response.body.size(), response.faultAfter);
        socket->write(response.body.left(response.faultAfter));
        // abort() discards what is still buffered, so the bytes are first handed to the system.
        // disconnectFromHost() above instead sends what is pending before closing.
        socket->flush();
        socket->abort();
        return;
    case Fault::StallBody:
        bytesSent_[path] += std::min<qint64>(response.body.size(), response.faultAfter);
        socket->write(response.body.left(response.faultAfter));
        socket->flush();
        // Finish is not called, so the request stays counted in atOnce_ until the connection ends.
        return; // and nothing more, until the client gives up
    }
}

void HttpServer::Flush() {
    for (QTcpSocket* socket : server_.findChildren<QTcpSocket*>()) {
        // flush() returns false when nothing could be written, which ends the loop instead of
        // spinning on a full system buffer.
        while (socket->bytesToWrite() > 0 && socket->flush()) {
        }
    }
}

void HttpServer::SendPieces(QTcpSocket* socket, QByteArray body, int pieces, int delay) {
    // Rounded up: 10 bytes in 3 pieces go as 4, 4 and 2. Small bodies may take fewer pieces than
    // asked, as 5 bytes in 4 go as 2, 2 and 1. An empty body finishes at once.
    SendPiecesFrom(socket, body, 0, std::max(1, (body.size() + pieces - 1) / pieces), delay);
}

void HttpServer::SendPiecesFrom(QTcpSocket* socket, const QByteArray& body, int from, int pieceSize,
                                int delay) {
    // The body is shared, never copied: a large file sent slowly costs no
    // more than sent at once.
    const int size = std::min(pieceSize, body.size() - from);
    socket->write(body.constData() + from, size);
    if (from + size >= body.size()) {
        Finish(socket);
        return;
    }
    // The client may disconnect during the delay and the socket be deleted; the pointer is then
    // null and the sending stops.
    QPointer<QTcpSocket> alive(socket);
    QTimer::singleShot(delay, this, [this, alive, body, from, size, pieceSize, delay] {
        if (alive) {
            SendPiecesFrom(alive, body, from + size, pieceSize, delay);
        }
    });
}

bool HttpServer::ClosesAfterThis(QTcpSocket* socket) const {
    // Answer has already counted the current request, so with closeAfter_ 1 the first response is
    // the last.
    return closeAfter_ > 0 && socket->property("responses").toInt() >= closeAfter_;
}

void HttpServer::Finish(QTcpSocket* socket) {
    const bool last = ClosesAfterThis(socket);
    if (last && announceClose_) {
        socket->disconnectFromHost();
        return;
    }
    // Must precede the Answer call below, or a waiting request on the same connection would count
    // as a second one at the same time.
    Done(socket);
    socket->setProperty("dropNext", last);
    socket->setProperty("answered", false);
    // Bytes already read or waiting may bring no further readyRead, so the next request is taken
    // up here. With "dropNext" set, Answer resets the connection instead.
    if (!socket->property("request").toByteArray().isEmpty() || socket->bytesAvailable() > 0) {
        Answer(socket);
    }
}
