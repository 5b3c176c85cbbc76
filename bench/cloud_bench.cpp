// Uploading a long-text page (300,000 Chinese characters, about 900 KB of UTF-8) to zcsd over
// loopback: through CBucket, through a bare libcurl easy handle, and through the curl
// command-line tool, in the same run against the same service.
#include "bench_times.h"
#include "glyphor/cloud/bucket.h"
#include "glyphor/cloud/signing.h"
#include "services.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <curl/curl.h>
#include <spawn.h>
#include <sys/wait.h>

namespace glyphor {
namespace {

using cloud::testing::kAccessKey;
using cloud::testing::kSecretKey;

// Every upload in this file uses this one object name, and the signed URL in Fixture is made for
// it, so the bucket, libcurl and curl-tool runs all PUT to the same object.
constexpr const char* kObject = "Zenku_obj_20261213101500.html";

// The body is 300,000 copies of one character that takes three bytes in UTF-8, so the page is
// 900,000 bytes plus the fixed head and tail.
std::string makePage() {
    std::string page = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Glyphor</title>"
                       "</head><body><pre>";
    for (int i = 0; i < 300000; ++i) {
        page += "汉";
    }
    page += "</pre></body></html>";
    return page;
}

// One service and one page for the whole run.
struct Fixture {
    // Members are initialised in declaration order, and the order is needed: client reads
    // zcsd->hostPort(), url is signed with client, and pageFile names a file inside folder.
    std::unique_ptr<zcsd::testing::ZcsdProcess> zcsd = cloud::testing::startZcsd();
    std::string page = makePage();
    cloud::testing::TempFolder folder{"cloud-bench"};
    std::string pageFile = (folder.path() / "page.html").string();
    // Held by shared_ptr so that the provider lambda in BM_BucketUpload can hand the same signed
    // client to CBucket on every call.
    std::shared_ptr<cloud::zcs_sdk> client =
        std::make_shared<cloud::zcs_sdk>(kAccessKey, kSecretKey, zcsd->hostPort());
    // Signed once for PUT with no options; BM_LibcurlEasyUpload and BM_CurlToolUpload reuse this
    // one address on every iteration.
    std::string url = cloud::generate_url(*client, cloud::kBucketName, kObject, "PUT", nullptr);

    // The page goes to disk because the curl tool uploads from a file with -T. The proxy variables
    // are cleared because libcurl reads them from the environment, and posix_spawn below passes
    // `environ` on to the tool.
    Fixture() {
        cloud::testing::writeText(pageFile, page);
        ::unsetenv("http_proxy");
        ::unsetenv("HTTP_PROXY");
    }
};

// Built by whichever benchmark runs first and never deleted, so the service, page and temporary
// folder last until the process ends.
Fixture& fixture() {
    static Fixture* instance = new Fixture;
    return *instance;
}

void BM_BucketUpload(benchmark::State& state) {
    Fixture& f = fixture();
    cloud::CBucket bucket(
        cloud::kBucketName, [&f] { return f.client; }, nullptr);
    for (auto _ : state) {
        const int result =
            bucket.PostObjectFromMem(kObject, f.page.data(), static_cast<unsigned>(f.page.size()),
                                     60, cloud::kFlagUncopyable);
        // A failed upload marks the run as failed, and TimesReporter then leaves it out of the
        // ratios.
        if (result != cloud::kZcsOk) {
            state.SkipWithError("upload failed");
            break;
        }
    }
    // Counts the whole page for each iteration; for example, 10 iterations report 10 times the
    // page size.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.page.size()));
}
BENCHMARK(BM_BucketUpload)->UseRealTime()->Unit(benchmark::kMillisecond);

// libcurl's read callback. `source` is a string_view that shrinks as chunks are copied out, and
// returning 0 once it is empty ends the body. Example: a 65,536-byte buffer with 900,100 bytes
// left copies 65,536 and leaves 834,564.
size_t readPage(char* buffer, size_t size, size_t count, void* source) {
    auto* rest = static_cast<std::string_view*>(source);
    const size_t n = std::min(rest->size(), size * count);
    std::copy_n(rest->data(), n, buffer);
    rest->remove_prefix(n);
    return n;
}

// Takes the response body and drops it. Returning the full size*count tells libcurl everything was
// accepted; any other value would stop the transfer.
size_t discard(char*, size_t size, size_t count, void*) {
    return size * count;
}

void BM_LibcurlEasyUpload(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        // A new handle on every iteration, so no connection is carried over from the previous
        // upload.
        CURL* handle = curl_easy_init();
        // Reset to the whole page on each iteration because readPage uses it up.
        std::string_view rest = f.page;
        curl_easy_setopt(handle, CURLOPT_URL, f.url.c_str());
        curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(handle, CURLOPT_READFUNCTION, readPage);
        curl_easy_setopt(handle, CURLOPT_READDATA, &rest);
        curl_easy_setopt(handle, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(f.page.size()));
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, discard);
        // An empty proxy string turns proxies off for this handle, including any named in the
        // environment.
        curl_easy_setopt(handle, CURLOPT_PROXY, "");
        const CURLcode code = curl_easy_perform(handle);
        long status = 0;
        // The status must be read before curl_easy_cleanup frees the handle. A transfer that
        // completes but gets a status other than 200 still counts as a failure.
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_cleanup(handle);
        if (code != CURLE_OK || status != 200) {
            state.SkipWithError("upload failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.page.size()));
}
BENCHMARK(BM_LibcurlEasyUpload)->UseRealTime()->Unit(benchmark::kMillisecond);

// The curl tool started directly (no shell), as a script would upload the same page.
void BM_CurlToolUpload(benchmark::State& state) {
    Fixture& f = fixture();
    // -f makes the tool exit non-zero on an HTTP error status, --noproxy "*" bypasses proxies, -o
    // /dev/null drops the response, and -T uploads the file with PUT.
    std::vector<std::string> args{CURL_COMMAND, "-s",        "-f", "--noproxy", "*",
                                  "-o",         "/dev/null", "-T", f.pageFile,  f.url};
    // These pointers point into the strings in `args`, so `args` must stay alive and unchanged
    // while the child processes are spawned.
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    for (auto _ : state) {
        pid_t pid = 0;
        int status = 0;
        // Every iteration pays for a process start. The run fails if the spawn fails, if the wait
        // returns another pid, if the tool does not exit normally, or if it exits with a non-zero
        // status.
        if (::posix_spawn(&pid, CURL_COMMAND, nullptr, nullptr, argv.data(), environ) != 0 ||
            ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("curl failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.page.size()));
}
BENCHMARK(BM_CurlToolUpload)->UseRealTime()->Unit(benchmark::kMillisecond);

// The names end in "/real_time" because the benchmarks use UseRealTime. A ratio above 1 means
// CBucket is slower; for example, 12 ms against 10 ms prints 1.20x, right at the target.
void printRatios(const bench::TimesReporter& times) {
    const auto bucket = times.find("BM_BucketUpload/real_time");
    const auto easy = times.find("BM_LibcurlEasyUpload/real_time");
    const auto tool = times.find("BM_CurlToolUpload/real_time");
    std::printf("\n");
    if (bucket && tool && tool->real > 0) {
        std::printf("CBucket upload / curl tool: %.2fx (target: within 1.2x)\n",
                    bucket->real / tool->real);
    }
    if (bucket && easy && easy->real > 0) {
        std::printf("CBucket upload / bare libcurl easy handle: %.2fx\n",
                    bucket->real / easy->real);
    }
}

} // namespace
} // namespace glyphor

int main(int argc, char** argv) {
    return glyphor::bench::runBenchmarks(argc, argv, glyphor::printRatios);
}
