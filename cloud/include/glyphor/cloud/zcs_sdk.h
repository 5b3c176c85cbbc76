#pragma once

#include "glyphor/cloud/signing.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

// The storage client: six blocking requests to the object-storage service, one libcurl transfer
// each, on whatever thread calls them. Calls on different threads run in parallel; each has its
// own handle, response and buffers.
namespace glyphor::cloud {

// Results of the operations. Call sites compare with these names.
inline constexpr int kZcsOk = 0;               // the service answered 200 or 206
inline constexpr int kZcsFailed = 1;           // local failure, transfer error; downloads: any
inline constexpr int kZcsMissingArgument = -1; // no object name, data, path or storage client
inline constexpr int kZcsBadStatus = -2;       // uploads, metadata, delete: another status
inline constexpr int kZcsTimeout = -3;         // uploads, metadata, delete: the transfer timed out
inline constexpr int kZcsNoMatch = -4;         // another status with the "match object failed" body

// A file upload with the "fast_put" option first offers the file's digests when it holds at
// least this many bytes; the service then stores content it already holds without the data.
inline constexpr std::uint64_t kFastPutMinBytes = 262144;

// Header names compare without regard to case, as HTTP defines them.
struct HeaderNameLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
};
using zcs_headers = std::map<std::string, std::string, HeaderNameLess>;

struct zcs_response {
    zcs_headers headers; // header lines of the final answer
    std::string message; // the answer's body, or the reason the request failed
    int status = -1;     // HTTP status; -1 until a transfer has completed
};

inline constexpr int kProxyNone = 0;
inline constexpr int kProxyConfigured = 1;
inline constexpr int kProxyDesktop = 3; // http_proxy / HTTP_PROXY of the session

// How every request reaches the service. Texts are converted to the locale's charset when used.
struct proxy_settings {
    int mode = kProxyNone; // other values mean no proxy too
    std::u16string server;
    std::uint16_t port = 0;
    int authenticate = 0; // non-zero: send user and password to the configured proxy
    std::u16string user;
    std::u16string password; // decrypted; never logged
};

// Stored for all later requests of the process (the window thread sets it once at start).
void set_proxy_settings(const proxy_settings& settings);

// The credentials and default host of the service. The secret key only keys signatures: it is
// never sent, logged or shown.
class zcs_sdk {
public:
    zcs_sdk(std::string access_key, std::string secret_key, std::string host);
    zcs_sdk(const zcs_sdk&) = delete;
    zcs_sdk& operator=(const zcs_sdk&) = delete;

    const std::string& access_key() const { return access_key_; }
    const std::string& secret_key() const { return secret_key_; }
    const std::string& host() const { return host_; }

private:
    std::string access_key_;
    std::string secret_key_;
    std::string host_;
};

// Each operation fills response and returns one of the results above; options may be null.
// "timeout" (seconds) bounds the whole transfer, "connection_timeout" (seconds, default 3) the
// connection; downloads take "range" ("FIRST-LAST" or "FIRST-", in bytes), answered with 206.

// Uploads a regular file (a FIFO, device or folder is refused). With "fast_put" and at least
// kFastPutMinBytes, offers its digests first and sends the data only when the service does not
// hold the content.
int put_object_from_file(const zcs_sdk& client, std::string_view bucket, std::string_view object,
                         const std::filesystem::path& file, zcs_response& response,
                         const zcs_options* options);

// Uploads content; request_headers (null for none) are sent as extra header lines.
int put_object_from_mem(const zcs_sdk& client, std::string_view bucket, std::string_view object,
                        const zcs_headers* request_headers, std::string_view content,
                        zcs_response& response, const zcs_options* options);

// Downloads into file, which is replaced only when the whole object arrived: on any failure an
// existing file is left as it was and no new one is made. The service's error text goes to the
// response's message.
int get_object_to_file(const zcs_sdk& client, std::string_view bucket, std::string_view object,
                       const std::filesystem::path& file, zcs_response& response,
                       const zcs_options* options);

// Downloads into the response's message.
int get_object_to_mem(const zcs_sdk& client, std::string_view bucket, std::string_view object,
                      zcs_response& response, const zcs_options* options);

// Metadata only: the answer's header lines (among them "Date") land in the response.
int head_object(const zcs_sdk& client, std::string_view bucket, std::string_view object,
                zcs_response& response, const zcs_options* options);

int delete_object(const zcs_sdk& client, std::string_view bucket, std::string_view object,
                  zcs_response& response, const zcs_options* options);

} // namespace glyphor::cloud
