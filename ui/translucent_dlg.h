// The installer's background window: template 156, titled "安装", whose control surface is made by
// the factory the application hands it (the main dialog).
#pragma once

#include <functional>
#include <memory>

#include "ui/translucent_dialog.h"

namespace orvex::ui {

class CTranslucentDlg : public CTranslucentDialog {
    Q_OBJECT
public:
    using SurfaceFactory = std::function<std::unique_ptr<CStandardDialog>(CTranslucentDlg*)>;

    static constexpr int kTemplateId = 156;

    explicit CTranslucentDlg(QWidget* parent = nullptr, SurfaceFactory makeSurface = {});

protected:
    std::unique_ptr<CStandardDialog> MakeStandardDialog() override;
    void InitTranslucentChildren() override {}

private:
    SurfaceFactory m_makeSurface;
};

}  // namespace orvex::ui
