// The background is rebuilt 12.5 times a second from the 1,357 x 719 image with a fresh bitmap each
// time; the control surface's key mask is rebuilt after control repaints. Both must stay far below
// the 80 ms tick.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <memory>

#include "ui/bmp_prog_ctrl.h"
#include "ui/png_resource.h"
#include "ui/t_button.h"
#include "ui/translucent_dlg.h"
#include "ui/x_static.h"

namespace {

using namespace orvex::ui;

class Surface : public CStandardDialog {
public:
    explicit Surface(CTranslucentDialog* parent) : CStandardDialog(102, 0, parent) {
        install.setGeometry(655, 402, 253, 80);
        install.SetButtonImages(6051, 6054, 6052, 6038, true, 0, 0, true);
        bar.setGeometry(303, 357, 996, 12);
        bar.SetBarMode(1);
        bar.SetBarRange(0, 100);
        bar.SetBarPos(60);
        label.setGeometry(305, 378, 400, 21);
        label.SetLabelStyle(Rgb(255, 181, 81), 0, QStringLiteral("微软雅黑"), 19, true);
        label.SetLabelText(QStringLiteral("正在下载 60%"));
    }
    CTButton install{this};
    CBmpProgCtrl bar{this};
    CXStatic label{this};
};

struct Window {
    Window() {
        LoadSharedSkinImages();
        dlg.Create();
        dlg.show();
        QCoreApplication::processEvents();
    }
    CTranslucentDlg dlg{nullptr, [](CTranslucentDlg* p) { return std::make_unique<Surface>(p); }};
};

void BM_RenderLayered(benchmark::State& state) {
    Window w;
    for (auto _ : state) {
        w.dlg.RenderLayered();
        benchmark::DoNotOptimize(w.dlg.LayeredImage().constBits());
    }
}
BENCHMARK(BM_RenderLayered)->Unit(benchmark::kMillisecond);

void BM_UpdateKeyMask(benchmark::State& state) {
    Window w;
    auto* surface = static_cast<Surface*>(w.dlg.StandardDialog());
    int position = 0;
    for (auto _ : state) {
        // A moving bar changes the mask every time, as during a download.
        surface->bar.SetBarPos(position++ % 100);
        surface->UpdateKeyMask();
    }
}
BENCHMARK(BM_UpdateKeyMask)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
