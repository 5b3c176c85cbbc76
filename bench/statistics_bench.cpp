// The cost of one usage-statistics record against the size of the file it goes into. The
// record writer rewrites only the file's last block, so a file of 10,000 records should cost
// about what a file of 10 does; the whole-file rewrite (read, decrypt, re-encrypt, write all)
// runs beside it as the peer that shows what that saves.
#include "bench_times.h"
#include "byte_files.h"
#include "glyphor/stats/report.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <unistd.h>

namespace {
namespace fs = std::filesystem;
using glyphor::stats::CReportWork;
using Bytes = std::vector<std::uint8_t>;
using glyphor::platform::testing::utf16le;

constexpr int kIterations = 200;

std::optional<glyphor::stats::UtcTime> fixedClock() {
    return glyphor::stats::UtcTime{2026, 12, 13, 1, 2, 3, 456};
}

fs::path benchFolder(const std::string& name) {
    fs::path dir = fs::temp_directory_path() /
                   ("glyphor-statistics-bench-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(dir);
    return dir;
}

// A report of `records` lines, written in one go as the collector would find it.
void plantReport(const fs::path& file, int records) {
    std::u16string text;
    for (int i = 0; i < records; ++i) {
        text += glyphor::stats::formatReportLine(u"UseCnt", {{u"#BTN_STEXT_CLICK", u"1"}},
                                                 u"Glyphor", fixedClock());
    }
    Bytes data = utf16le(text);
    data.resize((data.size() + 15) / 16 * 16, 0);
    auto key = glyphor::stats::defaultStatisticsKey();
    glyphor::stats::CryptEncrypt_AesEcb(data.size(), key.data(), data.data());
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
}

// Both writers on the same file sizes, the ones the ratio lines compare.
void fileSizes(benchmark::internal::Benchmark* b) {
    b->Arg(10)->Arg(10000)->Iterations(kIterations)->Unit(benchmark::kMicrosecond);
}

void BM_AppendRecord(benchmark::State& state) {
    fs::path dir = benchFolder("append");
    CReportWork::Options options;
    options.userDataFolder = dir;
    options.clock = fixedClock;
    CReportWork work(options);
    plantReport(work.reportPath(u"Glyphor"), static_cast<int>(state.range(0)));
    for (auto _ : state) {
        if (work.CountUse(u"#BTN_STEXT_USED") != glyphor::platform::kSOk) {
            state.SkipWithError("record failed");
            break;
        }
    }
    fs::remove_all(dir);
}
BENCHMARK(BM_AppendRecord)->Apply(fileSizes);

// The peer: every record reads, decrypts, re-encrypts and rewrites the whole file in place.
void BM_WholeFileRewrite(benchmark::State& state) {
    fs::path dir = benchFolder("rewrite");
    fs::path file = dir / "Glyphor.dat";
    plantReport(file, static_cast<int>(state.range(0)));
    auto key = glyphor::stats::defaultStatisticsKey();
    const Bytes line = utf16le(glyphor::stats::formatReportLine(
        u"UseCnt", {{u"#BTN_STEXT_USED", u"1"}}, u"Glyphor", fixedClock()));
    for (auto _ : state) {
        int fd = ::open(file.c_str(), O_RDWR);
        Bytes data(static_cast<std::size_t>(::lseek(fd, 0, SEEK_END)));
        bool ok = ::pread(fd, data.data(), data.size(), 0) == static_cast<ssize_t>(data.size());
        glyphor::stats::CryptDecrypt_AesEcb(data.size(), key.data(), data.data());
        std::size_t end = 0;
        while (end + 1 < data.size() && (data[end] | data[end + 1]) != 0) {
            end += 2;
        }
        data.resize(end);
        data.insert(data.end(), line.begin(), line.end());
        data.resize((data.size() + 15) / 16 * 16, 0);
        glyphor::stats::CryptEncrypt_AesEcb(data.size(), key.data(), data.data());
        ok = ok && ::pwrite(fd, data.data(), data.size(), 0) == static_cast<ssize_t>(data.size());
        // The same durability as the record writer, so the comparison is about size alone.
        ok = ok && ::fdatasync(fd) == 0;
        ::close(fd);
        if (!ok) {
            state.SkipWithError("rewrite failed");
            break;
        }
    }
    fs::remove_all(dir);
}
BENCHMARK(BM_WholeFileRewrite)->Apply(fileSizes);

// Prints, after the usual table, how much a record in a 10,000-record file costs compared with
// one in a 10-record file, for each writer.
void printRatios(const glyphor::bench::TimesReporter& times) {
    for (const char* name : {"BM_AppendRecord", "BM_WholeFileRewrite"}) {
        const auto small =
            times.find(std::string(name) + "/10/iterations:" + std::to_string(kIterations));
        const auto large =
            times.find(std::string(name) + "/10000/iterations:" + std::to_string(kIterations));
        if (small && large && small->real > 0 && small->cpu > 0) {
            std::printf("%s: a record in a 10,000-record file costs %.2fx (wall) and %.2fx "
                        "(CPU) one in a 10-record file\n",
                        name, large->real / small->real, large->cpu / small->cpu);
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    return glyphor::bench::runBenchmarks(argc, argv, printRatios);
}
