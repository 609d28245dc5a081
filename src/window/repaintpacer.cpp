#include "window/repaintpacer.h"

#include <QCoreApplication>
#include <QEvent>
#include <QWidget>

RepaintPacer::RepaintPacer(QWidget* window, int framesPerSecond)
    : QObject(window), window_(window), frameNanoseconds_(1000000000LL / framesPerSecond) {
    putOff_.setSingleShot(true);
    putOff_.setTimerType(Qt::PreciseTimer);
    connect(&putOff_, &QTimer::timeout, this, [this] {
        // The window's own request was held back: post it again now.
        QCoreApplication::postEvent(window_, new QEvent(QEvent::UpdateRequest),
                                    Qt::LowEventPriority);
    });
    window_->installEventFilter(this);
}

void RepaintPacer::SetFramesPerSecond(int framesPerSecond) {
    frameNanoseconds_ = 1000000000LL / framesPerSecond;
}

bool RepaintPacer::eventFilter(QObject* watched, QEvent* event) {
    // Every repaint of the window's widgets, synchronous ones too, comes to
    // the top-level window as one UpdateRequest.
    if (watched != window_ || event->type() != QEvent::UpdateRequest) {
        return false;
    }
    if (sinceLastPaint_.isValid() && sinceLastPaint_.nsecsElapsed() < frameNanoseconds_) {
        if (!putOff_.isActive()) {
            putOff_.start(static_cast<int>(
                (frameNanoseconds_ - sinceLastPaint_.nsecsElapsed()) / 1000000 + 1));
        }
        return true;
    }
    putOff_.stop();
    sinceLastPaint_.start();
    ++passed_;
    return false;
}
