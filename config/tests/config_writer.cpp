// Writes settings through the store, as a second input-method process would:
//     glyphor_config_test_writer INSTALL_FOLDER DATA_FOLDER PREFIX COUNT
// writes COUNT keys, "/Common/PREFIX<i>" for even i and "/PREFIX/Key<i>" for odd i, each with
// the value "PREFIX-<i>". Exit status 0 when every write succeeded.
#include "glyphor/config/clock.h"
#include "glyphor/config/configure.h"
#include "glyphor/platform/text.h"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    using namespace glyphor;
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s INSTALL_FOLDER DATA_FOLDER PREFIX COUNT\n", argv[0]);
        return 2;
    }
    const std::filesystem::path install = argv[1];
    const std::filesystem::path data = argv[2];
    const std::string prefix = argv[3];
    const int count = std::atoi(argv[4]);
    config::CClockInst clock(data / "Time.ini");
    config::CConfigure store(config::ConfigMode::Direct,
                             config::ConfigFolders{[&] { return install; }, [&] { return data; }},
                             &clock);
    int failures = 0;
    for (int i = 0; i < count; ++i) {
        const std::string key = i % 2 == 0 ? "/Common/" + prefix + std::to_string(i)
                                           : "/" + prefix + "/Key" + std::to_string(i);
        const std::string value = prefix + "-" + std::to_string(i);
        if (!store.SetString(platform::utf8ToUtf16(key).c_str(),
                             platform::utf8ToUtf16(value).c_str())) {
            std::fprintf(stderr, "writing %s failed\n", key.c_str());
            ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}
