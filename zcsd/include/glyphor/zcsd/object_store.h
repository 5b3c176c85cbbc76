#pragma once

#include "glyphor/base/result.h"
#include "glyphor/protocol/content_digest.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// Where zcsd keeps objects. The service checks signatures and expiry and speaks HTTP; everything
// it stores goes through this interface, so that a shared object store can stand behind several
// zcsd instances. Every operation may be called from many threads at once.
namespace glyphor::zcsd {

struct ObjectKey {
    std::string bucket; // any bytes, non-empty
    std::string object; // as signed: "/" followed by a non-empty name of any bytes
};

struct ObjectInfo {
    std::uint64_t sizeBytes = 0;
    std::chrono::system_clock::time_point modified; // when this version was written
};

// What identifies an object's content (see the protocol's fast put).
using ContentDigest = protocol::ContentDigest;

// A new version of one object, streamed in. Nothing is visible until commit(); a writer dropped
// without it leaves the object as it was.
class ObjectWriter {
public:
    virtual ~ObjectWriter() = default;
    [[nodiscard]] virtual Result<void> append(std::string_view bytes) = 0;
    // Makes the new version visible at once and in whole. The writer is spent afterwards.
    [[nodiscard]] virtual Result<void> commit() = 0;
};

// One version of an object, as it was when opened: later writes and deletions do not change what
// it reads.
class ObjectReader {
public:
    virtual ~ObjectReader() = default;
    virtual const ObjectInfo& info() const = 0;
    // Copies up to SIZE bytes from OFFSET into OUT; fewer only at the end of the object.
    [[nodiscard]] virtual Result<std::size_t> readAt(std::uint64_t offset, char* out,
                                                     std::size_t size) = 0;
    // A descriptor of a regular file holding exactly this version, which the service may send
    // from without copying (sendfile); -1, the default, for a store whose objects are not
    // local files. Owned by the reader.
    virtual int localFile() const { return -1; }
};

// A store that cannot be reached now (its service down, overloaded or too slow to answer): the
// request may succeed later, so the service answers 503 rather than 500. Any store may fail so.
inline Error storeUnavailable(std::string_view message) {
    return Error{"storage unavailable: " + std::string(message), ErrorKind::Unavailable};
}
inline bool isStoreUnavailable(const Error& error) {
    return error.kind == ErrorKind::Unavailable;
}

class ObjectStore {
public:
    virtual ~ObjectStore() = default;

    [[nodiscard]] virtual Result<std::unique_ptr<ObjectWriter>> put(const ObjectKey& key) = 0;
    // Stores, as KEY, content this store already holds under any key; false when it holds none
    // with that digest (nothing is written then).
    [[nodiscard]] virtual Result<bool> putExisting(const ObjectKey& key,
                                                   const ContentDigest& digest) = 0;
    // Null when there is no such object.
    [[nodiscard]] virtual Result<std::unique_ptr<ObjectReader>> get(const ObjectKey& key) = 0;
    [[nodiscard]] virtual Result<std::optional<ObjectInfo>> head(const ObjectKey& key) = 0;
    // False when there was no such object.
    [[nodiscard]] virtual Result<bool> remove(const ObjectKey& key) = 0;
    // Removes every object (and every trace of its content) written before CUTOFF; returns how
    // many objects went.
    [[nodiscard]] virtual Result<std::size_t>
    sweep(std::chrono::system_clock::time_point cutoff) = 0;
    // The bytes all objects hold together, for the quota: what the store found when it was
    // opened, kept up to date by what went through it since. Cheap; asked for every upload.
    [[nodiscard]] virtual Result<std::uint64_t> storedBytes() = 0;
};

} // namespace glyphor::zcsd
