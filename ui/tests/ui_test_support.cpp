/*
 * Gives UI tests outside tools through QProcess and a window that records its notifications. run
 * and output start a program and wait up to 60 seconds. run forwards all of the program's output
 * to the test's log and reports a normal zero exit; output keeps standard output and returns it.
 * parseVCard writes a record to the GLYPHOR_READ_VCARD script's standard input and rebuilds its
 * JSON answer as a ParsedCard. ResourceFolder builds pictures with the converter and apngasm
 * through run, and TestWindow keeps each notification for count to tally.
 */
#include "ui_test_support.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

namespace glyphor::ui::testing {

namespace {

// Keeps the order of the arguments; an empty vector gives an empty list.
QStringList toQt(const std::vector<std::string>& arguments) {
    QStringList list;
    for (const auto& a : arguments) {
        list << QString::fromStdString(a);
    }
    return list;
}

} // namespace

bool run(const std::string& program, const std::vector<std::string>& arguments) {
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(QString::fromStdString(program), toQt(arguments));
    // waitForFinished is also false when the program never started, so a missing program counts as
    // failure rather than blocking.
    if (!process.waitForFinished(60000)) {
        return false;
    }
    // Qt's exit code means something only after a normal exit, so a crash fails even if the code
    // reads 0.
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

std::string output(const std::string& program, const std::vector<std::string>& arguments) {
    QProcess process;
    // Only standard error goes to the log; standard output stays buffered for
    // readAllStandardOutput below.
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(QString::fromStdString(program), toQt(arguments));
    if (!process.waitForFinished(60000) || process.exitCode() != 0) {
        return {};
    }
    return process.readAllStandardOutput().toStdString();
}

std::optional<ParsedCard> parseVCard(const std::string& record) {
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(QStringLiteral(GLYPHOR_SYSTEM_PYTHON), {QStringLiteral(GLYPHOR_READ_VCARD)});
    // Writing needs a running process, so the record is sent only once the start is confirmed.
    if (!process.waitForStarted(60000)) {
        return std::nullopt;
    }
    process.write(record.data(), static_cast<qint64>(record.size()));
    // Closing the channel ends the reader's input; without it the script would wait for more, and
    // the 60-second wait would run out.
    process.closeWriteChannel();
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        return std::nullopt;
    }
    // Output that is not a JSON object gives an empty object: the card then reads invalid with no
    // properties, rather than nullopt.
    const QJsonObject json = QJsonDocument::fromJson(process.readAllStandardOutput()).object();
    ParsedCard card;
    card.valid = json.value(QStringLiteral("valid")).toBool();
    const QJsonObject properties = json.value(QStringLiteral("properties")).toObject();
    for (auto it = properties.begin(); it != properties.end(); ++it) {
        // operator[] creates the entry first, so a property with an empty array still appears,
        // with no values.
        std::vector<std::string>& values = card.properties[it.key().toStdString()];
        for (const QJsonValue& value : it.value().toArray()) {
            // A non-string element becomes an empty string.
            values.push_back(value.toString().toStdString());
        }
    }
    return card;
}

void ResourceFolder::solid(const std::string& name, const std::string& colour, int width,
                           int height) const {
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    // PNG32 keeps an alpha channel even for opaque colours, so every frame has one layout.
    run(GLYPHOR_CONVERT, {"-size", size, "xc:" + colour, "PNG32:" + (path() / name).string()});
}

bool ResourceFolder::apng(const std::string& name, const std::vector<std::string>& frames,
                          const std::vector<std::string>& extra) const {
    // Frames are numbered in a side folder "<name>.frames"; create_directories does nothing when
    // it already exists.
    const std::filesystem::path work = path() / (name + ".frames");
    std::filesystem::create_directories(work);
    // apngasm takes the output file first, then the frames in order.
    std::vector<std::string> arguments = {(path() / name).string()};
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // Numbering starts at 1, so frames {"a.png", "b.png"} become frame1.png and frame2.png.
        // Overwriting lets a repeated name reuse the folder. copy_file throws when a source frame
        // is missing.
        const std::filesystem::path numbered = work / ("frame" + std::to_string(i + 1) + ".png");
        std::filesystem::copy_file(path() / frames[i], numbered,
                                   std::filesystem::copy_options::overwrite_existing);
        arguments.push_back(numbered.string());
    }
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return run(GLYPHOR_APNGASM, arguments);
}

skin::CControlUI* TestWindow::CreateControl(const skin::CDuiString& className) {
    // The match ignores case; every other class name gets nullptr.
    if (className.EqualsNoCase(u"AniCtrl")) {
        return new CAniCtrlUI;
    }
    return nullptr;
}

// The sender is matched by pointer identity. For example, two clicks from one button and one from
// another give 2 for the first button.
int TestWindow::count(std::u16string_view type, const skin::CControlUI* sender) const {
    int n = 0;
    for (const auto& msg : notifications) {
        n += (msg.sType.str() == type && msg.pSender == sender) ? 1 : 0;
    }
    return n;
}

} // namespace glyphor::ui::testing
