// The cost of one setting against the cost of the file it lives in. A direct-mode read parses
// the whole ini file, so it is compared with a plain read of the same bytes; a cached read is a
// map lookup; a write reads, edits and atomically replaces the file under its lock, so it is
// compared with an atomic rewrite (temporary file, fsync, rename) of the same bytes.
#include "bench_times.h"
#include "byte_files.h"
#include "glyphor/config/clock.h"
#include "glyphor/config/configure.h"
#include "glyphor/platform/file_io.h"
#include "temp_folder.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {
namespace fs = std::filesystem;
using glyphor::config::CConfigure;
using glyphor::config::ConfigFolders;
using glyphor::config::ConfigMode;

constexpr int kKeys = 500;

// A user data folder whose "common.ini" and account file each hold kKeys settings, written the
// way the input method writes them (UTF-16LE with its mark, CR LF).
class Files {
public:
    Files() {
        fs::create_directories(root_ / "data" / "Account" / ".common");
        fs::create_directories(root_ / "install");
        std::u16string common = u"[Common]\r\n";
        std::u16string user = u"[Default]\r\n";
        for (int i = 0; i < kKeys; ++i) {
            const std::u16string n = number(i);
            common += u"/Common/Setting" + n + u"=value of setting " + n + u"\r\n";
            user += u"/Ime/Setting" + n + u"=@value of setting " + n + u"@1700000000\r\n";
        }
        write(commonIni(), common);
        write(root_ / "data" / "Account" / ".common" / "user.ini", user);
        write(root_ / "install" / "default.ini", u"[Default]\r\n/Ime/Default=@1\r\n");
    }

    fs::path commonIni() const { return root_ / "data" / "common.ini"; }
    ConfigFolders folders() const {
        const fs::path install = root_ / "install";
        const fs::path data = root_ / "data";
        return ConfigFolders{[install] { return install; }, [data] { return data; }};
    }

private:
    static std::u16string number(int i) {
        std::u16string out;
        for (char c : std::to_string(i)) {
            out += static_cast<char16_t>(c);
        }
        return out;
    }
    static void write(const fs::path& file, std::u16string_view text) {
        auto bytes = glyphor::platform::testing::utf16le(text);
        bytes.insert(bytes.begin(), {0xFF, 0xFE});
        glyphor::platform::testing::writeBytes(file, bytes);
    }

    glyphor::platform::testing::TempFolder root_{"config-bench"};
};

class FixedClock final : public glyphor::config::IClockInst {
public:
    bool GetTime(std::int32_t& out) override {
        out = 1700000000;
        return true;
    }
    bool CalibrateTimeDeviation(std::int32_t, bool*) override { return false; }
    bool SetReloadEnabled(int) override { return true; }
    bool Reload() override { return true; }
};

void readKey(benchmark::State& state, ConfigMode mode, const char16_t* key) {
    Files files;
    FixedClock clock;
    CConfigure store(mode, files.folders(), &clock);
    std::u16string value;
    for (auto _ : state) {
        if (!store.GetString(key, value)) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(value.data());
    }
}

void BM_DirectReadCommonKey(benchmark::State& state) {
    readKey(state, ConfigMode::Direct, u"/Common/Setting250");
}
BENCHMARK(BM_DirectReadCommonKey)->Unit(benchmark::kMicrosecond);

// A user key in direct mode also reads the four account keys from "common.ini" to find the
// account's file.
void BM_DirectReadUserKey(benchmark::State& state) {
    readKey(state, ConfigMode::Direct, u"/Ime/Setting250");
}
BENCHMARK(BM_DirectReadUserKey)->Unit(benchmark::kMicrosecond);

void BM_CachedRead(benchmark::State& state) {
    readKey(state, ConfigMode::Cached, u"/Common/Setting250");
}
BENCHMARK(BM_CachedRead)->Unit(benchmark::kMicrosecond);

// The peer of a direct read: the same file's bytes, read and not parsed.
void BM_PlainRead(benchmark::State& state) {
    Files files;
    for (auto _ : state) {
        auto content = glyphor::platform::readRegularFile(files.commonIni(),
                                                          glyphor::platform::kMaxSettingsFileBytes);
        if (!content) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(content->data());
    }
}
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMicrosecond);

void BM_WriteCommonKey(benchmark::State& state) {
    Files files;
    FixedClock clock;
    CConfigure store(ConfigMode::Direct, files.folders(), &clock);
    bool flip = false;
    for (auto _ : state) {
        // A value that differs each time, so that every write really replaces the file.
        flip = !flip;
        if (!store.SetString(u"/Common/Setting250", flip ? u"one value" : u"another value")) {
            state.SkipWithError("write failed");
            break;
        }
    }
}
BENCHMARK(BM_WriteCommonKey)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The peer of a write: the same bytes, replaced atomically with the same durability.
void BM_AtomicRewrite(benchmark::State& state) {
    Files files;
    auto content = glyphor::platform::readRegularFile(files.commonIni(),
                                                      glyphor::platform::kMaxSettingsFileBytes);
    if (!content) {
        state.SkipWithError("read failed");
        return;
    }
    for (auto _ : state) {
        if (!glyphor::platform::replaceFileAtomically(files.commonIni(), *content,
                                                      glyphor::platform::Durability::Flush)) {
            state.SkipWithError("rewrite failed");
            break;
        }
    }
}
BENCHMARK(BM_AtomicRewrite)->Unit(benchmark::kMicrosecond)->UseRealTime();

void printRatios(const glyphor::bench::TimesReporter& times) {
    struct Ratio {
        const char* ours;
        const char* peer;
    };
    const Ratio ratios[] = {
        {"BM_DirectReadCommonKey", "BM_PlainRead"},
        {"BM_DirectReadUserKey", "BM_PlainRead"},
        {"BM_CachedRead", "BM_PlainRead"},
        {"BM_WriteCommonKey/real_time", "BM_AtomicRewrite/real_time"},
    };
    for (const Ratio& r : ratios) {
        const auto ours = times.find(r.ours);
        const auto peer = times.find(r.peer);
        if (ours && peer && peer->real > 0 && peer->cpu > 0) {
            std::printf("%s / %s: %.2fx (wall), %.2fx (CPU)\n", r.ours, r.peer,
                        ours->real / peer->real, ours->cpu / peer->cpu);
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    return glyphor::bench::runBenchmarks(argc, argv, printRatios);
}
