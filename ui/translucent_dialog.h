// The skinned window's two surfaces: a frameless background window that shows the background
// image with per-pixel alpha, and inside it, over the whole of it, the control surface, whose
// key-coloured pixels are transparent and let the pointer through to the background. The desktop
// sees one window.
#pragma once

#include <QBasicTimer>
#include <QDialog>
#include <QImage>
#include <QPoint>
#include <QRegion>
#include <QSizeF>
#include <QWidget>
#include <memory>

namespace orvex::ui {

// The background window's private messages; each answers 1.
inline constexpr int WM_TRANSLUCENT_REFRESH = 0x5BC;   // wparam 1: nothing; else re-render
inline constexpr int WM_TRANSLUCENT_MINIMIZE = 0x5BD;  // minimise the whole window
inline constexpr int WM_TRANSLUCENT_RESTORE = 0x5BE;   // show normally and bring to the front

inline constexpr int kRenderTimerId = 99;
inline constexpr int kRenderIntervalMs = 80;

class IRenderListener {
public:
    virtual ~IRenderListener() = default;
    // Asks the implementer to re-render its layered image.
    virtual void RequestRender() = 0;
};

class CStandardDialog;

// The factor (at most 1) by which a window of `window` device pixels shrinks, keeping its
// proportions, to fit in `available` device pixels (the screen less its panels).
double ShrinkToFit(QSizeF window, QSizeF available);

class CTranslucentDialog : public QWidget, public IRenderListener {
    Q_OBJECT
public:
    CTranslucentDialog(int templateId, QWidget* parent);
    // Destroys the control surface and releases the shared background images.
    ~CTranslucentDialog() override;

    // Places the window (centred in the work area of its screen), initialises it, makes the
    // control surface and shows both. False when already created.
    bool Create();
    // Create, then run until the window closes.
    int DoModal();

    // Rebuilds the layered image from the shared background and hands it to the window.
    void RenderLayered();
    void RequestRender() override { RenderLayered(); }

    // Handles one of the three private messages at once (the "send" form); answers 1, or 0 for
    // any other message.
    long SendTranslucentMessage(int message, long wparam);
    // Queues the message for the UI thread; safe from any thread while the window exists.
    void PostTranslucentMessage(int message, long wparam);

    CStandardDialog* StandardDialog() const { return m_standard.get(); }
    // The last image handed to the window (null before the first render or without a background).
    const QImage& LayeredImage() const { return m_layered; }
    int TemplateId() const { return m_templateId; }

    // Closes the window for the surface (its OK or Cancel). A close from elsewhere (the desktop's
    // close command) goes to the surface's OnCloseRequest instead.
    void CloseFromSurface();

    // Pointer presses that the control surface lets through arrive here as if made on this window.
    void PressFromSurface(const QPoint& globalPos);
    void MoveFromSurface(const QPoint& globalPos, Qt::MouseButtons buttons);
    void ReleaseFromSurface();

signals:
    void Closed();

protected:
    virtual bool OnInitDialog();
    // The control surface, not yet shown, or nothing.
    virtual std::unique_ptr<CStandardDialog> MakeStandardDialog() = 0;
    // Called once before the first render.
    virtual void InitTranslucentChildren() = 0;

    void paintEvent(QPaintEvent* event) override;
    void timerEvent(QTimerEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool event(QEvent* event) override;

private:
    void EnsureLayered();
    void BeginDrag(const QPoint& globalPos);
    void UpdateInputShape();

    int m_templateId;
    bool m_dragFlag = true;
    bool m_centreFlag = true;
    bool m_created = false;
    bool m_manualDrag = false;
    bool m_closingFromSurface = false;
    QPoint m_dragOffset;
    std::unique_ptr<CStandardDialog> m_standard;
    QBasicTimer m_renderTimer;
    QImage m_layered;
    qint64 m_shapeKey = 0;
};

// The control surface, a child lying over the whole background window. Every pixel exactly in the
// colour key is transparent and lets the pointer through to the background; every other pixel is
// opaque. Its own surface is painted in the key colour, so only the controls show.
class CStandardDialog : public QDialog {
    Q_OBJECT
public:
    CStandardDialog(int templateId, QRgb colourKey, CTranslucentDialog* parent);
    ~CStandardDialog() override;

    virtual bool OnInitDialog();
    // Both close the background window (synchronously), then end this dialog.
    virtual void OnOK();
    virtual void OnCancel();
    // The desktop asks the window to close; by default the surface cancels.
    virtual void OnCloseRequest() { OnCancel(); }
    void accept() override { OnOK(); }
    void reject() override { OnCancel(); }

    QRgb ColourKey() const { return m_colourKey; }
    int TemplateId() const { return m_templateId; }
    CTranslucentDialog* Translucent() const { return m_translucent; }

    // Renders the surface and makes its key-coloured pixels transparent, repainting the pixels that
    // join the mask. Runs by itself before every repaint of the surface or of a control (and shortly
    // after one, for changes that need no repaint); tests may call it to settle at once.
    void UpdateKeyMask();
    // True when the pixel at `pos` (client coordinates) shows what lies beneath.
    bool IsTransparentAt(const QPoint& pos) const;

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void childEvent(QChildEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    friend class CTranslucentDialog;
    void Watch(QObject* object);
    void ScheduleKeyMask();
    void RepaintJoined(const QRegion& added);

    int m_templateId;
    QRgb m_colourKey;
    CTranslucentDialog* m_translucent;
    bool m_renderingMask = false;
    bool m_maskPending = false;
    bool m_maskFresh = false;  // the mask was rebuilt for the repaint under way
    QRegion m_opaque;
    bool m_hasKeyMask = false;
};

}  // namespace orvex::ui
