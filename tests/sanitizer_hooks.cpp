// Linked into every test binary. Sanitizer builds stop at the first report (see
// -fno-sanitize-recover and the *SAN_OPTIONS in the test scripts); these hooks make sure the
// report names the test that was running, so a failure in a long binary is easy to find.
#include <cstdio>
#include <gtest/gtest.h>

namespace {

void printCurrentTest() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    if (info != nullptr) {
        std::fprintf(stderr, "sanitizer report while running %s.%s\n", info->test_suite_name(),
                     info->name());
    }
}

} // namespace

extern "C" {
// Weak hooks the sanitizer runtimes call when they report; unused in plain builds.
void __asan_on_error() {
    printCurrentTest();
}
void __tsan_on_report() {
    printCurrentTest();
}
}
