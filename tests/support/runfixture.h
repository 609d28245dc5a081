// A whole update run against the loopback server: the server's files, the
// player's install, and the window that brings one in line with the other.
#pragma once

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <algorithm>
#include <filesystem>

#include "support/testdata.h"
#include "support/windowfixture.h"
#include "update/engine.h"
#include "update/qtdownload.h"
#include "update/retry.h"

inline std::string DigestOf(const QByteArray& bytes) {
    return DigestOf(bytes.toStdString());
}

// Ends the application's own event loop on quit(); fails the test if quit
// never comes.
inline int RunEventLoopUntilQuit() {
    QTimer::singleShot(60000, [] { QCoreApplication::exit(7); });
    return QCoreApplication::exec();
}

class RunTest : public WindowTest {
public:
    void SetUp() override {
        WindowTest::SetUp();
        savedBaseUrl_ = updateBaseUrl;
        ResetEngine();
        transferTimeoutMilliseconds = 60000;
        lowSpeedBytes = 1024;
        lowSpeedMilliseconds = 30000;
        mostListBytes = 256LL * 1024 * 1024;
        digestInUrls = true;
        // The rule as it stands, without its waits: a retry starts at once,
        // and a server that never comes back ends the run within 2 s.
        retryTimes = RetryTimes{};
        retryTimes.unitMs = 0;
        retryTimes.leastHoldMs = 0;
        retryTimes.servingWindowMs = 0;
        retryTimes.mostOutageMs = 2000;
        SetBaseUrl(server_.Origin() + "/LatestVersion/");
        Publish("Game\\TorvanielLauncher\\Release\\TorvanielLauncher.exe", "installed launcher");
    }
    void TearDown() override {
        WindowTest::TearDown();
        AssumeFreeSpaceForTests(std::nullopt);
        SetBaseUrl(savedBaseUrl_);
    }

    static void ResetEngine() {
        updateState = NotStarted;
        filesWereQueued = false;
        waitNoticePending = true;
        yieldCountdown = 0;
    }
    // Closes the window of the run that ended; the next RunToEnd is the
    // player's next start.
    void StartAgain() {
        CloseWindow();
        ResetEngine();
        ASSERT_TRUE(ChangeDirectory(Release("LAUNCHER_TEMP_EXE_FOLDER1")));
    }

    static void SetBaseUrl(const std::string& url) {
        updateBaseUrl = url;
        fileListUrl = updateBaseUrl + "List.txt";
    }

    // The path's bytes on the server, listed; `installed` puts the same
    // bytes in the player's install.
    void Publish(const std::string& path, const QByteArray& bytes, bool installed = true) {
        HttpServer::Response response;
        response.body = bytes;
        Publish(path, response, DigestOf(bytes), installed);
    }
    void Publish(const std::string& path, const HttpServer::Response& response,
                 const std::string& listedDigest, bool installed = false) {
        records_.push_back("F#" + path + "#" + std::to_string(response.body.size()) + "#" +
                           listedDigest);
        server_.Serve(ServerPath(path), response);
        if (installed) {
            dir_.Write(Native(path), response.body.toStdString());
        }
        for (const std::string& folder : ParentFolders(path)) {
            if (std::find(directories_.begin(), directories_.end(), folder) == directories_.end()) {
                directories_.push_back(folder);
            }
        }
    }
    QByteArray ListText() const {
        QByteArray list;
        for (const std::string& d : directories_) {
            list += QByteArray::fromStdString("D#" + d + "\r\n");
        }
        for (const std::string& r : records_) {
            list += QByteArray::fromStdString(r + "\r\n");
        }
        return list;
    }
    // With an ETag, the server answers a request that names it with 304.
    void ServeList(const QByteArray& etag = QByteArray()) {
        HttpServer::Response response = HttpServer::Reply(200, "text/plain", ListText());
        response.etag = etag;
        server_.Serve("/LatestVersion/List.txt", response);
        listServed_ = true;
    }

    static QString ServerPath(std::string path) {
        std::replace(path.begin(), path.end(), '\\', '/');
        return QString::fromStdString("/LatestVersion/" + path);
    }
    static std::string Native(std::string path) {
        std::replace(path.begin(), path.end(), '\\', '/');
        return path;
    }
    std::string ReadInstalled(const std::string& path) const { return dir_.Read(Native(path)); }
    bool Installed(const std::string& path) const {
        return std::filesystem::exists(dir_.Native(Native(path)));
    }

    // Builds the window and lets it run until the run has ended (for ends
    // that do not quit the application).
    void RunToEnd(int mostMilliseconds = 60000) {
        if (!listServed_) {
            ServeList();
        }
        Window();
        ASSERT_TRUE(QTest::qWaitFor([] { return updateState == UpToDate || updateState == Failed; },
                                    mostMilliseconds))
            << "state " << updateState;
        QTest::qWait(30); // let late lines reach the log
        Window().FlushLog(true);
    }

    // Serves the list and starts the run; returns once the list was asked
    // for, so that what the server does next meets the files.
    void StartAndAwaitTheList() {
        ServeList();
        listServed_ = true;
        Window();
        ASSERT_TRUE(QTest::qWaitFor(
            [this] { return server_.Requests("/LatestVersion/List.txt") > 0; }, 10000));
    }

    // Every line logged so far, oldest first, without time stamps.
    std::vector<std::string> Logged() {
        Window().FlushLog(true);
        const QStringList rows = Window().logModel->stringList();
        std::vector<std::string> lines;
        for (int i = rows.size() - 1; i >= 0; --i) {
            lines.push_back(rows[i].toStdString().substr(11));
        }
        return lines;
    }
    // The logged lines from the first that starts with `from` on.
    std::vector<std::string> LoggedFrom(const std::string& from) {
        std::vector<std::string> lines = Logged();
        auto first = std::find_if(lines.begin(), lines.end(),
                                  [&](const std::string& l) { return l.rfind(from, 0) == 0; });
        return std::vector<std::string>(first, lines.end());
    }

    // A log line written with "/" paths, as the player's system shows it:
    // every word that is a path of the install ("Game/...", "<root>/...")
    // in the system's own form.
    static std::string AsShown(const std::string& line) {
        std::string shown;
        std::string::size_type at = 0;
        while (at <= line.size()) {
            std::string::size_type end = line.find(' ', at);
            if (end == std::string::npos) {
                end = line.size();
            }
            const std::string word = line.substr(at, end - at);
            const bool path = word.rfind("Game/", 0) == 0 || word.rfind("<root>/", 0) == 0;
            shown += path ? DisplayPath(word) : word;
            if (end < line.size()) {
                shown += ' ';
            }
            at = end + 1;
        }
        return shown;
    }
    static std::vector<std::string> AsShown(std::vector<std::string> lines) {
        for (std::string& line : lines) {
            line = AsShown(line);
        }
        return lines;
    }

    AppHolder& Holder() { return AppHolder::Instance(); }

    std::vector<std::string> directories_;
    std::vector<std::string> records_;
    bool listServed_ = false;

private:
    std::string savedBaseUrl_;
};
