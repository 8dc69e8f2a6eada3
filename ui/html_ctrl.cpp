#include "ui/html_ctrl.h"

#include <QChildEvent>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>

namespace orvex::ui {

namespace {

// Script errors, alerts and console lines go nowhere: the control is silent.
class SilentPage : public QWebEnginePage {
public:
    explicit SilentPage(QObject* parent) : QWebEnginePage(parent) {}

protected:
    void javaScriptAlert(const QUrl&, const QString&) override {}
    bool javaScriptConfirm(const QUrl&, const QString&) override { return false; }
    bool javaScriptPrompt(const QUrl&, const QString&, const QString&, QString*) override { return false; }
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString&, int,
                                  const QString&) override {}
};

// The page's own document settings once it has loaded: no scroll bars and no border on the body;
// scrolling stays inside the page's text box.
constexpr const char* kDocumentSettings =
    "(function(){var b=document.body;if(!b)return;"
    "b.setAttribute('scroll','no');b.style.overflow='hidden';b.style.border='none';"
    "document.documentElement.style.overflow='hidden';})();";

// The keys that move through and scroll the page's text: a keyboard or screen-reader user reads
// it with them. Every other key (Enter, letters, Alt+Left's history, Ctrl's shortcuts) goes nowhere,
// so the page is never edited, searched or navigated away from.
bool IsReadingKey(const QKeyEvent& key) {
    if ((key.modifiers() & ~(Qt::ShiftModifier | Qt::KeypadModifier)) != Qt::NoModifier) {
        return false;
    }
    switch (key.key()) {
        case Qt::Key_Up:
        case Qt::Key_Down:
        case Qt::Key_Left:
        case Qt::Key_Right:
        case Qt::Key_PageUp:
        case Qt::Key_PageDown:
        case Qt::Key_Home:
        case Qt::Key_End:
        case Qt::Key_Space:
        case Qt::Key_Tab:
        case Qt::Key_Backtab:
            return true;
        default:
            return false;
    }
}

}  // namespace

CHtmlCtrl::CHtmlCtrl(QWidget* parent) : QWebEngineView(parent) {
    setObjectName(QStringLiteral("HTML1"));
    m_page = std::make_unique<SilentPage>(nullptr);
    setPage(m_page.get());
    QWebEngineSettings* settings = page()->settings();
    settings->setDefaultTextEncoding(QStringLiteral("utf-8"));
    settings->setAttribute(QWebEngineSettings::ShowScrollBars, false);
    settings->setAttribute(QWebEngineSettings::ErrorPageEnabled, true);
    setContextMenuPolicy(Qt::NoContextMenu);
    connect(this, &QWebEngineView::loadStarted, this, [this] { ++m_started; });
    connect(this, &QWebEngineView::loadFinished, this, &CHtmlCtrl::OnNavigationComplete);
    Watch(this);
}

CHtmlCtrl::~CHtmlCtrl() {
    // The page goes first; the view then holds none.
    m_page.reset();
}

void CHtmlCtrl::Navigate(const QString& path) {
    load(QUrl::fromLocalFile(path));
}

void CHtmlCtrl::OnNavigationComplete(bool ok) {
    ++m_completed;
    page()->runJavaScript(QString::fromLatin1(kDocumentSettings));
    emit PageReady(ok);
}

void CHtmlCtrl::Watch(QObject* object) {
    if (object != this) {
        object->installEventFilter(this);
    }
    for (QObject* child : object->children()) {
        if (child->isWidgetType()) {
            Watch(child);
        }
    }
}

void CHtmlCtrl::childEvent(QChildEvent* event) {
    QWebEngineView::childEvent(event);
    if (event->added() && event->child()->isWidgetType()) {
        Watch(event->child());
    }
}

bool CHtmlCtrl::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::KeyPress:
        case QEvent::ShortcutOverride: {
            auto* key = static_cast<QKeyEvent*>(event);
            if (IsReadingKey(*key)) {
                break;
            }
            // Escape goes on to the dialog that holds the page, which closes.
            if (key->key() == Qt::Key_Escape && event->type() == QEvent::KeyPress && parentWidget()) {
                QCoreApplication::sendEvent(parentWidget(), event);
            }
            return true;
        }
        case QEvent::ContextMenu:
            return true;
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
            if (static_cast<QMouseEvent*>(event)->button() == Qt::RightButton) {
                return true;
            }
            break;
        case QEvent::ChildAdded:
            if (auto* child = static_cast<QChildEvent*>(event)->child(); child->isWidgetType()) {
                Watch(child);
            }
            break;
        default:
            break;
    }
    return QWebEngineView::eventFilter(watched, event);
}

void CHtmlCtrl::contextMenuEvent(QContextMenuEvent* event) {
    event->accept();
}

}  // namespace orvex::ui
