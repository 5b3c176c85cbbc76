#pragma once

#include "glyphor/zcsd/object_store.h"

#include <filesystem>
#include <memory>

// The store that keeps objects as files in one folder: each bucket a folder, each object a file,
// named by an escaping that keeps every name inside its folder (no "..", no '/', no NUL) and
// fits any name into a file name. Objects are written to a temporary file, flushed and renamed
// into place. A small index under ".content" remembers which object holds which content, for
// putExisting; what it says is checked against the object itself before use.
namespace glyphor::zcsd {

class FolderStore final : public ObjectStore {
public:
    // ROOT (a folder, or a link to one) is created with mode 0700 when missing.
    [[nodiscard]] static Result<std::unique_ptr<FolderStore>>
    open(const std::filesystem::path& root);

    const std::filesystem::path& root() const { return root_; }
    // The file an object lives in (whether or not it exists); for tests and operators.
    std::filesystem::path fileFor(const ObjectKey& key) const;

    Result<std::unique_ptr<ObjectWriter>> put(const ObjectKey& key) override;
    Result<bool> putExisting(const ObjectKey& key, const ContentDigest& digest) override;
    Result<std::unique_ptr<ObjectReader>> get(const ObjectKey& key) override;
    Result<std::optional<ObjectInfo>> head(const ObjectKey& key) override;
    Result<bool> remove(const ObjectKey& key) override;
    Result<std::size_t> sweep(std::chrono::system_clock::time_point cutoff) override;

private:
    explicit FolderStore(std::filesystem::path root)
        : root_(std::move(root)) {}

    std::filesystem::path root_;
};

} // namespace glyphor::zcsd
