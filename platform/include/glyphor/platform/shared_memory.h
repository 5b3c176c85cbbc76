#pragma once

#include "glyphor/base/result.h"

#include <cstddef>
#include <string_view>
#include <type_traits>

// Named POSIX shared-memory objects that hold exactly one record. Names are given without the
// leading slash ("zkbugreport_42"); the object then shows up as /dev/shm/zkbugreport_42.
namespace glyphor::platform {

// Longest name accepted, without the leading slash and the terminating NUL.
inline constexpr std::size_t kMaxSharedMemoryName = 250;

// The untyped owner behind CSharingMemory. create() and close() make only async-signal-safe
// calls (shm_open, ftruncate, mmap, munmap, shm_unlink, close) and touch no heap, so a signal
// handler may use an instance on its own stack.
class SharedMemoryBlock {
public:
    SharedMemoryBlock() = default;
    virtual ~SharedMemoryBlock();
    SharedMemoryBlock(const SharedMemoryBlock&) = delete;
    SharedMemoryBlock& operator=(const SharedMemoryBlock&) = delete;

    // Makes a new object of sizeBytes zero bytes, readable and writable by this user only (mode
    // 0600), and maps it read-write. The object must not exist yet, so nobody else can have
    // prepared it; a leftover of this user's own (from a process that died before it could
    // remove it) is removed once and the creation tried again. The name is removed again by
    // close() or the destructor. False on any failure, with nothing left behind.
    bool create(const char* name, std::size_t sizeBytes) noexcept;

    // Maps an existing object read-only. Fails with a message naming the object when it is
    // missing, when its size is not sizeBytes, or when it cannot be opened or mapped.
    Result<void> openReadOnly(std::string_view name, std::size_t sizeBytes);

    // Unmaps, closes and, for an object made by create(), removes its name. Safe to repeat.
    void close() noexcept;

    [[nodiscard]] bool isMapped() const { return mapped_; }
    [[nodiscard]] void* data() const { return view_; }
    [[nodiscard]] std::size_t size() const { return size_; }

private:
    int fd_ = -1;
    void* view_ = nullptr;
    bool mapped_ = false;
    bool owner_ = false;
    std::size_t size_ = 0;
    // "/" + name + NUL, kept for shm_unlink without touching the heap.
    char path_[kMaxSharedMemoryName + 2] = {};
};

// One named block holding exactly one Record. Record must be trivially copyable: it is handed
// between processes byte for byte.
template <typename Record> class CSharingMemory : public SharedMemoryBlock {
    static_assert(std::is_trivially_copyable_v<Record>);

public:
    // A null name fails at once.
    bool create(const char* name) noexcept {
        return name != nullptr && SharedMemoryBlock::create(name, sizeof(Record));
    }
    Result<void> openReadOnly(std::string_view name) {
        return SharedMemoryBlock::openReadOnly(name, sizeof(Record));
    }
    // Null while nothing is mapped.
    [[nodiscard]] Record* record() const { return static_cast<Record*>(data()); }
};

} // namespace glyphor::platform
