#include "ui/x_static.h"

#include <QAccessible>
#include <QFontInfo>
#include <QFontMetrics>
#include <QPainter>
#include <QTextLayout>
#include <QtMath>
#include <algorithm>
#include <cmath>

#include "ui/png_resource.h"

namespace orvex::ui {

QColor ToQColor(Colorref colour) {
    return QColor(colour & 0xFF, (colour >> 8) & 0xFF, (colour >> 16) & 0xFF);
}

namespace {

// The layouts were drawn for "微软雅黑", which Linux systems do not have. Without a substitution
// fontconfig picks a Latin face whose digits and letters are wider than the labels; the installed
// CJK face is close to the widths the layouts were drawn for. A substitution, not a family list, so that the
// Latin part of a text takes it too.
void SubstituteLabelFaces() {
    static const bool done = [] {
        for (const QString& face : {QStringLiteral("微软雅黑"), QStringLiteral("Microsoft YaHei")}) {
            QFont::insertSubstitution(face, QStringLiteral("WenQuanYi Micro Hei"));
        }
        return true;
    }();
    (void)done;
}

// A logical-font height of h > 0 asks for a character cell of h pixels (ascent + descent), h < 0
// for characters of |h| pixels.
QFont LogicalFont(const QString& face, int height, bool bold) {
    SubstituteLabelFaces();
    QFont font(face);
    font.setWeight(bold ? QFont::Black : QFont::Normal);  // 900 and 400
    font.setStyleStrategy(QFont::PreferAntialias);
    if (height < 0) {
        font.setPixelSize(-height);
    } else if (height > 0) {
        font.setPixelSize(height);
        // The cell of the face the layouts were drawn for ("微软雅黑": ascent + descent = 1.32 em)
        // when the system has to stand in another face, else the cell of the face in use.
        const bool standIn =
            (face == QStringLiteral("微软雅黑") || face == QStringLiteral("Microsoft YaHei")) &&
            QFontInfo(font).family() != face;
        const double cellPerEm = standIn ? 1.32 : double(QFontMetrics(font).height()) / height;
        if (cellPerEm > 1.0) {
            font.setPixelSize(std::max(1, static_cast<int>(std::lround(height / cellPerEm))));
        }
    }
    return font;
}

}  // namespace

CXStatic::CXStatic(QWidget* parent)
    : QWidget(parent), m_announcer(this, [this] {
          const QString now = LabelText();
          if (now != m_announced) {
              m_announced = now;
              QAccessibleEvent notice(this, QAccessible::NameChanged);
              QAccessible::updateAccessibility(&notice);
          }
      }) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    InstallAccessibleInterfaces();
}

void CXStatic::SetLabelStyle(Colorref textColour, Colorref backgroundColour, const QString& fontFace,
                             int fontHeight, bool bold) {
    m_textColour = ToQColor(textColour);
    m_backgroundColour = ToQColor(backgroundColour);
    m_font = LogicalFont(fontFace, fontHeight, bold);
    // The control surface lies exactly over the background window, so a place in the surface is
    // the same place in the background image.
    m_place = QRect(mapTo(window(), QPoint(0, 0)), size());
    m_baseHeight = height();
    FitText();
    update();
}

void CXStatic::SetLabelText(const QString& text) {
    {
        std::lock_guard guard(m_lock);
        m_text = text;
    }
    QMetaObject::invokeMethod(this, &CXStatic::TextChanged, Qt::AutoConnection);
}

void CXStatic::TextChanged() {
    FitText();
    update();
    emit TextShown(LabelText());
    m_announcer.Changed();
}

QString CXStatic::LabelText() const {
    std::lock_guard guard(m_lock);
    return m_text;
}

void CXStatic::paintEvent(QPaintEvent*) {
    QImage surface = DeviceSurface(*this, size(), QImage::Format_RGB32, m_backgroundColour);
    if (surface.isNull()) {
        return;
    }
    if (const QImage* background = SharedBackground().Image()) {
        QPainter painter(&surface);
        SmoothScaling(painter);
        // Every device pixel of the surface, the last part-covered one at a fractional scale too.
        const QSizeF cover = QSizeF(surface.size()) / surface.devicePixelRatio();
        DrawImagePiece(painter, QRectF(QPointF(0, 0), cover), *background, QRectF(m_place.topLeft(), cover));
    }
    QPainter out(this);
    out.drawImage(QPoint(0, 0), surface);
    out.setFont(m_font);
    out.setPen(m_textColour);
    out.drawText(QRectF(rect()), LabelText(), LabelTextOption(m_alignment | Qt::AlignVCenter));
}

void CXStatic::SetAlignment(Qt::Alignment horizontal) {
    m_alignment = horizontal & Qt::AlignHorizontal_Mask;
    update();
}

QTextOption CXStatic::LabelTextOption(Qt::Alignment alignment) {
    QTextOption option(alignment);
    // Words stay whole where they can; a Chinese text breaks between its characters.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    return option;
}

int CXStatic::TextHeight(const QString& text, int width) const {
    QTextLayout layout(text, m_font, const_cast<CXStatic*>(this));
    layout.setTextOption(LabelTextOption(Qt::AlignLeft));
    layout.beginLayout();
    qreal height = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        height += line.height();
    }
    layout.endLayout();
    return qCeil(height);
}

void CXStatic::FitText() {
    if (m_baseHeight <= 0) {
        return;
    }
    // A text wider than the label takes more lines, downwards; it is never cut. Back to one line,
    // the label takes its own height again.
    const int needed = std::max(m_baseHeight, TextHeight(LabelText(), width()));
    if (needed != height()) {
        resize(width(), needed);
    }
}

}  // namespace orvex::ui
