#include "window/patchnotes.h"

#include <QBuffer>
#include <QEvent>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QTimer>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>

#include <memory>

#include "process/settings.h"
#include "window/notesfetch.h"

namespace {

// launcher-notes: stands for https; launcher-notes-plain: for http, which
// the build allows only for loopback servers or when told to.
const QByteArray kScheme = QByteArrayLiteral("launcher-notes");
const QByteArray kPlainScheme = QByteArrayLiteral("launcher-notes-plain");

// How long a woken page stays awake after the player's last input.
constexpr int kAwakeMilliseconds = 30000;

// Serves a launcher-notes URL of the page's own origin with the bytes of the
// same URL of the server.
class NotesFetch : public QWebEngineUrlSchemeHandler {
public:
    NotesFetch(const QUrl& origin, QObject* parent)
        : QWebEngineUrlSchemeHandler(parent), origin_(origin) {}

    void requestStarted(QWebEngineUrlRequestJob* job) override {
        QUrl url = job->requestUrl();
        url.setScheme(origin_.scheme());
        // The engine may drop the job (the page went elsewhere) before the
        // answer comes.
        QPointer<QWebEngineUrlRequestJob> alive(job);
        FetchNotesResource(
            network_, origin_, url, pageBytes_, this, [alive](const NotesAnswer& answer) {
                if (!alive) {
                    return;
                }
                if (!answer.ok) {
                    // Another origin (an image of elsewhere, a
                    // protocol-relative URL, an iframe) or more
                    // than the caps is the page's no more.
                    alive->fail(answer.refused ? QWebEngineUrlRequestJob::RequestDenied
                                               : QWebEngineUrlRequestJob::RequestFailed);
                    return;
                }
                auto* bytes = new QBuffer(alive.data()); // goes with the job
                bytes->setData(answer.body);
                bytes->open(QIODevice::ReadOnly);
                // The engine takes a bare media type here;
                // parameters such as a charset make it refuse
                // the answer.
                QByteArray type = answer.contentType;
                type = type.left(type.indexOf(';')).trimmed();
                alive->reply(type.isEmpty() ? QByteArrayLiteral("text/html") : type, bytes);
            });
    }

private:
    QUrl origin_;
    QNetworkAccessManager network_;
    qint64 pageBytes_ = 0; // all the page has brought so far
};

// Nothing of the page reaches the network but through NotesFetch.
class OnlyTheNotesScheme : public QWebEngineUrlRequestInterceptor {
public:
    explicit OnlyTheNotesScheme(QObject* parent) : QWebEngineUrlRequestInterceptor(parent) {}

    void interceptRequest(QWebEngineUrlRequestInfo& info) override {
        const QByteArray scheme = info.requestUrl().scheme().toLatin1();
        if (scheme != kScheme && scheme != kPlainScheme && scheme != "data" && scheme != "blob") {
            info.block(true);
        }
    }
};

void Register(const QByteArray& name, int port, bool secure) {
    QWebEngineUrlScheme scheme(name);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::HostAndPort);
    scheme.setDefaultPort(port);
    if (secure) {
        scheme.setFlags(QWebEngineUrlScheme::SecureScheme); // as https is
    }
    QWebEngineUrlScheme::registerScheme(scheme);
}

// A visible page cannot be frozen: the view makes way for a picture of
// itself while the page rests, and comes back at the player's first input.
class NotesRest : public QObject {
public:
    explicit NotesRest(QWebEngineView& view)
        : QObject(&view), view_(view), picture_(new QLabel(view.parentWidget())) {
        picture_->setObjectName(QStringLiteral("PatchNotesPicture"));
        picture_->hide();
        picture_->installEventFilter(this);
        awake_.setSingleShot(true);
        awake_.setInterval(kAwakeMilliseconds);
        connect(&awake_, &QTimer::timeout, this, &NotesRest::Rest);
    }

    void Rest() {
        if (view_.isHidden()) {
            return;
        }
        picture_->setGeometry(view_.geometry());
        picture_->setPixmap(view_.grab());
        picture_->show();
        picture_->raise();
        view_.hide();
        // Discarded, not frozen: freezing waits for the running task, and a
        // script that never ends is one. Shown again, the page loads anew.
        view_.page()->setLifecycleState(QWebEnginePage::LifecycleState::Discarded);
        watched_ = view_.focusProxy();
        if (watched_ != nullptr) {
            watched_->installEventFilter(this);
        }
    }
    bool Resting() const { return !picture_->isHidden(); }

protected:
    bool eventFilter(QObject* object, QEvent* event) override {
        const QEvent::Type type = event->type();
        const bool input = type == QEvent::MouseButtonPress || type == QEvent::Wheel ||
                           type == QEvent::KeyPress || type == QEvent::MouseMove;
        if (!input) {
            return false;
        }
        if (object == picture_ && type != QEvent::MouseMove) {
            // Shown again, the page runs again.
            view_.show();
            picture_->hide();
            awake_.start();
            return true;
        }
        if (object == watched_) {
            awake_.start(); // still in use
        }
        return false;
    }

private:
    QWebEngineView& view_;
    QLabel* picture_; // the view's parent's
    QPointer<QObject> watched_;
    QTimer awake_;
};

} // namespace

void PreparePatchNotes() {
    Register(kScheme, 443, true);
    Register(kPlainScheme, 80, false);
    // The notes are a document: drawn in software, the view is an image the
    // window paints with the rest, and needs no graphics driver. Through
    // OpenGL every paint of the window (each change of the progress line)
    // composed the view again, and its first show made contexts and
    // compiled shaders on the window's thread, 50 ms and more without a
    // graphics driver, while no transfer ended or started.
    // QT_QUICK_BACKEND, when set, still chooses.
    if (!qEnvironmentVariableIsSet("QT_QUICK_BACKEND")) {
        QQuickWindow::setSceneGraphBackend(QSGRendererInterface::Software);
    }
}

namespace {

class WebEnginePatchNotes : public PatchNotesView {
public:
    explicit WebEnginePatchNotes(QWidget* parent) : view_(new QWebEngineView(parent)) {}

    QWidget* Widget() const override { return view_; }

    void Load(QWidget& owner, std::function<void(bool)> loaded) override {
        QUrl url(QString::fromUtf8(patchNotesUrl.c_str()), QUrl::TolerantMode);
        const bool secure = url.scheme() == QLatin1String("https");
        if (!secure && url.scheme() != QLatin1String("http")) {
            return; // no page to show
        }
        // Off the record, as the view's own profile is not: nothing of the
        // page is kept on disk.
        auto* profile = new QWebEngineProfile(&owner);
        const QByteArray scheme = secure ? kScheme : kPlainScheme;
        profile->installUrlSchemeHandler(scheme, new NotesFetch(url, profile));
        profile->setUrlRequestInterceptor(new OnlyTheNotesScheme(profile));
        view_->setPage(new QWebEnginePage(profile, view_));
        QObject::connect(view_->page(), &QWebEnginePage::loadFinished, view_,
                         [loaded](bool ok) { loaded(ok); });
        url.setScheme(QString::fromLatin1(scheme));
        view_->load(url);
        rest_ = new NotesRest(*view_); // belongs to the view
    }

    void Rest() override {
        if (rest_ != nullptr && !rest_->Resting()) {
            rest_->Rest();
        }
    }

private:
    QWebEngineView* view_;      // its parent's
    NotesRest* rest_ = nullptr; // the view's
};

} // namespace

std::unique_ptr<PatchNotesView> MakePatchNotesView(QWidget* parent) {
    return std::make_unique<WebEnginePatchNotes>(parent);
}
