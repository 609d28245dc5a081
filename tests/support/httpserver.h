// A small HTTP/1.1 server on 127.0.0.1 with an ephemeral port, running on the
// test's own event loop. Each path answers with a status and a body, or with
// one of the faults a real server or network shows. Connections are kept
// alive between requests, as real servers do, unless told otherwise.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QTcpServer>

#include <string>

class QTcpSocket;

// Accepts plain TCP, or TLS with a certificate once one is given.
class Listener : public QTcpServer {
public:
    QSslCertificate certificate;
    QSslKey key;

protected:
    void incomingConnection(qintptr descriptor) override;
};

class HttpServer : public QObject {
public:
    enum class Fault {
        None,
        CutBody,   // sends `faultAfter` bytes of the body, then closes
        ResetBody, // sends `faultAfter` bytes of the body, then resets
        StallBody, // sends `faultAfter` bytes of the body, then nothing at all
        Status,    // answers `failStatus`, with `retryAfter` if given, and no body
    };
    // How a request for a range of the body is answered.
    enum class Ranges {
        None,        // never: the whole body, with 200
        Honour,      // "bytes=N-" or "bytes=N-M", with 206 and its Content-Range
        WholeBody,   // Accept-Ranges, and yet 200 with the whole body
        WrongOffset, // 206 with the range one byte later than asked
        WrongBytes,  // 206 as asked, with one byte of the range changed
    };

    struct Response {
        int status = 200;
        QByteArray contentType = "application/octet-stream";
        QByteArray body;
        Fault fault = Fault::None;
        int faultAfter = 0;
        // Only the first this many requests for the path meet the fault
        // (0: every one); the rest are answered whole.
        int faultTimes = 0;
        int failStatus = 503;
        // A "Retry-After" header on the fault's answers (Fault::Status); or,
        // from 0 on, one that names the time this many seconds after the
        // answer as an HTTP date.
        QByteArray retryAfter;
        int retryAfterDateIn = -1;
        Ranges ranges = Ranges::None;
        // A "Last-Modified" header; an If-Range that names neither it nor
        // the ETag gets the whole body.
        QByteArray lastModified;
        // Sent in this many pieces, `pieceDelayMs` apart (a slow server).
        int pieces = 1;
        int pieceDelayMs = 0;
        // A "Location" header, for redirects.
        QByteArray location;
        // An "ETag" header; a request whose If-None-Match names it gets a
        // 304 Not Modified without a body.
        QByteArray etag;
        // A "Content-Encoding" header (the body is sent as it is given).
        QByteArray contentEncoding;
    };

    static Response Reply(int status, const QByteArray& contentType, const QByteArray& body) {
        Response response;
        response.status = status;
        response.contentType = contentType;
        response.body = body;
        return response;
    }

    HttpServer();
    // A loopback port that nothing listens on now, for a server of another
    // kind that a test starts.
    static int FreePort() {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        return probe.serverPort();
    }
    // On a loopback address and port of the caller's choosing, for a program
    // whose server is compiled in; Listening() says whether it got them.
    HttpServer(const QString& address, quint16 port);
    bool Listening() const { return server_.isListening(); }
    // From now on every connection speaks TLS with this certificate and key
    // (PEM files).
    void UseTls(const std::string& certificateFile, const std::string& keyFile);
    // "http://<address>:<port>", or https:// once TLS is on, with no slash
    // at the end.
    std::string Origin() const;
    void Serve(const QString& path, const Response& response);
    void Serve(const QString& path, const QByteArray& contentType, const QByteArray& body);
    // Number of requests for the path so far.
    int Requests(const QString& path) const { return requests_.value(path); }
    // Hands what every connection has written so far to the system, so that
    // it reaches the client without this server's event loop.
    void Flush();
    // The head of the last request for the path, request line included.
    QByteArray LastRequest(const QString& path) const { return lastRequests_.value(path); }
    // Body bytes sent for the path so far, faults included.
    qint64 BytesSent(const QString& path) const { return bytesSent_.value(path); }
    // The Range header of each request for the path, in order ("" for none).
    QList<QByteArray> RangesAsked(const QString& path) const { return rangesAsked_.value(path); }
    // The query of each request for the path, in order ("" for none).
    QList<QByteArray> QueriesAsked(const QString& path) const { return queriesAsked_.value(path); }
    // Every request for any path, request line only, oldest first.
    const QList<QByteArray>& RequestLines() const { return requestLines_; }
    // Refuses every connection for this long, and drops those that are
    // open: the server is gone for a while.
    void Outage(int milliseconds);
    // The same, from the next request on: that one's connection is reset.
    // (An outage that begins with the server's first request, however long
    // the client takes to send it.)
    // (A request for `spared` does not begin it, and is answered.)
    void OutageFromNextRequest(int milliseconds, const QString& spared = QString()) {
        outageAtNextRequest_ = milliseconds;
        outageSpares_ = spared;
    }
    // Answers every request with `status` for this long from now, whatever
    // its path: a storm of 429 or 503.
    void StatusFor(int status, int milliseconds);
    // Serves every path the other serves now, as it serves it: a mirror.
    void ServeAllOf(const HttpServer& other) { routes_ = other.routes_; }
    // Requests for the path answered with 304 Not Modified.
    int NotModified(const QString& path) const { return notModified_.value(path); }
    // The most requests that were being answered at one time.
    int MostAtOnce() const { return mostAtOnce_; }
    // Connections accepted so far.
    int Connections() const { return connections_; }
    // Closes a connection once it has answered `responses` requests (0: only
    // when the client does). Announced, the last response says
    // "Connection: close"; silent, the server closes the connection when the
    // next request comes, without an answer, as a server does whose idle
    // time-out crossed that request: the client must send it again.
    void CloseAfter(int responses, bool announced) {
        closeAfter_ = responses;
        announceClose_ = announced;
    }

private:
    void Answer(QTcpSocket* socket);
    void SendPieces(QTcpSocket* socket, QByteArray body, int pieces, int delay);
    void SendPiecesFrom(QTcpSocket* socket, const QByteArray& body, int from, int pieceSize,
                        int delay);
    // The response is out: close, or wait for the connection's next request.
    void Finish(QTcpSocket* socket);
    bool ClosesAfterThis(QTcpSocket* socket) const;
    void Done(QTcpSocket* socket);
    void Accept();

    Listener server_;
    QHash<QString, Response> routes_;
    QHash<QString, int> requests_;
    QHash<QString, QByteArray> lastRequests_;
    QHash<QString, int> notModified_;
    QHash<QString, qint64> bytesSent_;
    QList<QByteArray> requestLines_;
    QHash<QString, QList<QByteArray>> rangesAsked_;
    QHash<QString, QList<QByteArray>> queriesAsked_;
    int atOnce_ = 0;
    int mostAtOnce_ = 0;
    int connections_ = 0;
    int closeAfter_ = 0;
    int outageAtNextRequest_ = 0;
    QString outageSpares_;
    int stormStatus_ = 0;
    qint64 stormUntilMs_ = 0; // since the epoch
    bool announceClose_ = true;
};
