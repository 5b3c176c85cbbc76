// Our encoder against libqrencode and qrcodegen on payloads that land on versions 1, 10, 25
// and 40, all in byte mode at level L with automatic mask choice. Prints the ratios at the end,
// beside the goals: libqrencode at least 3 times slower at version 1 and 15 times from 10 on,
// and 20 times slower at version 40 encoding alone than we are encoding and drawing.
#include "bench_times.h"
#include "glyphor/qr/qr_encoder.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <qrcodegen/qrcodegen.hpp>
#include <qrencode.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kVersions[] = {1, 10, 25, 40};

// Largest byte-mode payload of each version at level L.
std::size_t capacity(int version) {
    switch (version) {
    case 1:
        return 17;
    case 10:
        return 271;
    case 25:
        return 1273;
    default:
        return 2953;
    }
}

std::vector<std::uint8_t> payload(int version) {
    const std::string text = "Zenku Glyphor 二维码 https://example.com/a?b=c 0123456789 ";
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; bytes.size() < capacity(version); ++i) {
        bytes.push_back(static_cast<std::uint8_t>(text[i % text.size()]));
    }
    return bytes;
}

void glyphorEncode(benchmark::State& state) {
    const auto bytes = payload(static_cast<int>(state.range(0)));
    auto encoder = std::make_unique<glyphor::qr::CQrEncoder>();
    for (auto _ : state) {
        benchmark::DoNotOptimize(encoder->EncodeBytes(bytes));
        benchmark::DoNotOptimize(encoder->Mask());
    }
    if (encoder->Version() != state.range(0)) {
        state.SkipWithError("payload landed on another version");
    }
}

void glyphorEncodeRender(benchmark::State& state) {
    const auto bytes = payload(static_cast<int>(state.range(0)));
    auto encoder = std::make_unique<glyphor::qr::CQrEncoder>();
    std::vector<std::uint8_t> picture(glyphor::qr::kMaxBitmapBytes);
    for (auto _ : state) {
        benchmark::DoNotOptimize(encoder->EncodeBytes(bytes));
        benchmark::DoNotOptimize(encoder->RenderBitmap(picture));
    }
}

void glyphorEncodeWrite(benchmark::State& state) {
    const auto bytes = payload(static_cast<int>(state.range(0)));
    auto encoder = std::make_unique<glyphor::qr::CQrEncoder>();
    const auto file = std::filesystem::temp_directory_path() /
                      ("glyphor-bench-" + std::to_string(::getpid()) + ".bmp");
    for (auto _ : state) {
        benchmark::DoNotOptimize(encoder->EncodeBytes(bytes));
        if (!encoder->WriteBitmapFile(file)) {
            state.SkipWithError("cannot write the bitmap");
            break;
        }
    }
    std::filesystem::remove(file);
}

void qrencodeEncode(benchmark::State& state) {
    const auto bytes = payload(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        QRcode* code =
            QRcode_encodeData(static_cast<int>(bytes.size()), bytes.data(), 0, QR_ECLEVEL_L);
        benchmark::DoNotOptimize(code->data);
        QRcode_free(code);
    }
}

void qrcodegenEncode(benchmark::State& state) {
    const auto bytes = payload(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        const auto code =
            qrcodegen::QrCode::encodeSegments({qrcodegen::QrSegment::makeBytes(bytes)},
                                              qrcodegen::QrCode::Ecc::LOW, 1, 40, -1, false);
        benchmark::DoNotOptimize(code.getMask());
    }
}

void versions(benchmark::internal::Benchmark* b) {
    for (int v : kVersions) {
        b->Arg(v);
    }
    b->Unit(benchmark::kMicrosecond);
}

BENCHMARK(glyphorEncode)->Apply(versions);
BENCHMARK(qrencodeEncode)->Apply(versions);
BENCHMARK(qrcodegenEncode)->Apply(versions);
BENCHMARK(glyphorEncodeRender)->Apply(versions);
BENCHMARK(glyphorEncodeWrite)->Apply(versions);

// The ratio tables printed after the usual one; a run left out by a filter shows as 0.
void printRatios(const glyphor::bench::TimesReporter& times) {
    const auto realUs = [&](const std::string& name) {
        const auto run = times.find(name);
        return run ? run->real : 0.0;
    };
    const auto ratio = [](double peer, double ours) { return ours > 0 ? peer / ours : 0.0; };
    std::printf("\nversion  glyphor(us)  qrencode(us)  qrcodegen(us)  qrencode/glyphor  goal  "
                "qrcodegen/glyphor\n");
    for (int v : kVersions) {
        std::string arg = "/";
        arg += std::to_string(v); // not "/" + ...: gcc 12 -O3 warns wrongly of an overlap
        const double ours = realUs("glyphorEncode" + arg);
        const double qrencode = realUs("qrencodeEncode" + arg);
        const double qrcodegen = realUs("qrcodegenEncode" + arg);
        std::printf("%7d  %11.2f  %12.2f  %13.2f  %15.1fx  %3dx  %16.1fx\n", v, ours, qrencode,
                    qrcodegen, ratio(qrencode, ours), v == 1 ? 3 : 15, ratio(qrcodegen, ours));
    }
    // Encoding and drawing the bitmap against libqrencode's encoding alone.
    std::printf("\nversion  glyphor encode+render(us)  qrencode encode(us)  qrencode/glyphor  "
                "goal\n");
    const double rendered = realUs("glyphorEncodeRender/40");
    const double qrencode = realUs("qrencodeEncode/40");
    std::printf("%7d  %25.2f  %19.2f  %15.1fx  %3dx\n", 40, rendered, qrencode,
                ratio(qrencode, rendered), 20);
}

} // namespace

int main(int argc, char** argv) {
    return glyphor::bench::runBenchmarks(argc, argv, printRatios);
}
