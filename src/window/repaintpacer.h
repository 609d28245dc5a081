// Paces the repaints of one top-level window to a display's frame rate.
// The progress texts change with every network notification: without a
// pace, the window would be painted thousands of times a second for frames
// no screen shows. Paints that come too soon are put off, never
// dropped: the last state always reaches the screen within one frame.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

class QWidget;

class RepaintPacer : public QObject {
public:
    explicit RepaintPacer(QWidget* window, int framesPerSecond = 60);
    // From the next paint on.
    void SetFramesPerSecond(int framesPerSecond);
    // Repaints let through so far (what the benchmarks count).
    qint64 Passed() const { return passed_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* window_;
    qint64 frameNanoseconds_;
    QElapsedTimer sinceLastPaint_;
    QTimer putOff_;
    qint64 passed_ = 0;
};
