// glyphor: the window, or one of the command words the input method's tools start us with.
#include "glyphor/app/command_line.h"
#include "glyphor/app/crash_hook.h"
#include "glyphor/app/plugin_reload.h"
#include "glyphor/app/single_instance.h"
#include "glyphor/app/startup.h"
#include "glyphor/platform/qt_message_pump.h"
#include "glyphor/skin/paint_manager.h"
#include "glyphor/ui/main_dlg.h"
#include "glyphor/ui/user_dialogs.h"

#include <QApplication>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* kInstanceName = "ZenkuIme_Glyphor_Mutex";
constexpr char16_t kWindowTitle[] = u"Zenku输入法 Glyphor";
constexpr int kExitOk = 0;
// No window could be shown (no display, or the skin could not be built), or the running
// instance did not take a quit request.
constexpr int kExitFailure = 1;

// While the toolkit starts, its messages wait: a fatal one means it found no display it can use,
// and then our own message comes first, with the toolkit's after it as the details. The toolkit
// would abort, which is no crash of ours to report. Its reader thread may log meanwhile.
std::mutex g_heldMutex;
bool g_startingToolkit = false; // guarded by g_heldMutex
std::vector<std::string> g_heldMessages;
std::string g_noDisplay; // what to say then, made before the toolkit starts
QtMessageHandler g_previousHandler = nullptr;

void toolkitMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    {
        std::lock_guard lock(g_heldMutex);
        if (g_startingToolkit) {
            g_heldMessages.push_back(qFormatLogMessage(type, context, message).toStdString());
            if (type == QtFatalMsg) {
                std::fprintf(stderr, "glyphor: %s\n", g_noDisplay.c_str());
                for (const std::string& held : g_heldMessages) {
                    std::fprintf(stderr, "%s\n", held.c_str());
                }
                std::fflush(nullptr);
                // Inside the toolkit's constructor: nothing may be torn down from here.
                ::_exit(kExitFailure);
            }
            return;
        }
    }
    if (g_previousHandler != nullptr) {
        g_previousHandler(type, context, message);
    }
}

void holdToolkitMessages() {
    std::lock_guard lock(g_heldMutex);
    g_startingToolkit = true;
    g_previousHandler = qInstallMessageHandler(toolkitMessage);
}

// Once the toolkit has started, what it said meanwhile goes to standard error, as it would have.
void releaseToolkitMessages() {
    std::vector<std::string> held;
    {
        std::lock_guard lock(g_heldMutex);
        g_startingToolkit = false;
        held.swap(g_heldMessages);
    }
    for (const std::string& message : held) {
        std::fprintf(stderr, "%s\n", message.c_str());
    }
}

} // namespace

int main(int argc, char** argv) {
    using glyphor::app::Delivery;
    using glyphor::skin::CPaintManagerUI;
    const std::vector<std::string> tokens(argv, argv + argc);
    const glyphor::app::CommandLine commandLine = glyphor::app::parseArguments(tokens);
    // Asking about the program changes nothing: no window, no lock, no usage record.
    if (commandLine.has(glyphor::app::kHelpWord) || commandLine.has("h")) {
        std::fputs(glyphor::app::usageText().c_str(), stdout);
        return kExitOk;
    }
    if (commandLine.has(glyphor::app::kVersionWord)) {
        std::fputs(glyphor::app::versionText().c_str(), stdout);
        return kExitOk;
    }

    CPaintManagerUI::SetInstance();
    CPaintManagerUI::SetResourcePath(CPaintManagerUI::GetInstancePath() + u"GlyphorRes/");
    (void)glyphor::app::installCrashHook(); // the program runs on without it

    // Made before the command words are acted on: its construction records the launch, also for
    // runs that end without a window.
    auto dialog = std::make_unique<glyphor::ui::CMainDlg>();
    dialog->SetInstalledCopy(glyphor::app::isInstalledCopy(
        std::filesystem::path(CPaintManagerUI::GetInstancePath().toUtf8())));

    glyphor::app::SingleInstance instance(kInstanceName);
    if (commandLine.has(glyphor::app::kQuitWord)) {
        // Nobody running is nothing to do; an owner that does not answer is worth saying.
        if (instance.sendToOwner(glyphor::app::kQuitRequest) == Delivery::NoAnswer) {
            std::fprintf(stderr, "glyphor: the running Glyphor does not answer; it was not "
                                 "asked to quit.\n");
            return kExitFailure;
        }
        return kExitOk;
    }
    if (commandLine.has(glyphor::app::kInstallWord)) {
        (void)glyphor::app::startPluginReload(glyphor::app::configuredInstallFolder());
        if (!commandLine.has(glyphor::app::kShowWord)) {
            return kExitOk;
        }
    }

    // Another process has the window: bring it forward and leave. If it ended meanwhile, this
    // one takes over; if it does not answer (stopped, hung), the user still gets a window.
    bool owner = false;
    for (int attempt = 0; attempt < 2 && !owner; ++attempt) {
        owner = instance.becomeOwner();
        if (owner) {
            break;
        }
        const Delivery delivery = instance.sendToOwner(glyphor::app::kActivateRequest);
        if (delivery == Delivery::Taken) {
            return kExitOk;
        }
        if (delivery == Delivery::NoAnswer) {
            std::fprintf(stderr, "glyphor: the running Glyphor does not answer; opening a "
                                 "window of its own.\n");
            break;
        }
    }

    g_noDisplay = glyphor::app::noDisplayMessage();
    if (!glyphor::app::displayNamed()) {
        std::fprintf(stderr, "glyphor: %s\n", g_noDisplay.c_str());
        return kExitFailure;
    }
    holdToolkitMessages();
    QApplication application(argc, argv);
    releaseToolkitMessages();
    // Qt's own dialogs (the file dialog, message boxes) speak the window's language.
    (void)glyphor::ui::LoadQtTranslations();
    // Desktops match the window to its menu entry and icon by the entry's name (on Wayland,
    // by nothing else).
    QApplication::setDesktopFileName(QStringLiteral("glyphor"));
    // Storage results and the share countdown reach the window through the thread's messages.
    glyphor::platform::QtMessagePump messagePump;
    if (owner) {
        instance.listen();
        QObject::connect(&instance, &glyphor::app::SingleInstance::activateRequested,
                         [&dialog] { dialog->Activate(); });
        QObject::connect(&instance, &glyphor::app::SingleInstance::quitRequested,
                         [&dialog] { dialog->PostMessageW(glyphor::ui::kQuitMessage); });
    }

    dialog->SetShareOnLan(commandLine.has(glyphor::app::kLanWord));
    if (!dialog->Create(nullptr, kWindowTitle)) {
        std::fprintf(stderr, "glyphor: the window cannot be shown; see the message above.\n");
        return kExitFailure;
    }
    dialog->CenterWindow();
    dialog->ShowWindow(true, true);
    CPaintManagerUI::MessageLoop();
    // The window is closing: a new start gets a window of its own at once, while this process
    // ends what sharing still does (bounded, see CShareSession::kEndBudget).
    instance.release();
    dialog.reset();
    return kExitOk;
}
