#pragma once

#include "glyphor/zcsd/object_store.h"

#include <array>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>

// The store that keeps objects as files in one folder: each bucket a folder, each object a file,
// named by an escaping that keeps every name inside its folder (no "..", no '/', no NUL) and
// fits any name into a file name. Objects are written to a temporary file, flushed and renamed
// into place. A small index under ".content" remembers which object holds which content, for
// putExisting; what it says is checked against the object itself before use.
namespace glyphor::zcsd {

class FolderStore final : public ObjectStore {
public:
    // What opening the store cleared away: what writers that died left behind.
    struct Tidied {
        std::size_t temporaryFiles = 0; // uploads cut short; no live writer holds them
        std::size_t indexEntries = 0;   // index entries naming an object that is gone
    };

    // ROOT (a folder, or a link to one) is created with mode 0700 when missing, and so is any
    // folder on the way to it. Opening clears what dead writers left (see Tidied) and counts
    // the bytes stored. The store must outlive its writers and readers.
    [[nodiscard]] static Result<std::unique_ptr<FolderStore>>
    open(const std::filesystem::path& root);

    const std::filesystem::path& root() const { return root_; }
    const Tidied& tidied() const { return tidied_; }
    // The file an object lives in (whether or not it exists); for tests and operators.
    std::filesystem::path fileFor(const ObjectKey& key) const;

    Result<std::unique_ptr<ObjectWriter>> put(const ObjectKey& key) override;
    Result<bool> putExisting(const ObjectKey& key, const ContentDigest& digest) override;
    Result<std::unique_ptr<ObjectReader>> get(const ObjectKey& key) override;
    Result<std::optional<ObjectInfo>> head(const ObjectKey& key) override;
    Result<bool> remove(const ObjectKey& key) override;
    Result<std::size_t> sweep(std::chrono::system_clock::time_point cutoff) override;
    Result<std::uint64_t> storedBytes() override;

    // For the writers: replacing or removing one object's file happens under its lock, so the
    // count of stored bytes sees each old size exactly once.
    std::mutex& lockFor(const std::filesystem::path& file);
    void countStored(std::int64_t change) { stored_ += change; }

private:
    explicit FolderStore(std::filesystem::path root)
        : root_(std::move(root)) {}
    // Removes index entries whose object is gone or no longer of the size they name.
    std::size_t pruneIndex();

    std::filesystem::path root_;
    Tidied tidied_;
    std::atomic<std::int64_t> stored_{0};
    std::array<std::mutex, 64> locks_;
};

} // namespace glyphor::zcsd
