// A web view used as a plain child control: silent, no context menu, and a page that shows no
// scroll bars or border of its own. Of the keyboard it takes only the keys that read: Tab into and
// out of the page, arrows, page keys, Space, Home and End to scroll it.
#pragma once

#include <QString>
#include <QWebEngineView>
#include <memory>

namespace orvex::ui {

class CHtmlCtrl : public QWebEngineView {
    Q_OBJECT
public:
    explicit CHtmlCtrl(QWidget* parent);
    ~CHtmlCtrl() override;

    // Navigates to a local file.
    void Navigate(const QString& path);
    // How many navigations completed (successfully or not).
    int CompletedNavigations() const { return m_completed; }
    int StartedNavigations() const { return m_started; }

signals:
    void PageReady(bool ok);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void childEvent(QChildEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void OnNavigationComplete(bool ok);
    void Watch(QObject* object);

    std::unique_ptr<QWebEnginePage> m_page;
    int m_started = 0;
    int m_completed = 0;
};

}  // namespace orvex::ui
