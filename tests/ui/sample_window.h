// The toolkit's sample window: the installer's layout built from the toolkit's controls over the
// real skin, used for screenshots.
#pragma once

#include <QImage>
#include <QLineEdit>
#include <memory>

#include "ui/bmp_prog_ctrl.h"
#include "ui/check_button.h"
#include "ui/gif_control.h"
#include "ui/t_button.h"
#include "ui/translucent_dlg.h"
#include "ui/x_static.h"

namespace orvex::test {

class SampleSurface : public ui::CStandardDialog {
public:
    explicit SampleSurface(ui::CTranslucentDialog* parent);

    ui::CTButton close{this}, minimise{this}, install{this}, link{this}, chooser{this};
    ui::CCheckButton tick{this};
    ui::CXStatic tickLabel{this}, checkText{this}, folderCaption{this}, freeSpace{this};
    ui::CXStatic status{this}, amount{this}, speed{this}, timeLeft{this};
    ui::CGifControl busy{this};
    QLineEdit folder{this};
    ui::CBmpProgCtrl mainBar{this}, thinBar{this};
};

// What a compositing desktop shows: the background's alpha over `desktop`, then the surface's
// opaque pixels. `at` is where the window sits on the desktop picture.
QImage Composite(ui::CTranslucentDialog& window, const QImage& desktop, QPoint at);

}  // namespace orvex::test
