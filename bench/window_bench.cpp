// window_bench: the program's window against a bare Qt window with one line edit, driven like a
// user would drive them, on the X display it runs in (bench/run_window_bench.sh starts Xvfb).
//
// The two programs run alternately, one at a time, so both see the same machine. Per start:
//   start    exec to the window mapped (MapNotify on the root window), then the resident memory
//            and the CPU time and repaints over an idle second;
// per typing round (one start each):
//   key      each key press (XTest) to the first changed pixels (XDamage) where the result shows:
//            the symbol for glyphor, the echoed letter for the bare window; before each key the
//            window is left quiet for a moment, as between a typist's keys;
//   cpu/key  the CPU time of all the program's threads over the keys, per key.
// It prints medians (and p90 and max for the keys) and the ratios glyphor / bare.
//
// Usage: window_bench [--starts N] [--rounds N] [--keys N] GLYPHOR BARE
// GLYPHOR should be a copy beside its GlyphorRes folder in a private home (the script does it).

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <X11/keysym.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/select.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Target {
    const char* name;
    std::string program;
    // Where a key's result shows, in window coordinates, and where to click to type.
    XRectangle result;
    int clickX, clickY;
};

struct StartSample {
    double mappedMs = 0;
    double rssMb = 0;
    double idleCpuMs = 0;
    int idleRepaints = 0;
};

struct TypingSample {
    std::vector<double> keyMs;
    double cpuPerKeyMs = 0;
};

// CPU time of every thread of a process, in milliseconds.
double processCpuMs(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (dir == nullptr) {
        return 0;
    }
    double total = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        std::ifstream stat(tasks + "/" + entry->d_name + "/schedstat");
        double ns = 0;
        if (stat >> ns) {
            total += ns / 1e6;
        }
    }
    ::closedir(dir);
    return total;
}

double residentMb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
        }
    }
    return 0;
}

// A window that goes away between a request and its answer is not the benchmark's failure.
int ignoreXError(::Display*, XErrorEvent*) {
    return 0;
}

class XDisplay {
public:
    XDisplay() {
        XSetErrorHandler(ignoreXError);
        dpy_ = XOpenDisplay(nullptr);
        if (dpy_ == nullptr) {
            std::fprintf(stderr, "window_bench: no X display (run it under Xvfb)\n");
            std::exit(2);
        }
        int error = 0, major = 0, minor = 0;
        if (!XDamageQueryExtension(dpy_, &damageEvent_, &error) ||
            !XTestQueryExtension(dpy_, &error, &error, &major, &minor)) {
            std::fprintf(stderr, "window_bench: the X server lacks DAMAGE or XTEST\n");
            std::exit(2);
        }
        root_ = DefaultRootWindow(dpy_);
        XSelectInput(dpy_, root_, SubstructureNotifyMask);
        pidAtom_ = XInternAtom(dpy_, "_NET_WM_PID", False);
        nameAtom_ = XInternAtom(dpy_, "_NET_WM_NAME", False);
        XSync(dpy_, False);
    }
    ~XDisplay() { XCloseDisplay(dpy_); }

    ::Display* get() const { return dpy_; }
    int damageNotify() const { return damageEvent_ + XDamageNotify; }

    // The next event within timeoutMs, or nothing.
    std::optional<XEvent> next(double timeoutMs) {
        const auto deadline =
            Clock::now() + std::chrono::microseconds(static_cast<long long>(timeoutMs * 1000));
        while (true) {
            if (XPending(dpy_) > 0) {
                XEvent event;
                XNextEvent(dpy_, &event);
                return event;
            }
            const auto left = deadline - Clock::now();
            if (left <= Clock::duration::zero()) {
                return std::nullopt;
            }
            const int fd = ConnectionNumber(dpy_);
            fd_set set;
            FD_ZERO(&set);
            FD_SET(fd, &set);
            const auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
            timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
            ::select(fd + 1, &set, nullptr, nullptr, &tv);
        }
    }

    pid_t windowPid(Window window) {
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        pid_t pid = 0;
        if (XGetWindowProperty(dpy_, window, pidAtom_, 0, 1, False, XA_CARDINAL, &type, &format,
                               &count, &after, &data) == Success &&
            data != nullptr && count == 1) {
            pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
        }
        if (data != nullptr) {
            XFree(data);
        }
        return pid;
    }

    std::string windowName(Window window) {
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        std::string name;
        if (XGetWindowProperty(dpy_, window, nameAtom_, 0, 256, False, AnyPropertyType, &type,
                               &format, &count, &after, &data) == Success &&
            data != nullptr) {
            name.assign(reinterpret_cast<char*>(data), count);
        }
        if (data != nullptr) {
            XFree(data);
        }
        return name;
    }

private:
    ::Display* dpy_ = nullptr;
    Window root_ = 0;
    int damageEvent_ = 0;
    Atom pidAtom_ = 0;
    Atom nameAtom_ = 0;
};

pid_t spawn(const std::string& program) {
    pid_t pid = 0;
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) != 0) {
        std::fprintf(stderr, "window_bench: cannot start %s: %s\n", program.c_str(),
                     std::strerror(errno));
        std::exit(2);
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

void stop(pid_t pid) {
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

// A running program with its main window mapped.
struct Running {
    pid_t pid = 0;
    Window window = 0;
    Damage damage = 0;
    double mappedMs = 0;
};

Running start(XDisplay& display, const Target& target) {
    // Events from earlier programs must not count for this one.
    while (display.next(0)) {
    }
    Running run;
    const auto begin = Clock::now();
    run.pid = spawn(target.program);
    while (run.window == 0) {
        const auto event = display.next(20000);
        if (!event) {
            std::fprintf(stderr, "window_bench: %s mapped no window in 20 s\n", target.name);
            stop(run.pid);
            std::exit(1);
        }
        if (event->type != MapNotify) {
            continue;
        }
        const Window window = event->xmap.window;
        // The program's own top-level window; its translucent companion does not count.
        if (display.windowPid(window) == run.pid &&
            display.windowName(window) != "DuiLayeredWindow") {
            run.window = window;
            run.mappedMs = msSince(begin);
        }
    }
    run.damage = XDamageCreate(display.get(), run.window, XDamageReportRawRectangles);
    XSync(display.get(), False);
    return run;
}

// Waits until the window has not changed for quietMs (at most limitMs); returns the repaints.
int settle(XDisplay& display, double quietMs, double limitMs) {
    int repaints = 0;
    const auto begin = Clock::now();
    while (msSince(begin) < limitMs) {
        const auto event = display.next(quietMs);
        if (!event) {
            break;
        }
        repaints += event->type == display.damageNotify() ? 1 : 0;
    }
    return repaints;
}

bool intersects(const XRectangle& a, const XRectangle& b) {
    return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height &&
           b.y < a.y + a.height;
}

StartSample measureStart(XDisplay& display, const Target& target) {
    Running run = start(display, target);
    StartSample sample;
    sample.mappedMs = run.mappedMs;
    // The first frame and whatever follows it, then one idle second.
    settle(display, 300, 5000);
    const double cpuBefore = processCpuMs(run.pid);
    sample.idleRepaints = settle(display, 1000, 1000);
    sample.idleCpuMs = processCpuMs(run.pid) - cpuBefore;
    sample.rssMb = residentMb(run.pid);
    stop(run.pid);
    return sample;
}

TypingSample measureTyping(XDisplay& display, const Target& target, int keys) {
    Running run = start(display, target);
    ::Display* dpy = display.get();
    settle(display, 300, 5000);
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(dpy, run.window, DefaultRootWindow(dpy), 0, 0, &x, &y, &child);
    XSetInputFocus(dpy, run.window, RevertToParent, CurrentTime);
    XTestFakeMotionEvent(dpy, -1, x + target.clickX, y + target.clickY, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
    XSync(dpy, False);
    settle(display, 300, 5000);

    TypingSample sample;
    const double cpuBefore = processCpuMs(run.pid);
    for (int i = 0; i < keys; ++i) {
        const KeyCode code = XKeysymToKeycode(dpy, XK_a + i % 26);
        const auto pressed = Clock::now();
        XTestFakeKeyEvent(dpy, code, True, CurrentTime);
        XTestFakeKeyEvent(dpy, code, False, CurrentTime);
        XFlush(dpy);
        double latency = -1;
        while (latency < 0) {
            const auto event = display.next(5000);
            if (!event) {
                std::fprintf(stderr, "window_bench: %s showed nothing for key %d\n", target.name,
                             i + 1);
                break;
            }
            if (event->type != display.damageNotify()) {
                continue;
            }
            const auto* damage = reinterpret_cast<const XDamageNotifyEvent*>(&*event);
            if (intersects(damage->area, target.result)) {
                latency = msSince(pressed);
            }
        }
        if (latency >= 0) {
            sample.keyMs.push_back(latency);
        }
        // A fast typist's pause: the window finishes what it does for this key first.
        settle(display, 30, 2000);
    }
    sample.cpuPerKeyMs = (processCpuMs(run.pid) - cpuBefore) / keys;
    stop(run.pid);
    return sample;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

double median(const std::vector<double>& values) {
    return percentile(values, 0.5);
}

void row(const char* what, double glyphor, double bare, const char* unit) {
    std::printf("| %-38s | %9.2f %-2s | %9.2f %-2s | %5.2fx |\n", what, glyphor, unit, bare, unit,
                bare > 0 ? glyphor / bare : 0.0);
}

} // namespace

int main(int argc, char** argv) {
    int starts = 15;
    int rounds = 3;
    int keys = 140;
    std::vector<std::string> programs;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--starts" || arg == "--rounds" || arg == "--keys") && i + 1 < argc) {
            const int value = std::atoi(argv[++i]);
            (arg == "--starts" ? starts : arg == "--rounds" ? rounds : keys) = value;
        } else {
            programs.push_back(arg);
        }
    }
    if (programs.size() != 2 || starts < 0 || rounds < 0 || keys < 1) {
        std::fprintf(stderr,
                     "usage: window_bench [--starts N] [--rounds N] [--keys N] GLYPHOR BARE\n");
        return 2;
    }
    // The short-text box and the symbol of the skin; the bare window's line edit fills it.
    const Target targets[2] = {
        {"glyphor", programs[0], XRectangle{440, 100, 320, 320}, 170, 200},
        {"bare", programs[1], XRectangle{0, 0, 780, 480}, 390, 240},
    };
    XDisplay display;

    std::vector<StartSample> startSamples[2];
    for (int i = 0; i < starts; ++i) {
        for (int t = 0; t < 2; ++t) {
            startSamples[t].push_back(measureStart(display, targets[t]));
        }
    }
    std::vector<double> keyMs[2];
    std::vector<double> cpuPerKey[2];
    for (int i = 0; i < rounds; ++i) {
        for (int t = 0; t < 2; ++t) {
            const TypingSample sample = measureTyping(display, targets[t], keys);
            keyMs[t].insert(keyMs[t].end(), sample.keyMs.begin(), sample.keyMs.end());
            cpuPerKey[t].push_back(sample.cpuPerKeyMs);
        }
    }

    auto startMedian = [&](int t, double StartSample::*field) {
        std::vector<double> values;
        for (const StartSample& s : startSamples[t]) {
            values.push_back(s.*field);
        }
        return median(values);
    };
    auto repaints = [&](int t) {
        std::vector<double> values;
        for (const StartSample& s : startSamples[t]) {
            values.push_back(s.idleRepaints);
        }
        return median(values);
    };
    std::printf("\n%d alternating starts, %d alternating typing rounds of %d keys\n\n", starts,
                rounds, keys);
    std::printf("| %-38s | %12s | %12s | %6s |\n", "measure", "glyphor", "bare Qt", "ratio");
    std::printf("|%s|%s|%s|%s|\n", std::string(40, '-').c_str(), std::string(14, '-').c_str(),
                std::string(14, '-').c_str(), std::string(8, '-').c_str());
    if (rounds > 0) {
        row("key to changed pixels, median", median(keyMs[0]), median(keyMs[1]), "ms");
        row("key to changed pixels, p90", percentile(keyMs[0], 0.9), percentile(keyMs[1], 0.9),
            "ms");
        row("key to changed pixels, max", percentile(keyMs[0], 1.0), percentile(keyMs[1], 1.0),
            "ms");
        row("CPU per key, median of rounds", median(cpuPerKey[0]), median(cpuPerKey[1]), "ms");
    }
    if (starts > 0) {
        row("exec to mapped window, median", startMedian(0, &StartSample::mappedMs),
            startMedian(1, &StartSample::mappedMs), "ms");
        row("resident memory after start, median", startMedian(0, &StartSample::rssMb),
            startMedian(1, &StartSample::rssMb), "MB");
        row("CPU over an idle second, median", startMedian(0, &StartSample::idleCpuMs),
            startMedian(1, &StartSample::idleCpuMs), "ms");
        row("repaints in an idle second, median", repaints(0), repaints(1), "");
    }
    std::printf("\nkeys measured: glyphor %zu, bare %zu\n", keyMs[0].size(), keyMs[1].size());
    return 0;
}
