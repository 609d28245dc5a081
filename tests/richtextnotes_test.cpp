// The rich-text patch notes, which a build without the web engine shows,
// against the loopback server: what the page may load, and what not.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QDesktopServices>
#include <QImage>
#include <QTest>
#include <QTextBrowser>
#include <QWidget>

#include "process/settings.h"
#include "support/httpserver.h"
#include "window/notesbounds.h"
#include "window/richtextnotes.h"

namespace {

QByteArray Png(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// The links the view hands to the player's browser.
class LinkCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    void Open(const QUrl& url) { opened.push_back(url); }
};

class RichTextNotesTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = patchNotesUrl;
        patchNotesUrl = server_.Origin() + "/launcher.php";
    }
    void TearDown() override { patchNotesUrl = saved_; }

    // Loads the page; what `loaded` said, or nothing if it never did.
    std::optional<bool> Load() {
        view_ = MakeRichTextPatchNotesView(&parent_);
        std::optional<bool> result;
        view_->Load(parent_, [&result](bool ok) { result = ok; });
        QTest::qWaitFor([&result] { return result.has_value(); }, 30000);
        return result;
    }
    QTextBrowser* Browser() const { return static_cast<QTextBrowser*>(view_->Widget()); }

    HttpServer server_;
    QWidget parent_;
    std::unique_ptr<PatchNotesView> view_;
    std::string saved_;
};

// The page and its own images; nothing of another origin, nothing of the
// disk; a picture that claims too many pixels is left out.
TEST_F(RichTextNotesTest, ShowsThePageWithItsOwnImagesOnly) {
    HttpServer elsewhere;
    elsewhere.Serve("/pixel.png", "image/png", Png(2, 2));
    const QByteArray other = QByteArray::fromStdString(elsewhere.Origin());
    server_.Serve("/own.png", "image/png", Png(3, 4));
    server_.Serve("/huge.png", "image/png", Png(5000, 4000)); // 20 million pixels
    server_.Serve("/launcher.php", "text/html; charset=utf-8",
                  "<html><body><h1>Version 1.4 \xE2\x80\x94 M\xC3\xA4rz</h1>"
                  "<img src=\"own.png\"><img src=\"/own.png\"><img src=\"huge.png\">"
                  "<img src=\"" +
                      other + "/pixel.png\"><img src=\"//" + other.mid(other.indexOf("//") + 2) +
                      "/pixel.png\"><img src=\"file:///etc/hostname\"></body></html>");
    ASSERT_EQ(Load(), std::optional<bool>(true));
    EXPECT_TRUE(Browser()->toPlainText().contains(
        QString::fromUtf8("Version 1.4 \xE2\x80\x94 M\xC3\xA4rz")));
    EXPECT_EQ(server_.Requests("/own.png"), 1);
    EXPECT_EQ(elsewhere.Connections(), 0);
    QTextDocument* document = Browser()->document();
    EXPECT_EQ(
        document->resource(QTextDocument::ImageResource, QUrl("own.png")).value<QImage>().size(),
        QSize(3, 4));
    EXPECT_FALSE(document->resource(QTextDocument::ImageResource, QUrl("huge.png")).isValid());
    EXPECT_FALSE(
        document->resource(QTextDocument::ImageResource, QUrl("file:///etc/hostname")).isValid());
}

// A page as the view is given it: as it came, unless it nests deeper, holds
// more tables or more elements than a page of notes needs.
TEST(NotesBounds, FlattensWhatGoesDeeperThanAPageNeeds) {
    const auto nested = [](const char* open, const char* close, int depth) {
        QString html;
        for (int i = 0; i < depth; ++i) {
            html += QLatin1String(open);
        }
        html += QLatin1String("deep");
        for (int i = 0; i < depth; ++i) {
            html += QLatin1String(close);
        }
        return html;
    };
    const auto bounds = [](int nesting, int tableNesting, int tables, int elements) {
        NotesBounds made;
        made.mostNesting = nesting;
        made.mostTableNesting = tableNesting;
        made.mostTables = tables;
        made.mostElements = elements;
        return made;
    };
    const struct {
        const char* name;
        QString html;
        NotesBounds bounds;
        const char* bounded;
    } cases[] = {
        {"a page within the bounds",
         "<!DOCTYPE html><html><body><h1 class=\"a>b\">Notes</h1><!-- x --><p>1 < 2<br>"
         "<img src=a.png/><style>p { x: y }</style><script>1 < 2</script></p></body></html>",
         NotesBounds(),
         "<!DOCTYPE html><html><body><h1 class=\"a>b\">Notes</h1><!-- x --><p>1 &lt; 2<br>"
         "<img src=a.png/><style>p { x: y }</style><script>1 < 2</script></p></body></html>"},
        {"nesting past the most", nested("<div>", "</div>", 6), bounds(4, 3, 256, 100),
         "<div><div><div><div>deep</div></div></div></div>"},
        {"tables past their nesting", nested("<table><tr><td>", "</td></tr></table>", 3),
         bounds(64, 2, 256, 100),
         "<table><tr><td><table><tr><td>deep</td></tr></table></td></tr></table>"},
        {"tables past their count", "<table></table><table></table><table></table><table>x</table>",
         bounds(64, 3, 3, 100), "<table></table><table></table><table></table>x"},
        {"elements past the most, counted as given",
         nested("<div>", "</div>", 3) + "<b>1</b><b>2</b><b>3</b><b>4</b>", bounds(1, 3, 256, 3),
         "<div>deep</div><b>1</b><b>2</b>"},
        {"what is left open is closed", "<ul><li>a<li>b", NotesBounds(),
         "<ul><li>a</li><li>b</li></ul>"},
        {"a close of nothing open goes", "a</div></b>b", NotesBounds(), "ab"},
        {"a style too deep goes with its text", "<div><div><style>p { x: y }</style>t</div></div>",
         bounds(1, 3, 256, 100), "<div>t</div>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BoundedNotesHtml(c.html, c.bounds).toStdString(), c.bounded) << c.name;
    }
}

// The view shows a page of 10,000 nested tables (420 KB), which the layout
// would take by recursion to the end of the stack, as one of a few.
TEST_F(RichTextNotesTest, APageOfDeepTablesIsShownFlattened) {
    QByteArray page = "<html><body>";
    for (int i = 0; i < 10000; ++i) {
        page += "<table><tr><td>";
    }
    page += "bottom";
    for (int i = 0; i < 10000; ++i) {
        page += "</td></tr></table>";
    }
    server_.Serve("/launcher.php", "text/html", page + "</body></html>");
    ASSERT_EQ(Load(), std::optional<bool>(true));
    EXPECT_TRUE(Browser()->toPlainText().contains("bottom"));
}

// Pictures within their own cap fill the page's no further than its cap.
TEST_F(RichTextNotesTest, AllOfAPagesImagesStayWithinOneCap) {
    const int side = 3000; // 9 million pixels each
    QByteArray page = "<html><body>";
    for (int i = 0; i < 6; ++i) {
        const QByteArray name = "/big" + QByteArray::number(i) + ".png";
        server_.Serve(QString::fromLatin1(name), "image/png", Png(side, side));
        page += "<img src=\"" + name + "\">";
    }
    server_.Serve("/launcher.php", "text/html", page + "</body></html>");
    ASSERT_EQ(Load(), std::optional<bool>(true));
    int shown = 0;
    for (int i = 0; i < 6; ++i) {
        shown +=
            Browser()
                ->document()
                ->resource(QTextDocument::ImageResource, QUrl("/big" + QString::number(i) + ".png"))
                .isValid();
    }
    EXPECT_EQ(shown, static_cast<int>(kMostPatchNotesPagePixels / (side * side)));
}

TEST_F(RichTextNotesTest, APageOverItsCapOrAFailedOneDoesNotLoad) {
    server_.Serve("/launcher.php", "text/html",
                  "<html>" + QByteArray(kMostPatchNotesResourceBytes, 'x') + "</html>");
    EXPECT_EQ(Load(), std::optional<bool>(false));
    EXPECT_TRUE(Browser()->toPlainText().isEmpty());
    patchNotesUrl = server_.Origin() + "/missing.php";
    EXPECT_EQ(Load(), std::optional<bool>(false));
}

// A link opens in the player's browser, resolved against the page; a link
// of another scheme opens nothing.
TEST_F(RichTextNotesTest, OnlyWebLinksOpenInTheBrowser) {
    server_.Serve("/launcher.php", "text/html", "<html><body>notes</body></html>");
    ASSERT_EQ(Load(), std::optional<bool>(true));
    LinkCatcher catcher;
    for (const char* scheme : {"http", "https", "file", "javascript", "mailto"}) {
        QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &catcher, "Open");
    }
    for (const char* link : {"news.html", "https://example.com/a", "file:///etc/passwd",
                             "javascript:alert(1)", "mailto:x@example.com"}) {
        emit Browser()->anchorClicked(QUrl(QString::fromLatin1(link)));
    }
    for (const char* scheme : {"http", "https", "file", "javascript", "mailto"}) {
        QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    }
    ASSERT_EQ(catcher.opened.size(), 2);
    EXPECT_EQ(catcher.opened[0].toString().toStdString(), server_.Origin() + "/news.html");
    EXPECT_EQ(catcher.opened[1].toString(), "https://example.com/a");
}

} // namespace

#include "richtextnotes_test.moc"
