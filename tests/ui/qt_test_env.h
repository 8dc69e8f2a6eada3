// What the window tests share: one QApplication for the whole binary, pictures made on the fly to
// stand in for skin images, and bounded waits on the event loop.
#pragma once

#include <QColor>
#include <QImage>
#include <QSize>
#include <functional>
#include <string>

namespace orvex::test {

// PNG bytes of an image of one colour.
std::string SolidPng(QSize size, QColor colour);
std::string PngBytes(const QImage& image);

// Runs the event loop until `done` answers true or `timeoutMs` has passed; returns `done`'s answer.
bool WaitUntil(const std::function<bool()>& done, int timeoutMs);
// Runs the event loop for a short while.
void Pump(int ms = 0);

}  // namespace orvex::test
