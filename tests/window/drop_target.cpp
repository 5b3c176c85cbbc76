// Another program to drop on: a window that takes whatever is dropped, writes each format it
// was offered into OUTPUT_FOLDER (the format's name with '/' as '_'), and exits.
// Usage: glyphor_drop_target OUTPUT_FOLDER
#include <QApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QMimeData>
#include <QWidget>
#include <cstdio>

namespace {

// A window that accepts every drag offered to it. On a drop it writes each offered format to its
// own file in folder_, prints one line per format, and then ends the event loop with status 0.
class DropTarget : public QWidget {
public:
    explicit DropTarget(QString folder)
        : folder_(std::move(folder)) {
        setAcceptDrops(true);
        setWindowTitle(QStringLiteral("glyphor-drop-target"));
        resize(300, 300);
    }

protected:
    // Each proposed action is accepted on enter and on move, whatever formats are offered.
    void dragEnterEvent(QDragEnterEvent* event) override { event->acceptProposedAction(); }
    void dragMoveEvent(QDragMoveEvent* event) override { event->acceptProposedAction(); }
    void dropEvent(QDropEvent* event) override {
        const QMimeData* dropped = event->mimeData();
        for (const QString& format : dropped->formats()) {
            QString name = format;
            // A '/' in a MIME type would otherwise act as a path separator, so text/plain is
            // written to the file text_plain.
            name.replace(QLatin1Char('/'), QLatin1Char('_'));
            QFile file(QDir(folder_).filePath(name));
            // If a file fails to open, no data is written for that format, but its line is still
            // printed below.
            if (file.open(QIODevice::WriteOnly)) {
                file.write(dropped->data(format));
            }
            std::printf("dropped %s (%lld bytes)\n", qPrintable(format),
                        static_cast<long long>(dropped->data(format).size()));
        }
        // Output is flushed before exiting, so the printed lines reach a piped stdout.
        std::fflush(stdout);
        event->acceptProposedAction();
        // Ends exec() in main, so the program handles only the first drop.
        QApplication::exit(0);
    }

private:
    QString folder_;
};

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // Wrong usage exits with status 2.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
        return 2;
    }
    DropTarget target(QString::fromLocal8Bit(argv[1]));
    target.move(0, 0);
    target.show();
    return QApplication::exec();
}
