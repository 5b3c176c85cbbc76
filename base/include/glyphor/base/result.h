#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace glyphor {

// What kind of failure an Error is: what a caller decides on (carry on with an empty file, give
// up at once rather than retry, ask the user for a smaller file). The message says the rest.
enum class ErrorKind {
    Other,          // nothing a caller tells apart from any other failure
    NotFound,       // nothing at that path (a dangling link included), no such object
    NotRegularFile, // a FIFO, device, socket or folder, or a symbolic link where none may be
    TooLarge,       // more bytes than the caller's bound
    Permission,     // the system refused access
    Io,             // reading, writing, renaming, locking or syncing failed
    Invalid,        // an argument or a name the format cannot hold
    Unencodable,    // a text the target charset cannot hold
    OutOfMemory,    // the allocator or the system ran out
    Unavailable,    // a service that cannot be reached now, and may be later
};

// The kind's name as written above, for log lines and test messages.
constexpr const char* errorKindName(ErrorKind kind) {
    switch (kind) {
    case ErrorKind::Other:
        return "Other";
    case ErrorKind::NotFound:
        return "NotFound";
    case ErrorKind::NotRegularFile:
        return "NotRegularFile";
    case ErrorKind::TooLarge:
        return "TooLarge";
    case ErrorKind::Permission:
        return "Permission";
    case ErrorKind::Io:
        return "Io";
    case ErrorKind::Invalid:
        return "Invalid";
    case ErrorKind::Unencodable:
        return "Unencodable";
    case ErrorKind::OutOfMemory:
        return "OutOfMemory";
    case ErrorKind::Unavailable:
        return "Unavailable";
    }
    return "Other";
}

// The reason a call failed, in words fit for a log line or a message on standard error, and its
// kind. Error{message} and makeError(message) make one of kind Other.
struct Error {
    std::string message;
    ErrorKind kind = ErrorKind::Other;
};

// A value or the reason there is none; shaped like std::expected so call sites read the same
// once the standard library has it.
template <typename T> class [[nodiscard]] Result {
public:
    Result(T value)
        : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error)
        : state_(std::in_place_index<1>, std::move(error)) {}

    bool has_value() const { return state_.index() == 0; }
    explicit operator bool() const { return has_value(); }

    T& value() & {
        assert(has_value());
        return std::get<0>(state_);
    }
    const T& value() const& {
        assert(has_value());
        return std::get<0>(state_);
    }
    T&& value() && {
        assert(has_value());
        return std::get<0>(std::move(state_));
    }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    template <typename U> T value_or(U&& fallback) const& {
        return has_value() ? std::get<0>(state_) : static_cast<T>(std::forward<U>(fallback));
    }
    template <typename U> T value_or(U&& fallback) && {
        return has_value() ? std::get<0>(std::move(state_))
                           : static_cast<T>(std::forward<U>(fallback));
    }

    const Error& error() const {
        assert(!has_value());
        return std::get<1>(state_);
    }

private:
    std::variant<T, Error> state_;
};

// For calls that either succeed or say why not.
template <> class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error)
        : error_(std::move(error))
        , ok_(false) {}

    bool has_value() const { return ok_; }
    explicit operator bool() const { return ok_; }
    const Error& error() const {
        assert(!ok_);
        return error_;
    }

private:
    Error error_;
    bool ok_ = true;
};

inline Error makeError(std::string message) {
    return Error{std::move(message)};
}

inline Error makeError(ErrorKind kind, std::string message) {
    return Error{std::move(message), kind};
}

} // namespace glyphor
