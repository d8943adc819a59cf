// Prints how long it takes from a press of "Erase Flash" until the chip tool starts running.
// The tool is a small compiled program that writes the time of its start, so the figure holds the
// button's handling, the port guard, the tool lookup and the process start, and no interpreter.

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "utils/dialogs.h"
#include "utils/state.h"
#include "utils/working_folders.h"
#include "window/main_window.h"

namespace {

class silent_dialogs : public dialog_seam {
  public:
    void show_information(QWidget*, const QString&, const QString&) override {}
};

long long now_microseconds() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    QTemporaryDir temporary;
    const working_folders folders =
        init_working_folders(temporary.filePath(QStringLiteral("utility/bin")));
    const QString tool = QDir(folders.dependency_folder).filePath(QStringLiteral("esptool"));
    if (!QFile::copy(QStringLiteral(CLOCK_TOOL), tool)) {
        std::fprintf(stderr, "cannot copy the clock tool\n");
        return 1;
    }
    const QString stamp = temporary.filePath(QStringLiteral("started"));
    qputenv("CLOCK_TOOL_OUTPUT", stamp.toLocal8Bit());

    silent_dialogs dialogs;
    set_dialogs(&dialogs);
    main_window window(folders);
    window.show();
    window.get_state().set_text(KEY_COM_PORT, QStringLiteral("COM3"));
    QPushButton* erase = nullptr;
    for (QPushButton* button : window.findChildren<QPushButton*>()) {
        if (button->text() == QStringLiteral("Erase Flash")) {
            erase = button;
        }
    }

    constexpr int presses = 200;
    std::vector<double> delays_ms;
    for (int i = 0; i < presses; ++i) {
        const long long pressed = now_microseconds();
        QTest::mouseClick(erase, Qt::LeftButton);
        QFile file(stamp);
        if (!file.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "the tool did not run\n");
            return 1;
        }
        delays_ms.push_back(static_cast<double>(file.readAll().trimmed().toLongLong() - pressed) /
                            1000.0);
    }
    std::sort(delays_ms.begin(), delays_ms.end());
    std::printf(
        "button press -> chip tool start, %d presses: min %.2f ms, median %.2f ms, "
        "90th percentile %.2f ms, max %.2f ms\n",
        presses, delays_ms.front(), delays_ms[delays_ms.size() / 2],
        delays_ms[delays_ms.size() * 9 / 10], delays_ms.back());
    return 0;
}
