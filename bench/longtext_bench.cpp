// Sharing the longest long text (300,000 characters) with zcsd on loopback: from the click on
// "btnBuild" to the symbol on the preview, and each step on its own (page building, upload,
// visit address, encoding, preview write). The peer is the same upload as one plain libcurl
// PUT of the same bytes to the same signed address, in the same run.
#include "bench_times.h"
#include "glyphor/cloud/bucket.h"
#include "glyphor/cloud/signing.h"
#include "glyphor/platform/file_io.h"
#include "glyphor/platform/qt_message_pump.h"
#include "glyphor/qr/qr_encoder.h"
#include "glyphor/share/share_page.h"
#include "glyphor/skin/edit.h"
#include "glyphor/skin/paint_manager.h"
#include "glyphor/ui/main_dlg.h"
#include "temp_folder.h"
#include "zcsd_process.h"

#include <QApplication>
#include <QPlainTextEdit>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <curl/curl.h>
#include <filesystem>
#include <fstream>
#include <memory>

namespace {

namespace fs = std::filesystem;
using namespace glyphor;

// The length of the text in UTF-16 code units; the text is built to exactly this length.
constexpr int kChars = 300000;

// Members are destroyed in reverse order, so zcsd stops before folder removes the files it served.
struct World {
    platform::testing::TempFolder folder{"longtext-bench"};
    fs::path root = folder.path();
    fs::path resources;
    std::unique_ptr<zcsd::testing::ZcsdProcess> zcsd;
    std::u16string text;
    std::string head;
    std::string page;
};

// Made with the first benchmark that needs it; its service and folders go in releaseWorld.
World* made = nullptr;

// Runs once. The XDG and registry variables point every folder into the temporary root before the
// service and the storage runtime start, and `made` is kept so that releaseWorld can delete the
// World later.
World& world() {
    static World* w = [] {
        made = new World;
        ::setenv("XDG_DATA_HOME", (made->root / "data").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (made->root / "cache").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (made->root / "config").c_str(), 1);
        ::setenv("GLYPHOR_REGISTRY_ROOT", (made->root / "registry").c_str(), 1);
        made->zcsd = std::make_unique<zcsd::testing::ZcsdProcess>();
        if (!made->zcsd->started()) {
            std::fprintf(stderr, "zcsd: %s\n", made->zcsd->error().c_str());
            std::exit(1);
        }
        // Writes the local service's host and port under zcshostname, in the user data folder that
        // XDG_DATA_HOME now leads to.
        const fs::path userData = made->root / "data" / "Zenku" / "ZenkuPinyin";
        fs::create_directories(userData);
        std::ofstream(userData / "debugset.ini")
            << "[default]\nzcshostname=" << made->zcsd->hostPort() << "\n";
        // A copy of the resources, so that QRCode.bmp written by BM_WritePreview lands in the
        // temporary folder rather than in the source tree.
        made->resources = made->root / "GlyphorRes";
        fs::copy(GLYPHOR_RESOURCE_SOURCE, made->resources, fs::copy_options::recursive);
        // Chinese text with markup to escape, in lines as pasted documents come.
        const std::u16string line = u"长文本二维码把文字放进网页 <b>&</b>，手机扫一扫就能阅读。\n";
        // Whole lines are appended while they fit, then the remainder is padded. The line is 34
        // code units, so 8,823 lines make 299,982 and resize adds 18 of the padding character.
        while (made->text.size() + line.size() <= kChars) {
            made->text += line;
        }
        made->text.resize(kChars, u'字');
        made->head = *share::ReadPageHead(made->resources / "htmlcode.xml");
        made->page = share::BuildSharePage(made->head, made->text);
        // Started here, before any benchmark calls GetBucket or GetStorageClient.
        cloud::StartStorageRuntime();
        return made;
    }();
    return *w;
}

// Shared by every benchmark in the process, so names do not repeat within a run. The number is
// padded to ten digits; the first call gives "Zenku_obj_20140000000001.html".
std::string uniqueName() {
    static int n = 0;
    char name[64];
    std::snprintf(name, sizeof name, "Zenku_obj_2014%010d.html", ++n);
    return name;
}

// Times only building the page; the byte count uses the page built in world(), which has the same
// size.
void BM_BuildPage(benchmark::State& state) {
    World& w = world();
    for (auto _ : state) {
        benchmark::DoNotOptimize(share::BuildSharePage(w.head, w.text));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * w.page.size()));
}

// Each upload goes under a new name, so every PUT creates a new object.
void BM_Upload(benchmark::State& state) {
    World& w = world();
    cloud::IBucket* bucket = cloud::GetBucket();
    for (auto _ : state) {
        const int result = bucket->PostObjectFromMem(uniqueName().c_str(), w.page.data(),
                                                     static_cast<unsigned>(w.page.size()), 60,
                                                     cloud::kFlagUncopyable);
        if (result != cloud::kZcsOk) {
            state.SkipWithError("upload failed");
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * w.page.size()));
}

size_t discard(char*, size_t size, size_t count, void*) {
    return size * count;
}

// The peer: the same bytes PUT to the same kind of signed address by libcurl alone.
void BM_PeerPlainCurlPut(benchmark::State& state) {
    World& w = world();
    const auto client = cloud::GetStorageClient();
    CURL* curl = curl_easy_init();
    for (auto _ : state) {
        const cloud::zcs_options options = {{"querystring_opt", "uncopyable=1"}};
        const std::string url =
            cloud::generate_url(*client, cloud::kBucketName, uniqueName(), "PUT", &options);
        curl_easy_reset(curl);
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
        // libcurl does not copy POSTFIELDS, so w.page must stay unchanged until curl_easy_perform
        // returns. The explicit size means libcurl does not measure the buffer itself.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, w.page.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(w.page.size()));
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
        curl_easy_setopt(curl, CURLOPT_PROXY, "");
        long status = 0;
        // Because of the short-circuit, the status is only read after the transfer succeeds, and
        // it must be 200.
        if (curl_easy_perform(curl) != CURLE_OK ||
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200) {
            state.SkipWithError("plain PUT failed");
        }
    }
    curl_easy_cleanup(curl);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * w.page.size()));
}

// One one-byte object is uploaded before the loop, so the loop times only the request for its
// visit address. Each returned buffer is released with std::free.
void BM_VisitAddress(benchmark::State& state) {
    world();
    cloud::IBucket* bucket = cloud::GetBucket();
    const std::string name = uniqueName();
    (void)bucket->PostObjectFromMem(name.c_str(), "x", 1, 60, 0);
    for (auto _ : state) {
        cloud::BucketBuffer out;
        if (bucket->GetResourceVisitUrl(name.c_str(), &out, 180) != cloud::kZcsOk) {
            state.SkipWithError("no address");
        }
        std::free(out.data);
    }
}

std::string anAddress() {
    cloud::IBucket* bucket = cloud::GetBucket();
    const std::string name = uniqueName();
    (void)bucket->PostObjectFromMem(name.c_str(), "x", 1, 60, 0);
    cloud::BucketBuffer out;
    (void)bucket->GetResourceVisitUrl(name.c_str(), &out, 180);
    std::string url(out.data, out.length);
    std::free(out.data);
    return url;
}

void BM_EncodeAddress(benchmark::State& state) {
    world();
    // A real visit address, so the payload has the length the program actually encodes.
    const std::string url = anAddress();
    auto encoder = std::make_unique<qr::CQrEncoder>();
    for (auto _ : state) {
        benchmark::DoNotOptimize(encoder->EncodeNarrowString(url));
    }
}

void BM_WritePreview(benchmark::State& state) {
    World& w = world();
    auto encoder = std::make_unique<qr::CQrEncoder>();
    (void)encoder->EncodeNarrowString(anAddress());
    // Each iteration first grows the vector back to kMaxBitmapBytes, because the previous
    // iteration shrank it to the size RenderBitmap returned. Encoding happens once before the
    // loop, so only drawing and writing are timed.
    std::vector<std::uint8_t> picture(qr::kMaxBitmapBytes);
    for (auto _ : state) {
        picture.resize(qr::kMaxBitmapBytes);
        picture.resize(encoder->RenderBitmap(picture));
        const auto written = platform::replaceFileAtomically(
            w.resources / "QRCode.bmp",
            std::string_view(reinterpret_cast<const char*>(picture.data()), picture.size()),
            platform::Durability::NoFlush);
        if (!written) {
            state.SkipWithError("preview not written");
        }
    }
}

// The whole: the click on "btnBuild" in the window (offscreen) until the preview shows the
// symbol of the page's address.
void BM_ClickToSymbol(benchmark::State& state) {
    World& w = world();
    // Static because one QApplication is made per process, and argc and argv must stay valid for
    // as long as it lives. QT_QPA_PLATFORM is set before it is created, so no display is needed.
    static int argc = 1;
    static char name[] = "longtext_bench";
    static char* argv[] = {name, nullptr};
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static QApplication* app = new QApplication(argc, argv);
    (void)app;
    platform::QtMessagePump pump;
    skin::CPaintManagerUI::SetResourcePath(skin::CDuiString::FromUtf8(w.resources.string() + "/"));
    ui::CMainDlg dlg;
    if (!dlg.Create(nullptr, u"Zenku输入法 Glyphor")) {
        state.SkipWithError("no window");
        return;
    }
    auto& manager = dlg.GetPaintManager();
    auto* box = dynamic_cast<skin::CRichEditUI*>(manager.FindControl(u"redLText"));
    skin::TNotifyUI click;
    click.sType = skin::kNotifyClick;
    click.pSender = manager.FindControl(u"btnLText");
    // The click on btnLText comes before the text is placed in redLText's editor.
    dlg.Notify(click);
    box->GetTextEdit()->setPlainText(QString::fromStdU16String(w.text));
    for (auto _ : state) {
        click.pSender = manager.FindControl(u"btnBuild");
        dlg.Notify(click);
        // Events are processed in waits of at most 50 ms until the upload leaves the Uploading
        // state; any state other than Shared fails the run.
        while (dlg.GetShareState() == ui::ShareState::Uploading) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        }
        if (dlg.GetShareState() != ui::ShareState::Shared) {
            state.SkipWithError("not shared");
            break;
        }
        // Deleting the shared address and waiting up to 60 seconds for the deletions to finish is
        // left out of the timing, so the next iteration starts again.
        state.PauseTiming();
        click.pSender = manager.FindControl(u"btnDelUrl");
        dlg.Notify(click);
        (void)dlg.WaitForDeletions(std::chrono::seconds(60));
        state.ResumeTiming();
    }
}

// Benchmarks run in registration order: the single steps first, then the peer, then the whole
// click-to-symbol path.
BENCHMARK(BM_BuildPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Upload)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PeerPlainCurlPut)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VisitAddress)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EncodeAddress)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WritePreview)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ClickToSymbol)->Unit(benchmark::kMillisecond)->UseRealTime();

void printRatios(const glyphor::bench::TimesReporter& times) {
    const auto upload = times.find("BM_Upload/real_time");
    const auto peer = times.find("BM_PeerPlainCurlPut/real_time");
    // A ratio above 1 means the bucket is slower; for example, 30 ms against 25 ms prints 1.20x.
    if (upload && peer && peer->real > 0) {
        std::printf("\nupload through the bucket / bare libcurl PUT: %.2fx\n",
                    upload->real / peer->real);
    }
}

// Stops the service and removes what the run wrote (every uploaded page included). The world
// itself stays: the storage runtime may still hold what it was given.
void releaseWorld() {
    delete made; // stops zcsd, then removes the folders
    made = nullptr;
}

} // namespace

// releaseWorld runs after the ratios are printed, so the service stays up through every benchmark.
int main(int argc, char** argv) {
    const int status = glyphor::bench::runBenchmarks(argc, argv, printRatios);
    releaseWorld();
    return status;
}
