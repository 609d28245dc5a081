#include "window/richtextnotes.h"

#include <QBuffer>
#include <QDesktopServices>
#include <QImage>
#include <QImageReader>
#include <QNetworkAccessManager>
#include <QSet>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextCodec>
#include <QTextDocument>
#include <QTextFragment>
#include <QTextImageFormat>

#include "process/settings.h"
#include "window/notesbounds.h"
#include "window/notesfetch.h"

namespace {

// Shows only what the notes brought: the document's own resources. The
// browser and its document would otherwise read a page's "file:" or
// relative names from the disk (on Windows, open a device), or decode a
// "data:" picture of any size.
class NotesDocument : public QTextDocument {
public:
    explicit NotesDocument(QObject* parent) : QTextDocument(parent) {}

protected:
    QVariant loadResource(int, const QUrl&) override { return QVariant(); }
};

class NotesBrowser : public QTextBrowser {
public:
    explicit NotesBrowser(QWidget* parent) : QTextBrowser(parent) {
        setDocument(new NotesDocument(this));
    }
    QVariant loadResource(int, const QUrl&) override { return QVariant(); }
};

// A picture of at most kMostPatchNotesImagePixels, within what `pagePixels`
// leaves of the page's kMostPatchNotesPagePixels (which it then counts), or
// a null one.
QImage DecodeImage(const QByteArray& bytes, long long& pagePixels) {
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    const QSize size = reader.size();
    const long long pixels = static_cast<long long>(size.width()) * size.height();
    if (!size.isValid() || pixels > kMostPatchNotesImagePixels ||
        pagePixels + pixels > kMostPatchNotesPagePixels) {
        return QImage();
    }
    QImage image = reader.read();
    if (!image.isNull()) {
        pagePixels += pixels;
    }
    return image;
}

class RichTextPatchNotes : public QObject, public PatchNotesView {
public:
    explicit RichTextPatchNotes(QWidget* parent) : view_(new NotesBrowser(parent)) {
        view_->setOpenLinks(false);
        view_->setOpenExternalLinks(false);
        QObject::connect(view_, &QTextBrowser::anchorClicked, this, &RichTextPatchNotes::Open);
    }

    QWidget* Widget() const override { return view_; }

    void Load(QWidget&, std::function<void(bool)> loaded) override {
        const QUrl url(QString::fromUtf8(patchNotesUrl.c_str()), QUrl::TolerantMode);
        if (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("http")) {
            return; // no page to show
        }
        origin_ = url;
        loaded_ = std::move(loaded);
        FetchNotesResource(network_, origin_, url, pageBytes_, this,
                           [this](const NotesAnswer& answer) { Show(answer); });
    }

    void Rest() override {} // runs no script: nothing to put to rest

private:
    void Show(const NotesAnswer& page) {
        if (!page.ok) {
            loaded_(false);
            return;
        }
        QTextCodec* codec = QTextCodec::codecForHtml(page.body, QTextCodec::codecForName("UTF-8"));
        QTextDocument* document = view_->document();
        document->setBaseUrl(origin_);
        view_->setHtml(BoundedNotesHtml(codec->toUnicode(page.body)));
        // Every image the page names, once, from its own origin. (The
        // document finds a resource by its name resolved against the page.)
        QSet<QUrl> images;
        for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
            for (auto it = block.begin(); !it.atEnd(); ++it) {
                const QTextCharFormat format = it.fragment().charFormat();
                if (format.isImageFormat()) {
                    images.insert(origin_.resolved(QUrl(format.toImageFormat().name())));
                }
            }
        }
        pendingImages_ = images.size();
        if (pendingImages_ == 0) {
            loaded_(true);
            return;
        }
        for (const QUrl& image : images) {
            FetchNotesResource(network_, origin_, image, pageBytes_, this,
                               [this, image](const NotesAnswer& answer) { Add(image, answer); });
        }
    }

    void Add(const QUrl& url, const NotesAnswer& answer) {
        const QImage image = answer.ok ? DecodeImage(answer.body, pagePixels_) : QImage();
        if (!image.isNull()) {
            view_->document()->addResource(QTextDocument::ImageResource, url, image);
            changed_ = true;
        }
        if (--pendingImages_ > 0) {
            return;
        }
        if (changed_) {
            // Laid out again with the pictures' sizes.
            view_->document()->markContentsDirty(0, view_->document()->characterCount());
        }
        loaded_(true);
    }

    // In the player's browser, and only a web page: the notes are the
    // server's, and another scheme could start any program.
    void Open(const QUrl& link) {
        const QUrl url = origin_.resolved(link);
        if (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http")) {
            QDesktopServices::openUrl(url);
        }
    }

    QTextBrowser* view_; // its parent's
    QNetworkAccessManager network_;
    QUrl origin_;
    qint64 pageBytes_ = 0; // all the page has brought so far
    int pendingImages_ = 0;
    long long pagePixels_ = 0; // decoded so far
    bool changed_ = false;
    std::function<void(bool)> loaded_;
};

} // namespace

std::unique_ptr<PatchNotesView> MakeRichTextPatchNotesView(QWidget* parent) {
    return std::make_unique<RichTextPatchNotes>(parent);
}
