// What only the web view of the patch notes does: the launcher's own scheme
// and origin, its caps, its rest behind a picture, its TLS.
#include <gtest/gtest.h>

#include <QImage>
#include <QLabel>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QWebEngineView>

#include "support/runfixture.h"
#include "support/webengine.h"
#include "support/windowfixture.h"
#include "window/patchnotes.h"

namespace {

std::string Pki(const std::string& name) {
    return std::string(TEST_PKI) + "/" + name;
}

// A run whose patch notes come over TLS; the anchors are the test's own.
class WebNotesTlsTest : public RunTest {
public:
    void TearDown() override {
        trustedCaPem.clear();
        RunTest::TearDown();
    }
};

} // namespace

TEST_F(WindowTest, PatchNotesShowOnceLoaded) {
    MainWindow& window = Window();
    window.show();
    QWebEngineView* view = WebEngineOf(window);
    EXPECT_FALSE(view->isVisible());
    QSignalSpy loaded(view->page(), &QWebEnginePage::loadFinished);
    ASSERT_TRUE(loaded.wait(30000));
    EXPECT_TRUE(loaded.first().first().toBool());
    EXPECT_TRUE(view->isVisible());
    // Through the launcher's own fetch, under its own scheme.
    QUrl shown = view->url();
    EXPECT_EQ(shown.scheme(), "launcher-notes-plain");
    shown.setScheme("http");
    EXPECT_EQ(shown.toString().toStdString(), patchNotesUrl);
    EXPECT_EQ(server_.Requests("/launcher.php"), 1);
}

// The page loads from its own origin only (scheme, host and port), however
// it names another: an absolute URL, a protocol-relative one, the launcher's
// own scheme with another port, an iframe, a redirect.
TEST_F(WindowTest, PatchNotesLoadFromTheirOwnOriginOnly) {
    HttpServer elsewhere;
    const QByteArray other = QByteArray::fromStdString(elsewhere.Origin());
    const QByteArray otherHostPort = other.mid(other.indexOf("//") + 2);
    elsewhere.Serve("/pixel.png", "image/png", "not really");
    elsewhere.Serve("/frame.html", "text/html", "<html>frame</html>");
    HttpServer::Response moved;
    moved.status = 302;
    moved.location = other + "/moved.css";
    server_.Serve("/moved.css", moved);
    server_.Serve("/own.css", "text/css", "body { color: gray; }");
    server_.Serve("/launcher.php", "text/html",
                  "<html><head><title>Notes</title><link rel=stylesheet href=own.css>"
                  "<link rel=stylesheet href=moved.css></head><body>"
                  "<img src=\"" +
                      other +
                      "/pixel.png\">"
                      "<img src=\"//" +
                      otherHostPort +
                      "/pixel.png\">"
                      "<img src=\"launcher-notes-plain://" +
                      otherHostPort +
                      "/pixel.png\">"
                      "<iframe src=\"//" +
                      otherHostPort +
                      "/frame.html\"></iframe>"
                      "</body></html>");
    MainWindow& window = Window();
    window.updateTimer.stop();
    QSignalSpy loaded(WebEngineOf(window)->page(), &QWebEnginePage::loadFinished);
    ASSERT_TRUE(loaded.wait(30000));
    QTest::qWait(300); // whatever else the page asks for
    EXPECT_EQ(WebEngineOf(window)->title(), "Notes");
    EXPECT_EQ(server_.Requests("/own.css"), 1);
    EXPECT_EQ(server_.Requests("/moved.css"), 1);
    EXPECT_EQ(elsewhere.Connections(), 0);
}

// A page, or any of its resources, that would bring more than its cap does
// not load; the launcher holds no more of it than the cap.
TEST_F(WindowTest, PatchNotesLargerThanTheirCapDoNotLoad) {
    server_.Serve("/launcher.php", "text/html",
                  "<html><title>" + QByteArray(kMostPatchNotesResourceBytes, 'x') +
                      "</title></html>");
    MainWindow& window = Window();
    window.updateTimer.stop();
    QSignalSpy loaded(WebEngineOf(window)->page(), &QWebEnginePage::loadFinished);
    ASSERT_TRUE(loaded.wait(30000));
    EXPECT_FALSE(loaded.first().first().toBool());
    EXPECT_TRUE(window.ui->WebView->isVisible() || !window.ui->WebView->isHidden());
}

// A script that never ends (here from 1.5 s on, after the picture is taken):
// once the page has loaded and the run is over, the page rests, discarded
// behind a picture of itself; a click brings it back.
TEST_F(WindowTest, PatchNotesRestOnceTheRunIsOver) {
    server_.Serve("/launcher.php", "text/html",
                  "<html><body style='background:#208020'><h1>Notes</h1>"
                  "<script>setTimeout(function () { for (;;) {} }, 1500)</script></body></html>");
    MainWindow& window = Window();
    window.show();
    QWebEngineView* view = WebEngineOf(window);
    auto* picture = window.findChild<QLabel*>("PatchNotesPicture");
    ASSERT_NE(picture, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return picture->isVisible(); }, 30000));
    EXPECT_FALSE(view->isVisible());
    EXPECT_EQ(view->page()->lifecycleState(), QWebEnginePage::LifecycleState::Discarded);
    const QImage shot = picture->pixmap()->toImage();
    EXPECT_EQ(shot.pixelColor(shot.width() / 2, shot.height() - 10), QColor(0x20, 0x80, 0x20))
        << "the picture shows the page";

    const int requests = server_.Requests("/launcher.php");
    QTest::mouseClick(picture, Qt::LeftButton);
    EXPECT_TRUE(view->isVisible());
    EXPECT_FALSE(picture->isVisible());
    EXPECT_EQ(view->page()->lifecycleState(), QWebEnginePage::LifecycleState::Active);
    EXPECT_TRUE(QTest::qWaitFor([&] { return server_.Requests("/launcher.php") > requests; }))
        << "loaded anew";
}

TEST_F(WindowTest, AFailedPatchNotesLoadStillShowsTheView) {
    server_.Serve("/launcher.php", HttpServer::Reply(500, "text/plain", "broken"));
    patchNotesUrl = "http://127.0.0.1:1/launcher.php"; // nothing listens there
    MainWindow& window = Window();
    window.show();
    QSignalSpy loaded(WebEngineOf(window)->page(), &QWebEnginePage::loadFinished);
    ASSERT_TRUE(loaded.wait(30000));
    EXPECT_FALSE(loaded.first().first().toBool());
    EXPECT_TRUE(window.ui->WebView->isVisible());
}

// The page reaches the screen: what the system shows of the view, read
// back from the display, is the page's colour.
TEST_F(WindowTest, PatchNotesAreDrawnOnTheScreen) {
    const QColor page(0xc8, 0x1e, 0x32);
    server_.Serve("/launcher.php", "text/html; charset=utf-8",
                  "<html><body style=\"background: " + page.name().toLatin1() +
                      "\"></body></html>");
    MainWindow& window = Window();
    window.show();
    QWebEngineView* view = WebEngineOf(window);
    QSignalSpy loaded(view->page(), &QWebEnginePage::loadFinished);
    ASSERT_TRUE(loaded.wait(30000));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const auto shownColour = [&] {
        const QImage shot = window.screen()->grabWindow(window.winId()).toImage();
        const QPoint middle = view->mapTo(&window, view->rect().center()) * shot.devicePixelRatio();
        return shot.pixelColor(middle);
    };
    EXPECT_TRUE(QTest::qWaitFor([&] { return shownColour() == page; }, 10000))
        << shownColour().name().toStdString();
}

// With anchors the page and what it loads from its server come through the
// launcher's own checked connections, and nothing else of it goes out.
TEST_F(WebNotesTlsTest, PatchNotesComeThroughTheAnchorsAlone) {
    for (const char* certificate : {"server", "other-ca-server"}) {
        SCOPED_TRACE(certificate);
        TearDown();
        SetUp();
        HttpServer tracker;
        const int cssBefore = server_.Requests("/notes.css"); // one server for both
        server_.UseTls(Pki(std::string(certificate) + ".pem"),
                       Pki(std::string(certificate) + ".key"));
        server_.Serve("/launcher.php", "text/html; charset=utf-8",
                      QByteArray::fromStdString("<html><head><title>Notes 1.4</title>"
                                                "<link rel=stylesheet href=notes.css></head><body>"
                                                "<img src=\"" +
                                                tracker.Origin() + "/pixel.png\"></body></html>"));
        server_.Serve("/notes.css", "text/css", "body { color: gray; }");
        tracker.Serve("/pixel.png", "image/png", "not really");
        patchNotesUrl = server_.Origin() + "/launcher.php";
        trustedCaPem = ReadWhole(Pki("ca.pem"));
        MainWindow& window = Window();
        window.updateTimer.stop();
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return window.ui->WebView->isVisible() || !window.ui->WebView->isHidden(); },
            20000));
        QTest::qWait(300); // the style sheet and the image, if they come
        const bool trusted = std::string(certificate) == "server";
        EXPECT_EQ(WebEngineOf(window)->title() == "Notes 1.4", trusted);
        EXPECT_EQ(server_.Requests("/notes.css") - cssBefore, trusted ? 1 : 0);
        EXPECT_EQ(tracker.Connections(), 0);
    }
}
