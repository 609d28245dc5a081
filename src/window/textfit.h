// Fonts that fit a fixed form. The form places every widget at a fixed size,
// but the fonts are the system's: a text that fits in one system's font is
// cut at the edges in another's. Each widget gets the largest font, no
// larger than its own, in which every text it can show fits.
#pragma once

#include <QStringList>

class QRect;
class QWidget;

// Where the widget draws its text: a label's contents less its margin; a
// button's contents as its style lays them out, less a little room so that
// no letter touches the frame.
QRect TextRoom(const QWidget& widget);

// Shrinks the widget's font, one pixel at a time, until each of the texts
// fits its TextRoom in width and height; a font that fits already is left
// as it is.
void FitFontToTexts(QWidget& widget, const QStringList& texts);

// Fits now, and again whenever the widget is resized: a widget that a
// layout places (a tab widget's corner) gets its room only when the window
// is first shown.
void KeepFontFittingTexts(QWidget& widget, const QStringList& texts);
