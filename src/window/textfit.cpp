/*
 * Picks a widget's font by measuring: TextRoom gives the rectangle, AllFit tests a font against
 * it, and FitFontToTexts steps the size down until the test passes. KeepFontFittingTexts does this
 * once, then leaves a Refit on the widget that repeats it at each resize event. The size reached
 * is kept only in the widget's own font, so the next pass starts from there.
 */
#include "window/textfit.h"

#include <QEvent>
#include <QFontInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <QStringList>
#include <QStyle>
#include <QStyleOptionButton>

#include <utility>

namespace {

// Below this a text is no longer read easily; a widget this small for its
// texts is a fault of the form, not of the font.
constexpr int kSmallestPixels = 8;
// Clear space beside a button's label, on each side.
constexpr int kButtonSlack = 2;

// Each text is measured as a single line, so one height check serves them all, even an empty list.
// A text exactly as wide as the room fits.
bool AllFit(const QFont& font, const QRect& room, const QStringList& texts) {
    const QFontMetrics metrics(font);
    if (metrics.height() > room.height()) {
        return false;
    }
    for (const QString& text : texts) {
        if (metrics.horizontalAdvance(text) > room.width()) {
            return false;
        }
    }
    return true;
}

// Owned by the widget it watches.
class Refit : public QObject {
public:
    Refit(QWidget& widget, QStringList texts) : QObject(&widget), texts_(std::move(texts)) {
        widget.installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Resize) {
            FitFontToTexts(*static_cast<QWidget*>(watched), texts_);
        }
        // False lets the resize event go on to the widget.
        return false;
    }

private:
    const QStringList texts_;
};

} // namespace

QRect TextRoom(const QWidget& widget) {
    if (const auto* button = qobject_cast<const QPushButton*>(&widget)) {
        QStyleOptionButton option;
        option.initFrom(button);
        option.text = button->text();
        if (button->autoDefault() || button->isDefault()) {
            option.features |= QStyleOptionButton::AutoDefaultButton;
        }
        return button->style()
            ->subElementRect(QStyle::SE_PushButtonContents, &option, button)
            .adjusted(kButtonSlack, 0, -kButtonSlack, 0);
    }
    int margin = 0;
    if (const auto* label = qobject_cast<const QLabel*>(&widget)) {
        margin = label->margin();
    }
    return widget.contentsRect().adjusted(margin, margin, -margin, -margin);
}

void FitFontToTexts(QWidget& widget, const QStringList& texts) {
    const QRect room = TextRoom(widget);
    QFont font = widget.font();
    if (AllFit(font, room, texts)) {
        return;
    }
    // QFontInfo gives pixels even for a font set in points, whose own pixelSize() is -1. From 13
    // the loop tries 12 down to 8; if none fits, the font stays at 8 and is set all the same.
    for (int pixels = QFontInfo(font).pixelSize() - 1; pixels >= kSmallestPixels; --pixels) {
        font.setPixelSize(pixels);
        if (AllFit(font, room, texts)) {
            break;
        }
    }
    widget.setFont(font);
}

void KeepFontFittingTexts(QWidget& widget, const QStringList& texts) {
    FitFontToTexts(widget, texts);
    new Refit(widget, texts);
}
