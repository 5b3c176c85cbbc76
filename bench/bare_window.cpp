// The peer of window_bench: a Qt 6 window of the program's size with one line edit and nothing
// else, so the figures compare the program with what any Qt window costs.
#include <QApplication>
#include <QLineEdit>
#include <QVBoxLayout>
#include <QWidget>

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("bare"));
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(new QLineEdit(&window));
    window.resize(780, 480);
    window.show();
    // As a window manager would on a desktop (and as the program asks for itself): the window
    // is active, so its line edit has the focus and a blinking cursor.
    window.activateWindow();
    return application.exec();
}
