#include "support/httpserver.h"

#include <QTcpSocket>

HttpServer::HttpServer() {
    server_.listen(QHostAddress(QHostAddress::LocalHost), 0);
    connect(&server_, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* socket = server_.nextPendingConnection()) {
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { Answer(socket); });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
}

std::string HttpServer::Origin() const {
    return "http://127.0.0.1:" + std::to_string(server_.serverPort());
}

void HttpServer::Serve(const QString& path, const Response& response) {
    routes_.insert(path, response);
}

void HttpServer::Serve(const QString& path, const QByteArray& contentType, const QByteArray& body) {
    Response response;
    response.contentType = contentType;
    response.body = body;
    Serve(path, response);
}

void HttpServer::Answer(QTcpSocket* socket) {
    // Requests here are GETs without a body: the head is all there is.
    QByteArray request = socket->property("request").toByteArray() + socket->readAll();
    socket->setProperty("request", request);
    const int headEnd = request.indexOf("\r\n\r\n");
    if (headEnd < 0) {
        return;
    }
    const QList<QByteArray> requestLine = request.left(request.indexOf("\r\n")).split(' ');
    const QString path = requestLine.size() >= 2 ? QString::fromUtf8(requestLine[1]) : QString();
    requests_[path] += 1;

    Response response;
    if (routes_.contains(path)) {
        response = routes_.value(path);
    } else {
        response.status = 404;
        response.contentType = "text/plain";
        response.body = "not found";
    }
    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + " " +
                      (response.status == 200 ? "OK" : "Error") + "\r\n";
    head += "Content-Type: " + response.contentType + "\r\n";
    head += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
    head += "Connection: close\r\n\r\n";
    socket->write(head + response.body);
    socket->disconnectFromHost();
}
