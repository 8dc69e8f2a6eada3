// The mark a focused skinned control wears: a thin rounded frame in the labels' gold, so that it
// reads as part of the skin and stands out on its dark picture.
#pragma once

#include <QColor>
#include <QRect>

class QPainter;

namespace orvex::ui {

inline const QColor kFocusMarkColour(255, 181, 81);

void DrawFocusMark(QPainter& painter, const QRect& area);

}  // namespace orvex::ui
