// glyphor: the window, or one of the command words the input method's tools start us with.
#include "glyphor/app/command_line.h"
#include "glyphor/app/crash_hook.h"
#include "glyphor/app/plugin_reload.h"
#include "glyphor/app/single_instance.h"
#include "glyphor/platform/qt_message_pump.h"
#include "glyphor/skin/paint_manager.h"
#include "glyphor/ui/main_dlg.h"

#include <QApplication>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr const char* kInstanceName = "ZenkuIme_Glyphor_Mutex";
constexpr char16_t kWindowTitle[] = u"Zenku输入法 Glyphor";
constexpr int kExitOk = 0;
constexpr int kExitNoWindow = 1;

} // namespace

int main(int argc, char** argv) {
    using glyphor::skin::CPaintManagerUI;
    CPaintManagerUI::SetInstance();
    CPaintManagerUI::SetResourcePath(CPaintManagerUI::GetInstancePath() + u"GlyphorRes/");
    (void)glyphor::app::installCrashHook(); // the program runs on without it

    // Made before the command line is read: its construction records the launch, also for runs
    // that end without a window.
    auto dialog = std::make_unique<glyphor::ui::CMainDlg>();

    const std::vector<std::string> tokens(argv, argv + argc);
    const glyphor::app::CommandLine commandLine = glyphor::app::parseArguments(tokens);
    glyphor::app::SingleInstance instance(kInstanceName);
    if (commandLine.has(glyphor::app::kQuitWord)) {
        (void)instance.sendToOwner(glyphor::app::kQuitRequest); // nobody running: nothing to do
        return kExitOk;
    }
    if (commandLine.has(glyphor::app::kInstallWord)) {
        (void)glyphor::app::startPluginReload(glyphor::app::configuredInstallFolder());
        if (!commandLine.has(glyphor::app::kShowWord)) {
            return kExitOk;
        }
    }

    if (!instance.becomeOwner()) {
        // Another process has the window: bring it forward and leave.
        (void)instance.sendToOwner(glyphor::app::kActivateRequest);
        return kExitOk;
    }

    QApplication application(argc, argv);
    // Storage results and the share countdown reach the window through the thread's messages.
    glyphor::platform::QtMessagePump messagePump;
    instance.listen();
    QObject::connect(&instance, &glyphor::app::SingleInstance::activateRequested,
                     [&dialog] { dialog->Activate(); });
    QObject::connect(&instance, &glyphor::app::SingleInstance::quitRequested,
                     [&dialog] { dialog->PostMessageW(glyphor::ui::kQuitMessage); });

    if (!dialog->Create(nullptr, kWindowTitle)) {
        std::fprintf(stderr, "glyphor: the window cannot be shown; see the message above.\n");
        return kExitNoWindow;
    }
    dialog->CenterWindow();
    dialog->ShowWindow(true, true);
    CPaintManagerUI::MessageLoop();
    dialog.reset();
    return kExitOk;
}
