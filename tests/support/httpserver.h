// A small HTTP/1.1 server on 127.0.0.1 with an ephemeral port, running on the
// test's own event loop. Each path answers with a status and a body.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <QTcpServer>

#include <string>

class HttpServer : public QObject {
public:
    struct Response {
        int status = 200;
        QByteArray contentType = "application/octet-stream";
        QByteArray body;
    };

    HttpServer();
    // "http://127.0.0.1:<port>" with no slash at the end.
    std::string Origin() const;
    void Serve(const QString& path, const Response& response);
    void Serve(const QString& path, const QByteArray& contentType, const QByteArray& body);
    // Number of requests for the path so far.
    int Requests(const QString& path) const { return requests_.value(path); }

private:
    void Answer(class QTcpSocket* socket);

    QTcpServer server_;
    QHash<QString, Response> routes_;
    QHash<QString, int> requests_;
};
