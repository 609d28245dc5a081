#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QMessageBox>
#include <QMetaMethod>
#include <QProcess>
#include <QSslConfiguration>
#include <QTimer>
#ifdef _WIN32
#include <windows.h>
#endif

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <thread>
#endif

#include <zlib.h>

#include "support/helperprocess.h"
#include "support/runfixture.h"
#include "update/connectionpool.h"
#include "update/ratemeter.h"

namespace fs = std::filesystem;

namespace {

// The files left in a folder, to show that no partial download stays.
std::vector<std::string> FilesIn(const std::string& native) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(native)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The bytes as gzip writes them (zlib's gzip wrapper, its best level).
QByteArray Gzipped(const QByteArray& bytes) {
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
    QByteArray out(static_cast<int>(deflateBound(&z, bytes.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const bool whole = deflate(&z, Z_FINISH) == Z_STREAM_END;
    out.resize(whole ? static_cast<int>(z.total_out) : 0);
    deflateEnd(&z);
    return out;
}

// Runs the loop until the run quits, closing the first message box it shows
// as the player does; that box, as seen.
struct SeenBox {
    bool seen = false;
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
};
SeenBox RunUntilQuitClosingTheBox() {
    SeenBox box;
    QTimer watcher;
    QObject::connect(&watcher, &QTimer::timeout, [&box] {
        auto* shown = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (shown == nullptr || box.seen) {
            return;
        }
        box = {true, shown->windowTitle(), shown->text(), shown->icon()};
        shown->buttons().first()->click();
    });
    watcher.start(20);
    EXPECT_EQ(RunEventLoopUntilQuit(), 0);
    return box;
}

} // namespace

TEST_F(RunTest, AnInstallAlreadyUpToDate) {
    Publish("Game\\Data\\a.dat", "alpha");
    RunToEnd();
    EXPECT_EQ(updateState, UpToDate);
    const std::vector<std::string> expected = {
        "Downloading file: List.txt",     "List of files loaded with 6 elements",
        "Deleted temporary list file",    "Deleting files and directories that are not in the list",
        "Initializing files to download", "Game is up to date",
    };
    EXPECT_EQ(LoggedFrom("Downloading file: List.txt"), expected);
    EXPECT_EQ(Holder().StatusText->text(), "Game is up to date");
    EXPECT_EQ(Holder().PercentageText->text(), "");
    EXPECT_TRUE(Holder().Play->isEnabled());
    EXPECT_EQ(Holder().Play->text(), "Play");
    EXPECT_TRUE(Holder().ProgressBar->isHidden());
    EXPECT_EQ(Window().rateMeter, nullptr); // the list alone never makes one
}

// The next start asks for the list only if it changed, and a 304 uses the
// kept list exactly as a download of it; any doubt fetches it whole.
struct KeptListCase {
    const char* name;
    QByteArray etag;           // what the server sends with the list
    void (*between)(RunTest&); // what happens before the next start
    bool asks;                 // the next start asks if it changed
    int notModified;           // 304s the next start gets
    int requests;              // list requests of both starts
};

void PrintTo(const KeptListCase& c, std::ostream* out) {
    *out << c.name;
}

class KeptListTest : public RunTest, public ::testing::WithParamInterface<KeptListCase> {
public:
    static constexpr const char* kKept = "Game/TorvanielLauncher/keptList.txt";
};

TEST_P(KeptListTest, TheNextStartFetchesTheListOnlyIfItChanged) {
    const KeptListCase& c = GetParam();
    const QString listPath = "/LatestVersion/List.txt";
    Publish("Game\\Data\\a.dat", "alpha");
    ServeList(c.etag);
    RunToEnd();
    const std::vector<std::string> first = LoggedFrom("Downloading file: List.txt");
    ASSERT_EQ(dir_.Read(kKept), ListText().toStdString());

    c.between(*this);
    StartAgain();
    RunToEnd();
    EXPECT_EQ(updateState, UpToDate);
    EXPECT_EQ(server_.NotModified(listPath), c.notModified);
    EXPECT_EQ(server_.Requests(listPath), c.requests);
    EXPECT_EQ(dir_.Read(kKept), ListText().toStdString());
    // A second request after a 304 is the whole list's.
    EXPECT_EQ(server_.LastRequest(listPath).toLower().contains("if-none-match"),
              c.asks && c.requests == 2);
    if (c.notModified == 1 && c.requests == 2) {
        EXPECT_EQ(LoggedFrom("Downloading file: List.txt"), first);
    }
    // A saved list that cannot stand in: the log says once why the whole
    // list comes.
    const std::vector<std::string> logged = Logged();
    EXPECT_EQ(std::count(logged.begin(), logged.end(),
                         "Could not use the saved list of files, downloading it again"),
              c.notModified == 1 && c.requests == 3 ? 1 : 0);
    for (const std::string& record : records_) { // what the server lists is installed
        const std::string path = record.substr(2, record.find('#', 2) - 2);
        EXPECT_TRUE(Installed(path)) << path;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Starts, KeptListTest,
    ::testing::Values(
        KeptListCase{"Unchanged", "\"v1\"", [](RunTest&) {}, true, 1, 2},
        KeptListCase{"ChangedOnTheServer", "\"v1\"",
                     [](RunTest& t) {
                         t.Publish("Game\\Data\\new.dat", "new", false);
                         t.ServeList("\"v2\"");
                     },
                     true, 0, 2},
        KeptListCase{"KeptListTamperedWith", "\"v1\"",
                     [](RunTest& t) {
                         std::string text = t.dir_.Read(KeptListTest::kKept);
                         text[text.size() - 3] ^= 1;
                         t.dir_.Write(KeptListTest::kKept, text);
                     },
                     true, 1, 3},
        KeptListCase{"KeptListGone", "\"v1\"",
                     [](RunTest& t) { fs::remove(t.dir_.Native(KeptListTest::kKept)); }, false, 0,
                     2},
        KeptListCase{"RecordGone", "\"v1\"",
                     [](RunTest& t) {
                         fs::remove(t.dir_.Native("Game/TorvanielLauncher/" +
                                                  std::string(kVerifiedFilesName)));
                     },
                     false, 0, 2},
        KeptListCase{"ServerWithoutValidators", QByteArray(), [](RunTest&) {}, false, 0, 2}),
    [](const ::testing::TestParamInfo<KeptListCase>& info) {
        return std::string(info.param.name);
    });

// The list is asked for with gzip and inflated as it comes: a publisher may
// compress it.
// Patch notes of deeply nested tables (300 levels, 12.7 KB; 10,000, 420 KB)
// hold up neither the run nor the window.
TEST_F(RunTest, DeeplyNestedNotesHoldUpNothing) {
    for (const int levels : {300, 10000}) {
        SCOPED_TRACE(levels);
        QByteArray page = "<html><body>";
        for (int i = 0; i < levels; ++i) {
            page += "<table><tr><td>";
        }
        page += "notes";
        for (int i = 0; i < levels; ++i) {
            page += "</td></tr></table>";
        }
        server_.Serve("/launcher.php", "text/html", page + "</body></html>");
        if (levels != 300) {
            StartAgain();
        }
        RunToEnd();
        EXPECT_EQ(updateState, UpToDate);
        EXPECT_EQ(Holder().StatusText->text(), "Game is up to date");
        EXPECT_TRUE(Holder().Play->isEnabled());
        // The window's thread answers while the page loads (the web engine
        // lays it out in a process of its own; the rich text is flattened).
        (void)QTest::qWaitFor([this] { return Window().patchNotesLoaded; }, 3000);
        bool answered = false;
        QTimer::singleShot(0, &Window(), [&answered] { answered = true; });
        EXPECT_TRUE(QTest::qWaitFor([&answered] { return answered; }, 10000));
    }
}

TEST_F(RunTest, ACompressedListIsReadAsTheList) {
    Publish("Game\\Data\\a.dat", "alpha", false);
    HttpServer::Response response = HttpServer::Reply(200, "text/plain", Gzipped(ListText()));
    response.contentEncoding = "gzip";
    response.etag = "\"z1\"";
    ASSERT_NE(response.body, ListText());
    server_.Serve("/LatestVersion/List.txt", response);
    listServed_ = true;
    RunToEnd();
    EXPECT_EQ(updateState, UpToDate);
    EXPECT_EQ(ReadInstalled("Game\\Data\\a.dat"), "alpha");
    // A 304 that names the encoding has no body to inflate.
    StartAgain();
    RunToEnd();
    EXPECT_EQ(updateState, UpToDate);
    EXPECT_EQ(server_.NotModified("/LatestVersion/List.txt"), 1);
    // A game file is asked for as stored: its digest is of those bytes.
    EXPECT_TRUE(server_.LastRequest("/LatestVersion/Game/Data/a.dat")
                    .toLower()
                    .contains("accept-encoding: identity"));
}

// A gzip bomb: a small body that inflates a thousandfold. It is inflated a
// piece at a time as it is saved, so the cap on the list ends it there (the
// toolkit would have inflated it whole in memory); the next start, with an
// ordinary list, is unaffected.
TEST_F(RunTest, ACompressedListEndsAtTheCapAsItInflates) {
    Publish("Game\\Data\\a.dat", "alpha", false);
    mostListBytes = 1 << 20;
    const QByteArray bomb = Gzipped(QByteArray(64 << 20, '\n'));
    ASSERT_LT(bomb.size(), 1 << 20);
    HttpServer::Response response = HttpServer::Reply(200, "text/plain", bomb);
    response.contentEncoding = "gzip";
    server_.Serve("/LatestVersion/List.txt", response);
    listServed_ = true;
    RunToEnd();
    EXPECT_EQ(updateState, Failed);
    EXPECT_EQ(LoggedFrom("Downloading file: List.txt"),
              (std::vector<std::string>{"Downloading file: List.txt",
                                        "List of files is larger than 1 048 576 bytes",
                                        "List of files is invalid"}));
    EXPECT_FALSE(Installed("Game\\Data\\a.dat"));

    StartAgain();
    ServeList();
    RunToEnd();
    EXPECT_EQ(updateState, UpToDate);
    EXPECT_EQ(ReadInstalled("Game\\Data\\a.dat"), "alpha");
}

TEST_F(RunTest, TwoChangedFilesAreFetchedInTheirOrder) {
    Publish("Game\\Data\\a.dat", "new alpha", false);
    Publish("Game\\Data\\b.dat", "new beta", false);
    dir_.Write("Game/Data/a.dat", "old alpha");
    dir_.Write("Game/Data/b.dat", "old beta");
    RunToEnd();
    EXPECT_EQ(updateState, UpToDate);
    // An old file goes when its new one takes its place, as each ends.
    std::vector<std::string> logged = LoggedFrom("Initializing files to download");
    ASSERT_EQ(logged.size(), 7u);
    std::sort(logged.begin() + 4, logged.begin() + 6);
    const std::vector<std::string> expected = {
        "Initializing files to download",
        "Downloading file: " + DisplayPath("Game/Data/a.dat"),
        "Downloading file: " + DisplayPath("Game/Data/b.dat"),
        "Waiting for all files to finish downloading",
        "Deleted old file: " + DisplayPath("Game/Data/a.dat"),
        "Deleted old file: " + DisplayPath("Game/Data/b.dat"),
        "Game is up to date",
    };
    EXPECT_EQ(logged, expected);
    EXPECT_EQ(ReadInstalled("Game\\Data\\a.dat"), "new alpha");
    EXPECT_EQ(ReadInstalled("Game\\Data\\b.dat"), "new beta");
    EXPECT_EQ(Window().downloadedBytes, 17);
    EXPECT_EQ(Window().totalBytes, 17);
    EXPECT_NE(Window().rateMeter, nullptr);
    EXPECT_TRUE(Window().activeDownloads.empty());
}

TEST_F(RunTest, FortyFilesNeverMoreThanFifteenAtOnceInQueueOrder) {
    std::vector<std::string> expected;
    for (int i = 0; i < 40; ++i) {
        const std::string path = "Game\\Data\\f" + std::to_string(100 + i) + ".dat";
        HttpServer::Response slow;
        slow.body = QByteArray(3000, static_cast<char>('a' + i % 26));
        slow.pieces = 3;
        slow.pieceDelayMs = 40;
        Publish(path, slow, DigestOf(slow.body));
        expected.push_back("Downloading file: " + DisplayPath("Game/Data/f") +
                           std::to_string(100 + i) + ".dat");
    }
    RunToEnd();
    EXPECT_EQ(updateState, UpToDate);
    EXPECT_EQ(server_.MostAtOnce(), 15);
    std::vector<std::string> started;
    for (const std::string& line : Logged()) {
        if (line.rfind("Downloading file: " + DisplayPath("Game/"), 0) == 0) {
            started.push_back(line);
        }
    }
    EXPECT_EQ(started, expected);
    EXPECT_EQ(ReadInstalled("Game\\Data\\f139.dat"), std::string(3000, 'a' + 39 % 26));
}

// Each file's request goes over a connection an earlier one opened, and a
// server that closes kept connections, saying so or not, fails nothing.
struct ReuseCase {
    const char* name;
    int closeAfter; // responses per connection; 0: kept open
    bool announced;
    int mostConnections; // the patch notes' one included
};

void PrintTo(const ReuseCase& c, std::ostream* out) {
    *out << c.name;
}

class ReuseTest : public RunTest, public ::testing::WithParamInterface<ReuseCase> {};

TEST_P(ReuseTest, SixtyFilesOverTheRunsConnections) {
    const ReuseCase& c = GetParam();
    server_.CloseAfter(c.closeAfter, c.announced);
    for (int i = 0; i < 60; ++i) {
        HttpServer::Response response;
        response.body = QByteArray(2000 + i, static_cast<char>('a' + i % 26));
        response.pieces = 2;
        response.pieceDelayMs = i % 3;
        Publish("Game\\Data\\f" + std::to_string(i) + ".dat", response, DigestOf(response.body));
    }
    RunToEnd();
    ASSERT_EQ(updateState, UpToDate) << testing::PrintToString(Logged());
    EXPECT_EQ(ReadInstalled("Game\\Data\\f59.dat"), std::string(2059, 'a' + 59 % 26));
    EXPECT_LE(server_.Connections(), c.mostConnections);
    EXPECT_LE(Window().transferWorkers->ManagersMade(), 15u);
}

INSTANTIATE_TEST_SUITE_P(Servers, ReuseTest,
                         ::testing::Values(ReuseCase{"KeptAlive", 0, true, 16},
                                           ReuseCase{"ClosedAfterEach", 1, true, 62},
                                           ReuseCase{"ClosedAfterThree", 3, true, 62},
                                           ReuseCase{"DroppedAfterThree", 3, false, 62}),
                         [](const auto& info) { return std::string(info.param.name); });

// Runs over HTTPS, against certificates made for the tests: the trust
// anchors compiled in are the only roots that count, and without them the
// system's store decides (here the process's default roots stand for it).
struct TlsCase {
    const char* name;
    const char* certificate;  // in TEST_PKI, with its key
    bool anchored;            // the test CA compiled in
    const char* systemTrusts; // a CA the system's store holds, or nullptr
    bool upToDate;
};

void PrintTo(const TlsCase& c, std::ostream* out) {
    *out << c.name;
}

std::string Pki(const std::string& name) {
    return std::string(TEST_PKI) + "/" + name;
}

class TlsTest : public RunTest, public ::testing::WithParamInterface<TlsCase> {
public:
    void SetUp() override {
        RunTest::SetUp();
        savedDefault_ = QSslConfiguration::defaultConfiguration();
        // The patch notes' connection is not the transfers': none here.
        patchNotesUrl = "http://127.0.0.1:1/launcher.php";
    }
    void TearDown() override {
        QSslConfiguration::setDefaultConfiguration(savedDefault_);
        trustedCaPem.clear();
        RunTest::TearDown();
    }
    void SystemTrusts(const std::string& caFile) {
        QSslConfiguration system = savedDefault_;
        system.setCaCertificates(
            QSslCertificate::fromData(QByteArray::fromStdString(ReadWhole(caFile)), QSsl::Pem));
        QSslConfiguration::setDefaultConfiguration(system);
    }

private:
    QSslConfiguration savedDefault_;
};

TEST_P(TlsTest, OnlyAChainThatEndsInATrustedRootServes) {
    const TlsCase& c = GetParam();
    server_.UseTls(Pki(std::string(c.certificate) + ".pem"),
                   Pki(std::string(c.certificate) + ".key"));
    SetBaseUrl(server_.Origin() + "/LatestVersion/");
    if (c.anchored) {
        trustedCaPem = ReadWhole(Pki("ca.pem"));
    }
    if (c.systemTrusts != nullptr) {
        SystemTrusts(Pki(c.systemTrusts));
    }
    for (int i = 0; i < 30; ++i) {
        Publish("Game\\Data\\f" + std::to_string(i) + ".dat",
                QByteArray(1000 + i, static_cast<char>('a' + i)), false);
    }
    RunToEnd();
    if (c.upToDate) {
        EXPECT_EQ(updateState, UpToDate) << testing::PrintToString(Logged());
        EXPECT_EQ(ReadInstalled("Game\\Data\\f29.dat"), std::string(1029, 'a' + 29));
        EXPECT_LE(server_.Connections(), 16); // kept alive over TLS too
        return;
    }
    EXPECT_EQ(updateState, Failed);
    const std::vector<std::string> expected = {
        "Downloading file: List.txt", "SslHandshakeFailedError", "Failed to connect to the server"};
    EXPECT_EQ(LoggedFrom("Downloading file: List.txt"), expected);
    EXPECT_EQ(Holder().StatusText->text(), "Failed to connect to server");
    EXPECT_EQ(Holder().Play->text(), "Play Offline");
    EXPECT_FALSE(Installed("Game\\Data\\f0.dat"));
}

INSTANTIATE_TEST_SUITE_P(
    Chains, TlsTest,
    ::testing::Values(TlsCase{"TrustedChain", "server", true, nullptr, true},
                      TlsCase{"AnotherCaThatTheSystemTrusts", "other-ca-server", true,
                              "other-ca.pem", false},
                      TlsCase{"AnotherHostName", "wrong-host", true, nullptr, false},
                      TlsCase{"Expired", "expired", true, nullptr, false},
                      TlsCase{"NoAnchorsTheSystemDecides", "server", false, "ca.pem", true},
                      TlsCase{"NoAnchorsAndNoTrust", "server", false, nullptr, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The redirect policy never follows a server from https down to http.
TEST_F(TlsTest, ARedirectFromHttpsToHttpIsRefused) {
    server_.UseTls(Pki("server.pem"), Pki("server.key"));
    SetBaseUrl(server_.Origin() + "/LatestVersion/");
    trustedCaPem = ReadWhole(Pki("ca.pem"));
    HttpServer plain;
    plain.Serve("/elsewhere/x.dat", "application/octet-stream", "bytes");
    HttpServer::Response moved;
    moved.status = 302;
    moved.location = QByteArray::fromStdString(plain.Origin() + "/elsewhere/x.dat");
    Publish("Game\\Data\\x.dat", moved, DigestOf("bytes"));
    RunToEnd();
    EXPECT_EQ(updateState, Failed);
    EXPECT_EQ(plain.Requests("/elsewhere/x.dat"), 0);
    const std::vector<std::string> expected = {"Waiting for all files to finish downloading",
                                               "InsecureRedirectError",
                                               "Failed to connect to the server"};
    EXPECT_EQ(LoggedFrom("Waiting for all files"), expected);
    EXPECT_FALSE(Installed("Game\\Data\\x.dat"));
}

struct FailureCase {
    const char* name;
    void (*arrange)(RunTest&);
    // The log from the first of these lines on; "<root>" is the install root
    // as the system writes it.
    std::vector<std::string> lines;
    const char* status;
};

void PrintTo(const FailureCase& c, std::ostream* out) {
    *out << c.name;
}

// A file whose body stops after `bytes`, with a short time-out.
void PublishStalling(RunTest& t, int bytes) {
    transferTimeoutMilliseconds = 1500;
    HttpServer::Response stall;
    stall.body = QByteArray(50000, 's');
    stall.fault = HttpServer::Fault::StallBody;
    stall.faultAfter = bytes;
    t.Publish("Game\\Data\\s.dat", stall, DigestOf(stall.body));
}

class FailureTest : public RunTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureTest, EndsWithPlayOfflineAndLeavesNoFileBehind) {
    const FailureCase& c = GetParam();
    // Each transient failure is tried once more (the rule itself is
    // tested in retry_test.cpp).
    retryTimes.mostAttempts = 2;
    retryTimes.mostOutageMs = 0;
    Publish("Game\\Data\\keep.dat", "mine, listed");
    c.arrange(*this);
    RunToEnd();
    EXPECT_EQ(updateState, Failed);
    std::vector<std::string> lines = AsShown(c.lines);
    for (std::string& line : lines) {
        const std::string::size_type root = line.find("<root>");
        if (root != std::string::npos) {
            line = line.substr(0, root) + DisplayPath(dir_.Native() + line.substr(root + 6));
        }
    }
    const std::vector<std::string> tail = LoggedFrom(lines.front());
    EXPECT_EQ(
        std::vector<std::string>(tail.begin(), tail.begin() + std::min(tail.size(), lines.size())),
        lines)
        << testing::PrintToString(Logged());
    EXPECT_EQ(Holder().StatusText->text().toStdString(), c.status);
    EXPECT_EQ(Holder().PercentageText->text(), "");
    EXPECT_TRUE(Holder().ProgressBar->isHidden());
    EXPECT_EQ(Holder().Play->text(), "Play Offline");
    EXPECT_TRUE(Holder().Play->isEnabled());
    ExpectEveryTextFits();
    EXPECT_EQ(ReadInstalled("Game\\Data\\keep.dat"), "mine, listed");
    EXPECT_EQ(FilesIn(dir_.Native("Game/Data")), std::vector<std::string>{"keep.dat"});
    if (std::string(c.status) == "The server's file list is invalid") { // nor a record made
        EXPECT_EQ(FilesIn(dir_.Native("Game/TorvanielLauncher")),
                  (std::vector<std::string>{"Release"}));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, FailureTest,
    ::testing::Values(
        FailureCase{"HostNotFound",
                    [](RunTest&) {
                        RunTest::SetBaseUrl("http://updates.torvaniel.invalid/LatestVersion/");
                    },
                    {"Downloading file: List.txt",
                     "Can not locate host, your internet connection may be down",
                     "HostNotFoundError", "Failed to connect to the server"},
                    "Failed to connect to server"},
        FailureCase{"ConnectionRefused",
                    [](RunTest&) { RunTest::SetBaseUrl("http://127.0.0.1:1/LatestVersion/"); },
                    {"Downloading file: List.txt", "Retrying List.txt now (ConnectionRefusedError)",
                     "Downloading file: List.txt", "ConnectionRefusedError",
                     "Failed to connect to the server"},
                    "Failed to connect to server"},
        FailureCase{
            "FileNotOnTheServer",
            [](RunTest& t) { t.records_.push_back("F#Game\\Data\\gone.dat#3#" + DigestOf("abc")); },
            {"Waiting for all files to finish downloading", "File not found on server",
             "Server answered HTTP 404"},
            "Update server error"},
        FailureCase{"ServerError",
                    [](RunTest& t) {
                        HttpServer::Response broken;
                        broken.status = 500;
                        broken.body = "oops";
                        t.Publish("Game\\Data\\e.dat", broken, DigestOf("abc"));
                    },
                    {"Waiting for all files to finish downloading",
                     "Retrying Game/Data/e.dat now (HTTP 500)", "Downloading file: Game/Data/e.dat",
                     "Server answered HTTP 500"},
                    "Update server error"},
        FailureCase{"BodyCutShort",
                    [](RunTest& t) {
                        HttpServer::Response cut;
                        cut.body = QByteArray(50000, 'c');
                        cut.fault = HttpServer::Fault::CutBody;
                        cut.faultAfter = 20000;
                        t.Publish("Game\\Data\\c.dat", cut, DigestOf(cut.body));
                    },
                    {"Waiting for all files to finish downloading",
                     "Retrying Game/Data/c.dat now (RemoteHostClosedError)",
                     "Downloading file: Game/Data/c.dat", "RemoteHostClosedError",
                     "Failed to connect to the server"},
                    "Failed to connect to server"},
        FailureCase{"ConnectionReset",
                    [](RunTest& t) {
                        HttpServer::Response reset;
                        reset.body = QByteArray(50000, 'r');
                        reset.fault = HttpServer::Fault::ResetBody;
                        reset.faultAfter = 20000;
                        t.Publish("Game\\Data\\r.dat", reset, DigestOf(reset.body));
                    },
                    {"Waiting for all files to finish downloading",
                     "Retrying Game/Data/r.dat now (RemoteHostClosedError)",
                     "Downloading file: Game/Data/r.dat", "RemoteHostClosedError",
                     "Failed to connect to the server"},
                    "Failed to connect to server"},
        FailureCase{"WrongContent",
                    [](RunTest& t) {
                        t.Publish("Game\\Data\\w.dat", HttpServer::Reply(200, "x", "tampered"),
                                  DigestOf("genuine"));
                    },
                    {"Waiting for all files to finish downloading",
                     "Downloaded file does not match the list, discarded the download: "
                     "<root>/Game/Data/w.dat"},
                    "Downloaded file is not valid"},
        FailureCase{"StalledBody",
                    [](RunTest& t) { PublishStalling(t, 1000); },
                    {"Waiting for all files to finish downloading",
                     "Retrying Game/Data/s.dat now (TimeoutError)",
                     "Downloading file: Game/Data/s.dat", "TimeoutError",
                     "Failed to connect to the server"},
                    "Failed to connect to server"},
        FailureCase{"StalledBeforeTheBody",
                    [](RunTest& t) { PublishStalling(t, 0); },
                    {"Waiting for all files to finish downloading",
                     "Retrying Game/Data/s.dat now (TimeoutError)",
                     "Downloading file: Game/Data/s.dat", "TimeoutError",
                     "Failed to connect to the server"},
                    "Failed to connect to server"},
        FailureCase{"BodyLongerThanListed",
                    [](RunTest& t) {
                        const QByteArray body(5000, 'l');
                        t.records_.push_back("F#Game\\Data\\l.dat#100#" + DigestOf(body));
                        t.server_.Serve(RunTest::ServerPath("Game\\Data\\l.dat"),
                                        HttpServer::Reply(200, "x", body));
                    },
                    {"Waiting for all files to finish downloading",
                     "Downloaded file is larger than the list says, discarded the download: "
                     "<root>/Game/Data/l.dat"},
                    "Downloaded file is not valid"},
        FailureCase{"DripBelowTheSpeedLimit",
                    [](RunTest& t) {
                        lowSpeedBytes = 1000;
                        lowSpeedMilliseconds = 800;
                        HttpServer::Response drip;
                        drip.body = QByteArray(2000, 'd');
                        drip.pieces = 100;
                        drip.pieceDelayMs = 100; // 200 bytes a second
                        t.Publish("Game\\Data\\d.dat", drip, DigestOf(drip.body));
                    },
                    {"Waiting for all files to finish downloading",
                     "Retrying Game/Data/d.dat now (TimeoutError)",
                     "Downloading file: Game/Data/d.dat", "TimeoutError",
                     "Failed to connect to the server"},
                    "Failed to connect to server"},
        FailureCase{"ListLongerThanTheCap",
                    [](RunTest&) { mostListBytes = 100; },
                    {"Downloading file: List.txt", "List of files is larger than 100 bytes",
                     "List of files is invalid"},
                    "The server's file list is invalid"},
        FailureCase{"CompressedListThatIsNoGzip",
                    [](RunTest& t) {
                        HttpServer::Response response =
                            HttpServer::Reply(200, "text/plain", "\x1f\x8b\x08 not really gzip");
                        response.contentEncoding = "gzip";
                        t.server_.Serve("/LatestVersion/List.txt", response);
                        t.listServed_ = true;
                    },
                    {"Downloading file: List.txt", "List of files is invalid"},
                    "The server's file list is invalid"},
        FailureCase{"ErrorPageForAList",
                    [](RunTest& t) {
                        t.server_.Serve("/LatestVersion/List.txt", "text/html",
                                        "<html>Bad Gateway</html>");
                        t.listServed_ = true;
                    },
                    {"List of files loaded with 1 elements",
                     "Skipped unknown line 1 of the list: <html>Bad Gateway</html>",
                     "List of files is invalid", "Deleted temporary list file"},
                    "The server's file list is invalid"}),
    [](const auto& info) { return std::string(info.param.name); });

// Only a host that cannot be found hides the patch notes (once shown).
// A new launcher whose transfer fails leaves the player the one they had:
// the old file goes only when the new one takes its place.
TEST_F(RunTest, AFailedDownloadOfTheLauncherLeavesTheOldOne) {
    const std::string launcher = "Game\\TorvanielLauncher\\Release\\TorvanielLauncher.exe";
    HttpServer::Response cut;
    cut.body = QByteArray(50000, 'c');
    cut.fault = HttpServer::Fault::CutBody;
    cut.faultAfter = 20000;
    const struct {
        const char* name;
        HttpServer::Response response;
        std::string listedDigest;
    } cases[] = {
        {"cut short", cut, DigestOf(cut.body)},
        {"not as listed", HttpServer::Reply(200, "x", "tampered"), DigestOf("genuine")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StartAgain();
        records_.clear();
        Publish(launcher, c.response, c.listedDigest);
        ServeList();
        RunToEnd();
        EXPECT_EQ(updateState, Failed);
        EXPECT_EQ(ReadInstalled(launcher), "installed launcher");
        EXPECT_TRUE(LoggedFrom("Deleted old file").empty());
        EXPECT_EQ(FilesIn(dir_.Native("Game/TorvanielLauncher/Release")),
                  (std::vector<std::string>{"LAUNCHER_TEMP_EXE_FOLDER1", "TorvanielLauncher.exe"}));
    }
}

TEST_F(RunTest, AHostNotFoundHidesThePatchNotes) {
    for (const char* base :
         {"http://127.0.0.1:1/LatestVersion/", "http://updates.torvaniel.invalid/LatestVersion/"}) {
        SCOPED_TRACE(base);
        TearDown();
        SetUp();
        SetBaseUrl(base);
        ServeList();
        listServed_ = true;
        MainWindow& window = Window();
        window.updateTimer.stop(); // the run waits until the page is shown
        window.show();
        ASSERT_TRUE(QTest::qWaitFor([&] { return window.ui->WebView->isVisible(); }, 30000));
        window.updateTimer.start();
        RunToEnd();
        EXPECT_EQ(window.ui->WebView->isHidden(),
                  std::string(base).find(".invalid") != std::string::npos)
            << testing::PrintToString(Logged());
    }
}

// What a run downloaded is not read again at the next start once the racy
// margin after its commit has passed: with the window left open, or with
// Play pressed at once (the shell settles the record at quit, as the window
// hides). A file changed (same size) within that margin is still found.
TEST_F(RunTest, TheStartAfterAnUpdateReadsOnlyWhatChangedSince) {
    for (const bool atOnce : {false, true}) {
        SCOPED_TRACE(atOnce ? "Play pressed at once" : "the window left open");
        if (atOnce) {
            StartAgain();
            records_.clear();
            std::filesystem::remove_all(dir_.Native("Game/Data"));
        }
        std::mt19937 random(5);
        const QByteArray big = QByteArray::fromStdString(RandomBytes(random, 8 << 20));
        const QByteArray small = QByteArray::fromStdString(RandomBytes(random, 64 << 10));
        Publish("Game\\Data\\big.dat", big, false);
        Publish("Game\\Data\\touched.dat", small, false);
        ServeList();
        RunToEnd();
        ASSERT_EQ(updateState, UpToDate);
        QByteArray changed = small;
        changed[0] = static_cast<char>(changed[0] ^ 1);
        dir_.Write("Game/Data/touched.dat", changed.toStdString()); // within the margin
        if (atOnce) {
            Window().SettleRecord();
        } else {
            QTest::qWait(static_cast<int>(VerifiedRecord::racyMarginNs / 1000000) + 500);
        }

        StartAgain();
        const std::uint64_t before = BytesReadBy();
        RunToEnd();
        const std::uint64_t read = BytesReadBy() - before;
        EXPECT_EQ(updateState, UpToDate);
        const std::vector<std::string> again = LoggedFrom("Current directory after opening");
        EXPECT_EQ(std::count(again.begin(), again.end(),
                             "Downloading file: " + DisplayPath("Game/Data/big.dat")),
                  0);
        EXPECT_EQ(std::count(again.begin(), again.end(),
                             "Downloading file: " + DisplayPath("Game/Data/touched.dat")),
                  1);
        EXPECT_LT(read, static_cast<std::uint64_t>(big.size()) / 4) << "big.dat was read again";
        EXPECT_EQ(dir_.Read("Game/Data/touched.dat"), small.toStdString());
    }
}

// What a run downloads goes to the record's journal, a few hundred bytes a
// file, not to a record of the whole install written again and again; the
// next start folds it in.
TEST_F(RunTest, DownloadsAreJournaledAndFoldedInAtTheNextStart) {
    for (int i = 0; i < 200; ++i) {
        Publish("Game\\Data\\kept" + std::to_string(i) + ".dat", "kept");
    }
    RunToEnd();
    ASSERT_EQ(updateState, UpToDate);
    const std::string record =
        dir_.Native("Game/TorvanielLauncher/" + std::string(kVerifiedFilesName));
    const std::string journal = record + ".journal";
    for (int i = 0; i < 5; ++i) {
        Publish("Game\\Data\\new" + std::to_string(i) + ".dat", "new", false);
    }
    ServeList();
    StartAgain();
    RunToEnd();
    ASSERT_EQ(updateState, UpToDate);
    const std::string text = ReadWhole(record);
    EXPECT_EQ(text.find("new0.dat"), std::string::npos) << "the record was written again";
    const std::string lines = ReadWhole(journal);
    EXPECT_GE(std::count(lines.begin(), lines.end(), '\n'), 1 + 5) << lines;

    StartAgain();
    RunToEnd();
    ASSERT_EQ(updateState, UpToDate);
    EXPECT_NE(ReadWhole(record).find("new4.dat"), std::string::npos);
    EXPECT_FALSE(fs::exists(journal));
}

// A record that cannot be written costs every start a full read: the log
// says so, once, and the run goes on.
TEST_F(RunTest, ARecordThatCannotBeWrittenIsLoggedOnce) {
    Publish("Game\\Data\\a.dat", "alpha");
    Publish("Game\\Data\\b.dat", "beta", false);
    dir_.MakeDir("Game/TorvanielLauncher/" + std::string(kVerifiedFilesName));
    RunToEnd();
    EXPECT_EQ(updateState, UpToDate);
    const std::vector<std::string> logged = Logged();
    EXPECT_EQ(
        std::count(logged.begin(), logged.end(),
                   "Could not write file: " +
                       dir_.Native("Game/TorvanielLauncher/" + std::string(kVerifiedFilesName)) +
                       " (" + SystemSays(Failure::IsADirectory) +
                       "), every file will be checked again at the next "
                       "start"),
        1)
        << testing::PrintToString(logged);
}

// A file that cannot be saved is the player's disk, never the server's.
TEST_F(RunTest, AnUnwritableTargetIsReportedAsAFailedWrite) {
    Publish("Game\\Data\\x.dat", "bytes", false);
    dir_.MakeDir("Game/Data/x.dat"); // a folder where the file must go
    RunToEnd();
    EXPECT_EQ(updateState, Failed);
    const std::string target = dir_.Native("Game/Data/x.dat");
    const std::vector<std::string> expected = {
        "ERROR: Could not save the file: " + target + " (" + SystemSays(Failure::IsADirectory) +
            ")",
        "Failed to write file",
    };
    EXPECT_EQ(LoggedFrom("ERROR: Could not save"), expected);
    EXPECT_EQ(Holder().StatusText->text(), "Failed to write file");
    EXPECT_EQ(Holder().Play->text(), "Play Offline");
    ExpectEveryTextFits();
    EXPECT_EQ(FilesIn(dir_.Native("Game/Data")), std::vector<std::string>{"x.dat"});
}

// A disk that fills during a download ends it at once, and says why. (The
// file-size limit of the process fails a write as a full disk would; the
// server stops sending well past it, so only a transfer that ends at the
// failed write ends before the stall time-out.)
TEST_F(RunTest, AFailedWriteEndsTheTransferAtOnceWithTheSystemsReason) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no file-size limit of a process to make a write fail";
#else
    HttpServer::Response stalling;
    stalling.body = QByteArray(8 * 1024 * 1024, 'f');
    stalling.fault = HttpServer::Fault::StallBody;
    stalling.faultAfter = 3 * 1024 * 1024;
    Publish("Game\\Data\\big.dat", stalling, DigestOf(stalling.body));
    ServeList();
    // Set before the run: every other file it writes (the list, the record)
    // is far below the limit, and no byte of the body comes before it.
    struct rlimit saved;
    getrlimit(RLIMIT_FSIZE, &saved);
    const auto previous = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 1024 * 1024;
    setrlimit(RLIMIT_FSIZE, &small);
    Window();
    const bool ended = QTest::qWaitFor([] { return updateState == Failed; }, 20000);
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, previous);
    ASSERT_TRUE(ended) << "the transfer went on after the failed write";
    const std::string target = dir_.Native("Game/Data/big.dat");
    const std::vector<std::string> expected = {
        "ERROR: Could not save the file: " + target + " (File too large)",
        "Failed to write file",
    };
    const std::vector<std::string> logged = LoggedFrom("ERROR: Could not save");
    EXPECT_EQ(std::vector<std::string>(logged.begin(),
                                       logged.begin() + std::min<std::size_t>(2, logged.size())),
              expected);
    EXPECT_EQ(std::count(logged.begin(), logged.end(), "Failed to connect to the server"), 0);
    EXPECT_EQ(Holder().StatusText->text(), "Failed to write file");
    EXPECT_EQ(FilesIn(dir_.Native("Game/Data")), std::vector<std::string>{});
#endif
}

// At the form's fixed geometry, in the fonts of the machine it runs on. (The
// Play Offline ends are checked with the failures above.)
TEST_F(RunTest, EveryTextFitsItsWidget) {
    Publish("Game\\Data\\a.dat", "alpha");
    // While the list has not come, the first tick's status stands.
    HttpServer::Response slowList = HttpServer::Reply(200, "text/plain", ListText());
    slowList.fault = HttpServer::Fault::StallBody;
    server_.Serve("/LatestVersion/List.txt", slowList);
    listServed_ = true;
    Window();
    ASSERT_TRUE(
        QTest::qWaitFor([this] { return server_.Requests("/LatestVersion/List.txt") > 0; }));
    EXPECT_EQ(Holder().StatusText->text(), "Connecting to server...");
    ExpectEveryTextFits();
    StartAgain();
    ServeList();
    RunToEnd();
    ASSERT_EQ(updateState, UpToDate);
    ExpectEveryTextFits();

    // The longest progress line of a big install: 66 GiB, most of it in.
    MainWindow& window = Window();
    updateState = DownloadingFiles;
    window.rateMeter = std::make_unique<DownloadRateMeter>();
    window.rateMeter->rate = 1048474; // KB/s: 1023.9 MB/s
    window.rateMeter->countedBytes = 12345LL * 1048576;
    window.totalBytes = 67890LL * 1048576;
    window.downloadedBytes = window.totalBytes / 100 * 99 + 1048576;
    QtDownload client;
    window.OnDownloadProgress(1, 1, &client);
    ASSERT_TRUE(QTest::qWaitFor([&window] { return !window.progressTimer.isActive(); }, 1000));
    updateState = UpToDate;
    ASSERT_EQ(Holder().PercentageText->text(), "12 345 / 67 890 MB downloaded (1023.9 MB/s)   99%");
    ExpectEveryTextFits();
}

// The window as it is shown, laid out by the style: at the display scale
// the player set (100 to 200 %), passed through and not rounded, it is its
// design (733 x 451) times the factor, as the system measures it, and every
// text fits. On Windows the scale is the Wine prefix's; TORVANIEL_TEST_DPI
// names the one it was set to, so that a scale the system ignored cannot
// pass as 100 %. (On Linux the factors are the end-to-end run's.)
TEST_F(RunTest, TheShownWindowIsItsDesignTimesTheScaleAndEveryTextFits) {
    Publish("Game\\Data\\a.dat", "alpha");
    ServeList();
    listServed_ = true;
    MainWindow& window = Window();
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
#ifdef _WIN32
    HDC screen = GetDC(nullptr);
    const int dpi = GetDeviceCaps(screen, LOGPIXELSX);
    ReleaseDC(nullptr, screen);
    if (const char* wanted = std::getenv("TORVANIEL_TEST_DPI")) {
        ASSERT_EQ(dpi, std::atoi(wanted));
    }
    const double factor = dpi / 96.0;
    EXPECT_DOUBLE_EQ(window.devicePixelRatioF(), factor);
    RECT client{};
    ASSERT_TRUE(GetClientRect(reinterpret_cast<HWND>(window.winId()), &client));
    EXPECT_NEAR(client.right - client.left, 733 * factor, 1);
    EXPECT_NEAR(client.bottom - client.top, 451 * factor, 1);
#endif
    ExpectEveryTextFits();
    RunToEnd();
    ASSERT_EQ(updateState, UpToDate);
    ExpectEveryTextFits();
}

// The time-out is for a transfer that stops, not for one that takes long.
TEST_F(RunTest, ASlowButSteadyTransferOutlivesTheTimeOut) {
    transferTimeoutMilliseconds = 600;
    lowSpeedBytes = 1000; // and stays above the low-speed limit: 1000 bytes in 300 ms
    lowSpeedMilliseconds = 600;
    HttpServer::Response steady;
    steady.body = QByteArray(6000, 'q');
    steady.pieces = 6;
    steady.pieceDelayMs = 300;
    Publish("Game\\Data\\steady.dat", steady, DigestOf(steady.body));
    RunToEnd();
    EXPECT_EQ(updateState, UpToDate) << testing::PrintToString(Logged());
    EXPECT_EQ(ReadInstalled("Game\\Data\\steady.dat"), std::string(6000, 'q'));
}

TEST_F(RunTest, AfterAFailureLaterEndsOnlyRepeatThePlayOfflineEnding) {
    records_.push_back("F#Game\\Data\\missing.dat#3#" + DigestOf("abc"));
    HttpServer::Response slow;
    slow.body = QByteArray(4000, 'z');
    slow.pieces = 4;
    slow.pieceDelayMs = 150;
    Publish("Game\\Data\\slow.dat", slow, DigestOf(slow.body));
    records_.push_back("F#Game\\Data\\missing2.dat#3#" + DigestOf("abc"));
    RunToEnd();
    ASSERT_TRUE(QTest::qWaitFor([this] { return Installed("Game\\Data\\slow.dat"); }, 10000));
    QTest::qWait(100);
    EXPECT_EQ(updateState, Failed);
    EXPECT_EQ(ReadInstalled("Game\\Data\\slow.dat"), std::string(4000, 'z'));
    int failures = 0;
    for (const std::string& line : Logged()) {
        failures += line == "Server answered HTTP 404" ? 1 : 0;
    }
    EXPECT_EQ(failures, 2);
    EXPECT_EQ(Holder().Play->text(), "Play Offline");
    EXPECT_TRUE(Holder().Play->isEnabled());
    EXPECT_TRUE(Holder().ProgressBar->isHidden());
}

TEST_F(RunTest, RedirectsAreFollowed) {
    HttpServer::Response moved;
    moved.status = 302;
    moved.location = QByteArray::fromStdString(server_.Origin() + "/cdn/r.dat");
    Publish("Game\\Data\\r.dat", moved, DigestOf("real bytes"));
    records_.back() = "F#Game\\Data\\r.dat#10#" + DigestOf("real bytes"); // the real size
    server_.Serve("/cdn/r.dat", "application/octet-stream", "real bytes");
    RunToEnd();
    EXPECT_EQ(updateState, UpToDate);
    EXPECT_EQ(ReadInstalled("Game\\Data\\r.dat"), "real bytes");
}

TEST_F(RunTest, ANewLauncherIsStartedFromReleaseAndThisOneQuits) {
    records_.clear();
    std::ifstream helper(PROCESS_HELPER, std::ios::binary);
    const QByteArray program = QByteArray::fromStdString(
        std::string(std::istreambuf_iterator<char>(helper), std::istreambuf_iterator<char>()));
    Publish("Game\\TorvanielLauncher\\Release\\TorvanielLauncher.exe", program, false);
    Publish("Game\\TorvanielLauncher\\Release\\TorvanielLauncher.exe.mode", "exit\n\n");
    ServeList();
    listServed_ = true;
    Window();
    EXPECT_EQ(RunEventLoopUntilQuit(), 0);
    EXPECT_EQ(updateState, RestartingLauncher);

    const std::string launcher =
        dir_.Native("Game/TorvanielLauncher/Release/TorvanielLauncher.exe");
    const HelperRecord record = AwaitFinished(launcher);
    EXPECT_EQ(record.Get("cwd"), dir_.Native("Game/TorvanielLauncher/Release"));
    EXPECT_EQ(record.Get("argc"), "1");
#ifndef _WIN32
    struct stat status;
    ASSERT_EQ(stat(launcher.c_str(), &status), 0);
    EXPECT_TRUE(status.st_mode & S_IXUSR); // saved as a program
#endif
    EXPECT_EQ(LoggedFrom("Restarting").front(),
              "Restarting launcher since the .exe file was updated: TorvanielLauncher.exe");
    EXPECT_EQ(Holder().StatusText->text(), "Downloading files...");
    EXPECT_FALSE(Holder().Play->isEnabled());
}

// A new launcher that does not start (here: no program at all) leaves this
// one at Play Offline, and the log says why; nothing quits.
TEST_F(RunTest, ANewLauncherThatDoesNotStartLeavesThisOne) {
    records_.clear();
    Publish("Game\\TorvanielLauncher\\Release\\TorvanielLauncher.exe", "no program", false);
    ServeList();
    RunToEnd();
    EXPECT_EQ(updateState, Failed);
    EXPECT_EQ(Holder().StatusText->text(), "Could not restart the launcher");
    ExpectEveryTextFits();
    EXPECT_EQ(Holder().Play->text(), "Play Offline");
    EXPECT_TRUE(Holder().Play->isEnabled());
    const std::vector<std::string> lines = LoggedFrom("Restarting launcher");
    ASSERT_GE(lines.size(), 2u);
    const std::string start =
        "Could not start " + dir_.Native("Game/TorvanielLauncher/Release/TorvanielLauncher.exe");
    EXPECT_EQ(lines[1].rfind(start + " (", 0), 0u) << lines[1];
}

// The launcher's folder may lie elsewhere than below Game (MyGame\...\Release
// passes the start's check); the record goes from where the engine keeps
// it. The launcher quits only once the new one has started.
TEST_F(RunTest, CheckFilesForgetsWhatWasVerifiedAndStartsTheLauncherAgain) {
    Publish("Game\\Data\\a.dat", "alpha");
    const std::string release = dir_.Native("MyGame/TorvanielLauncher/Release");
    const std::string launcher = release + "/TorvanielLauncher.exe";
    InstallHelper(launcher, "exit");
    fs::create_directories(release + "/LAUNCHER_TEMP_EXE_FOLDER1");
    ASSERT_TRUE(ChangeDirectory(release + "/LAUNCHER_TEMP_EXE_FOLDER1"));
    ServeList();
    EXPECT_FALSE(Window().ui->CheckFiles->isEnabled()) << "not while the run goes on";
    RunToEnd();
    ASSERT_EQ(updateState, UpToDate);
    EXPECT_TRUE(Window().ui->CheckFiles->isEnabled());
    const std::string record =
        dir_.Native("Game/TorvanielLauncher/" + std::string(kVerifiedFilesName));
    ASSERT_TRUE(fs::exists(record));

    // A start that fails: the window stays, says why, and writes no record.
    fs::rename(launcher, launcher + ".away");
    Window().ui->CheckFiles->click();
    EXPECT_FALSE(Window().ui->CheckFiles->isEnabled());
    EXPECT_FALSE(fs::exists(record));
    EXPECT_EQ(Logged().back(),
              "Could not start TorvanielLauncher.exe (" + SystemSays(Failure::NotFound) + ")");
    EXPECT_EQ(updateState, UpToDate);
    Window().verifiedFiles.Put("Game\\Data\\a.dat", FileStamp(), DigestOf("alpha"), 0);
    Window().SaveVerifiedFiles();
    EXPECT_FALSE(fs::exists(record)) << "written again after it was forgotten";

    fs::rename(launcher + ".away", launcher);
    ASSERT_TRUE(QTest::qWaitFor([this] { return Window().ui->CheckFiles->isEnabled(); }))
        << "the player may try again";
    QTimer::singleShot(0, [this] { Window().ui->CheckFiles->click(); });
    EXPECT_EQ(RunEventLoopUntilQuit(), 0);
    EXPECT_EQ(updateState, RestartingLauncher);
    EXPECT_EQ(AwaitFinished(launcher).Get("cwd"), release);
    EXPECT_EQ(LoggedFrom("Restarting").front(), "Restarting launcher to check every file");
}

TEST_F(RunTest, PlayOfflineStartsTheGameJustAsPlayDoes) {
    const std::string game = dir_.Native("Game/Torvaniel/Code/Current/Release/Torvaniel.exe");
    InstallHelper(game, "exit");
    SetBaseUrl("http://127.0.0.1:1/LatestVersion/");
    RunToEnd();
    ASSERT_EQ(Holder().Play->text(), "Play Offline");
    Window().show();
    QTimer::singleShot(0, [this] { QTest::mouseClick(Holder().Play, Qt::LeftButton); });
    EXPECT_EQ(RunEventLoopUntilQuit(), 0);
    const HelperRecord record = AwaitFinished(game);
    EXPECT_EQ(record.Get("cwd"), fs::path(game).parent_path().string());
    EXPECT_EQ(record.Get("argc"), "1");
}

// Nothing spins once the run is over, and the window still does its work.
TEST_F(RunTest, AFinishedWindowRestsYetShowsLateLinesAndStartsTheGame) {
    Publish("Game\\Data\\a.dat", "alpha", false);
    RunToEnd();
    ASSERT_EQ(updateState, UpToDate);
    MainWindow& window = Window();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.updateTimer.interval() > 0; }, 5000));
    EXPECT_TRUE(window.updateTimer.isActive());

    // A line logged now reaches the Log tab through the resting timer alone.
    window.Log("a late line");
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return window.logModel->stringList().first().endsWith("] a late line"); }, 5000));

    // (Installed now: the run deleted what its list did not name.)
    const std::string game = dir_.Native("Game/Torvaniel/Code/Current/Release/Torvaniel.exe");
    InstallHelper(game, "exit");
    window.show();
    QTimer::singleShot(0, [this] { QTest::mouseClick(Holder().Play, Qt::LeftButton); });
    EXPECT_EQ(RunEventLoopUntilQuit(), 0);
    EXPECT_EQ(AwaitFinished(game).Get("argc"), "1");
}

TEST_F(RunTest, ARunningGameBlocksTheUpdateWithAnErrorBox) {
    Publish("Game\\Data\\new.dat", "new", false);
    ServeList();
    listServed_ = true;
    Window().gameWasRunning = true;
    const SeenBox box = RunUntilQuitClosingTheBox();
    EXPECT_TRUE(box.seen);
    EXPECT_EQ(box.title, "Error");
    EXPECT_EQ(box.text, "An update was found but at least one Torvaniel process is already "
                        "running.\nClose all Torvaniel processes before starting the "
                        "launcher again.");
    EXPECT_EQ(box.icon, QMessageBox::Critical);
    EXPECT_EQ(updateState, GameRunning);
    EXPECT_FALSE(Installed("Game\\Data\\new.dat"));
}

// A copy whose folder went before its window was built reads its current
// directory as nothing: every path made from that would lie at the root of
// the disk. It says so and stops before the first.
TEST_F(RunTest, ACopyWhoseFolderIsGoneStopsBeforeItMakesAnyPath) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows keeps a process's current folder from being removed";
#endif
    Publish("Game\\Data\\new.dat", "new", false);
    ServeList();
    ASSERT_TRUE(std::filesystem::remove(dir_.Native("Game/TorvanielLauncher/Release/"
                                                    "LAUNCHER_TEMP_EXE_FOLDER1")));
    Window();
    const SeenBox box = RunUntilQuitClosingTheBox();
    EXPECT_TRUE(box.seen);
    EXPECT_EQ(box.text, "TorvanielLauncher could not read its current directory (No such file or "
                        "directory). Start it again.");
    EXPECT_EQ(server_.Requests("/LatestVersion/List.txt"), 0);
    EXPECT_TRUE(Logged().empty());
    EXPECT_FALSE(std::filesystem::exists("/Game"));
    EXPECT_FALSE(Installed("Game\\Data\\new.dat"));
}

TEST_F(RunTest, TheProgressLineShowsMegabytesRateAndPercentage) {
    MainWindow& window = Window();
    window.updateTimer.stop();
    QtDownload client; // reports through the window, never started
    window.rateMeter = std::make_unique<DownloadRateMeter>();
    updateState = DownloadingFiles;
    // The line follows the counts within 0.1 s (at most 10 times a second).
    const auto notify = [&window, &client](qint64 received) {
        window.OnDownloadProgress(received, 0, &client);
        ASSERT_TRUE(QTest::qWaitFor([&window] { return !window.progressTimer.isActive(); }, 1000));
    };
    window.totalBytes = 345LL * 1048576;

    const std::pair<int, const char*> rates[] = {
        {0, "0 KB/s"},      {1023, "1 023 KB/s"}, {1024, "1 MB/s"},
        {1100, "1.0 MB/s"}, {1536, "1.5 MB/s"},
    };
    for (const auto& [rate, shown] : rates) {
        window.rateMeter->rate = rate;
        notify(client.lastBytesReceived);
        EXPECT_EQ(Holder().PercentageText->text().toStdString(),
                  std::string("0 / 345 MB downloaded (") + shown + ")   0%");
    }

    window.rateMeter->rate = 1536;
    notify(12661555); // 3.5 % of 345 MB
    EXPECT_EQ(Holder().PercentageText->text(), "12 / 345 MB downloaded (1.5 MB/s)   3%");
    EXPECT_EQ(Holder().ProgressBar->value(), 350);
    EXPECT_EQ(window.downloadedBytes, 12661555);
    EXPECT_EQ(window.rateMeter->countedBytes, 12661555);
    EXPECT_EQ(client.lastBytesReceived, 12661555);

    // Totals and counts beyond 2 GiB, grouped; a fraction above 1 is shown.
    window.totalBytes = 1500LL * 1048576;
    notify(12661555 + 3000LL * 1048576);
    EXPECT_EQ(Holder().PercentageText->text(), "3 012 / 1 500 MB downloaded (1.5 MB/s)   200%");

    // Nothing listed with a size: no fraction to show.
    window.totalBytes = 0;
    notify(client.lastBytesReceived + 10);
    EXPECT_EQ(Holder().PercentageText->text(), "3 012 / 0 MB downloaded (1.5 MB/s)   0%");
    EXPECT_EQ(Holder().ProgressBar->value(), 0);

    // After a failure, and before the first file, progress changes nothing.
    updateState = Failed;
    notify(client.lastBytesReceived + 5000000);
    EXPECT_EQ(Holder().PercentageText->text(), "3 012 / 0 MB downloaded (1.5 MB/s)   0%");
    updateState = DownloadingFiles;
    window.rateMeter.reset();
    notify(client.lastBytesReceived + 5000000);
    EXPECT_EQ(Holder().PercentageText->text(), "3 012 / 0 MB downloaded (1.5 MB/s)   0%");
}

TEST(DownloadRateMeter, AveragesTheLastTwoSecondsRecomputedTwiceASecond) {
    DownloadRateMeter meter;
    meter.AddSample(4096 * 1024);
    meter.AddSample(1000); // under a KB: a sample of 0
    ASSERT_EQ(meter.samples, (std::deque<std::int64_t>{4096, 0}));

    meter.lastTime -= 0.5;
    meter.Advance(); // the first advance recomputes at once
    EXPECT_EQ(meter.rate, 2048);
    EXPECT_NEAR(meter.lifetimes[0], 1.5, 0.01);
    EXPECT_EQ(meter.countdown, 0.5);

    meter.Advance(); // less than 10 ms later: nothing happens
    EXPECT_NEAR(meter.lifetimes[0], 1.5, 0.01);

    meter.lastTime -= 0.3;
    meter.Advance(); // aged, but not yet time to recompute
    EXPECT_NEAR(meter.lifetimes[0], 1.2, 0.01);
    EXPECT_EQ(meter.rate, 2048);

    meter.lastTime -= 1.3;
    meter.Advance(); // the samples have expired, and the rate with them
    EXPECT_TRUE(meter.samples.empty());
    EXPECT_TRUE(meter.lifetimes.empty());
    EXPECT_EQ(meter.rate, 0);

    for (int i = 0; i < 50; ++i) {
        meter.AddSample(1000);
    }
    meter.lastTime -= 0.6;
    meter.Advance();
    EXPECT_EQ(meter.rate, 0); // small notifications never raise the rate
}

TEST(QtDownloadShape, ThreePublicSlotsAndNoSignals) {
    QtDownload client;
    const QMetaObject* meta = client.metaObject();
    EXPECT_STREQ(meta->className(), "QtDownload");
    EXPECT_EQ(client.qt_metacast("QtDownload"), &client);
    ASSERT_EQ(meta->methodCount() - meta->methodOffset(), 3);
    const char* signatures[] = {"download()", "downloadFinished(QNetworkReply*)",
                                "downloadProgress(qlonglong,qlonglong)"};
    const QList<QByteArray> names[] = {{}, {"data"}, {"recieved", "total"}};
    for (int i = 0; i < 3; ++i) {
        const QMetaMethod method = meta->method(meta->methodOffset() + i);
        EXPECT_EQ(method.methodSignature(), signatures[i]);
        EXPECT_EQ(method.methodType(), QMetaMethod::Slot);
        EXPECT_EQ(method.access(), QMetaMethod::Public);
        EXPECT_EQ(method.parameterNames(), names[i]);
    }
}

// Names that a URL cannot carry as they are, and one near the system's
// limit of 255 bytes: each is asked for as the name it is, and saved.
TEST_F(RunTest, NamesThatAUrlMustEncodeAndLongNamesAreFetched) {
    // ("?" is a name's on POSIX only; Windows refuses such a list.)
    const bool questionMarks = SystemHoldsName("?");
    const std::string names[] = {
        questionMarks ? "q?x %41 & more.dat" : "q%3Fx %41 & more.dat",
        "M\xC3\xA4rchen \xE2\x82\xAC.dat",
        std::string(240, 'n') + ".dat",
    };
    for (const std::string& name : names) {
        Publish("Game\\Data\\" + name, QByteArray::fromStdString("bytes of " + name), false);
    }
    RunToEnd();
    EXPECT_EQ(updateState, UpToDate) << testing::PrintToString(Logged());
    for (const std::string& name : names) {
        EXPECT_EQ(ReadInstalled("Game\\Data\\" + name), "bytes of " + name);
        EXPECT_EQ(server_.Requests(ServerPath("Game\\Data\\" + name)), 1) << name;
    }
    // A "?" of the name is the path's; the query that follows names the
    // file's version.
    EXPECT_TRUE(
        server_.LastRequest(ServerPath("Game\\Data\\" + names[0]))
            .startsWith(
                QByteArray(questionMarks
                               ? "GET /LatestVersion/Game/Data/q%3Fx%20%2541%20%26%20more.dat"
                               : "GET /LatestVersion/Game/Data/q%253Fx%20%2541%20%26%20more.dat") +
                "?sha256=" +
                QByteArray::fromStdString(DigestOf("bytes of " + names[0]).substr(0, 16)) + " "));
}

// A list made in the Windows code page (Windows-1252 bytes, no UTF-8) names
// the same files as its UTF-8 form: each is saved, and asked for, by its
// UTF-8 name, as a server that keeps it under that name answers.
TEST_F(RunTest, AListInTheWindowsCodePageNamesItsFilesInUtf8) {
    const std::string utf8 = "Game\\Data\\\xC3\x85sa.txt"; // Åsa.txt
    HttpServer::Response response;
    response.body = "bytes of \xC3\x85sa";
    records_.push_back("F#Game\\Data\\\xC5sa.txt#" + std::to_string(response.body.size()) + "#" +
                       DigestOf(response.body));
    directories_.push_back("Game\\Data");
    server_.Serve(ServerPath(utf8), response);
    RunToEnd();
    EXPECT_EQ(updateState, UpToDate) << testing::PrintToString(Logged());
    EXPECT_EQ(ReadInstalled(utf8), response.body.toStdString());
    EXPECT_TRUE(server_.LastRequest(ServerPath(utf8))
                    .startsWith("GET /LatestVersion/Game/Data/%C3%85sa.txt?sha256=" +
                                QByteArray::fromStdString(DigestOf(response.body).substr(0, 16)) +
                                " "));
    // The next start finds it as listed.
    StartAgain();
    RunToEnd();
    EXPECT_EQ(updateState, UpToDate);
    EXPECT_EQ(server_.Requests(ServerPath(utf8)), 1);
}

// A transfer's work is not the window's: a file whose answer has come is
// saved, checked and put in place while the window's thread does nothing at
// all; the window then tells of it as ever.
TEST_F(RunTest, AFileArrivesWhileTheWindowsThreadIsBusy) {
    const QByteArray bytes(48 * 1024, 'w');
    Publish("Game\\Data\\w.dat", bytes, false);
    ServeList();
    Window();
    ASSERT_TRUE(QTest::qWaitFor(
        [this] { return server_.Requests(ServerPath("Game\\Data\\w.dat")) == 1; }, 10000));
    // The answer is in the system's hands; from here on this thread (the
    // window's, and the server's) runs no event.
    server_.Flush();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!Installed("Game\\Data\\w.dat") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(Installed("Game\\Data\\w.dat"));
    EXPECT_EQ(ReadInstalled("Game\\Data\\w.dat"), bytes.toStdString());
    EXPECT_EQ(updateState, DownloadingFiles) << "the window has not seen the end yet";
    RunToEnd();
    EXPECT_EQ(updateState, UpToDate);
    EXPECT_EQ(LoggedFrom("Downloading file: Game").front(),
              "Downloading file: " + DisplayPath("Game\\Data\\w.dat"));
}

TEST_F(RunTest, AnEmptyFileIsSavedEmpty) {
    Publish("Game\\Data\\empty.dat", "", false);
    dir_.Write("Game/Data/empty.dat", "was not empty");
    RunToEnd();
    EXPECT_EQ(updateState, UpToDate);
    EXPECT_TRUE(Installed("Game\\Data\\empty.dat"));
    EXPECT_EQ(ReadInstalled("Game\\Data\\empty.dat"), "");
}

TEST_F(RunTest, DeletingARunningClientAbortsItQuietly) {
    HttpServer::Response stall;
    stall.body = QByteArray(50000, 's');
    stall.fault = HttpServer::Fault::StallBody;
    stall.faultAfter = 1000;
    server_.Serve("/LatestVersion/Fresh/s.dat", stall);
    MainWindow& window = Window();
    window.updateTimer.stop();
    dir_.MakeDir("Fresh");
    const int before = static_cast<int>(window.pendingLogLines.size());
    {
        ConnectionPool pool;
        QtDownload client;
        client.pool = &pool;
        client.url = QString::fromStdString(updateBaseUrl + "Fresh/s.dat");
        client.localPath = dir_.Path("Fresh\\s.dat");
        client.fileName = QString::fromStdString(dir_.Native("Fresh/s.dat"));
        client.download();
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return server_.Requests("/LatestVersion/Fresh/s.dat") == 1; }, 10000));
        QTest::qWait(100);
        // Meanwhile the body goes to a part file (unnamed where the system
        // allows); the target is not there yet.
        EXPECT_FALSE(fs::exists(dir_.Native("Fresh/s.dat")));
    }
    QTest::qWait(100);
    EXPECT_EQ(static_cast<int>(window.pendingLogLines.size()), before);   // nothing reported
    EXPECT_EQ(FilesIn(dir_.Native("Fresh")), std::vector<std::string>{}); // no file, no part file
}
