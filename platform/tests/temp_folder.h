#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace glyphor::platform::testing {

// A fresh folder of this user alone (mode 0700) under the temporary folder, named
// "glyphor-TAG-" and six random characters; removed with everything in it when dropped, even
// the parts a test made read-only.
class TempFolder {
public:
    explicit TempFolder(std::string_view tag = "test") {
        std::string pattern = (std::filesystem::temp_directory_path() / "glyphor-").string() +
                              std::string(tag) + "-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("cannot make a temporary folder " + pattern);
        }
        path_ = pattern;
    }
    ~TempFolder() {
        makeRemovable(path_);
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& name) const {
        return path_ / name;
    }

private:
    // A folder without write or search permission keeps what is in it.
    static void makeRemovable(const std::filesystem::path& folder) {
        namespace fs = std::filesystem;
        std::error_code ec;
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add, ec);
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code kind;
            if (it->is_directory(kind) && !it->is_symlink(kind)) {
                makeRemovable(it->path());
            }
        }
    }

    std::filesystem::path path_;
};

} // namespace glyphor::platform::testing
