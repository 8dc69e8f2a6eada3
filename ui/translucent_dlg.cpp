/*
 * Builds the installer's background window, leaving the making of its control surface to the
 * factory supplied at construction.
 */
#include "ui/translucent_dlg.h"

namespace orvex::ui {

CTranslucentDlg::CTranslucentDlg(QWidget* parent, SurfaceFactory makeSurface)
    : CTranslucentDialog(kTemplateId, parent), m_makeSurface(std::move(makeSurface)) {
    setWindowTitle(QString::fromUtf8("安装"));
}

std::unique_ptr<CStandardDialog> CTranslucentDlg::MakeStandardDialog() {
    // An empty factory yields no surface.
    return m_makeSurface ? m_makeSurface(this) : nullptr;
}

}  // namespace orvex::ui
