/*
 * Carries out the storage client's requests over libcurl, which is loaded on the first request.
 * Each public operation runs its worker inside guarded, which turns any exception into kZcsFailed.
 * The worker signs the address and builds a configured easy handle through openRequest, sets up
 * the body source and sinks, and performs the transfer. perform_request maps libcurl codes and
 * HTTP statuses to kZcs results for uploads, HEAD and DELETE, while downloads go through
 * performDownload. Proxy settings are process-wide: set_proxy_settings stores them under a mutex,
 * and applyProxy copies them into each new handle.
 */
#include "glyphor/cloud/zcs_sdk.h"

#include "curl_library.h"
#include "glyphor/platform/crypto.h"
#include "glyphor/platform/file_io.h"
#include "glyphor/platform/text.h"
#include "glyphor/protocol/content_digest.h"
#include "zcs_sdk_p.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace glyphor::cloud {
namespace {

// A handle exists only after LoadCurl has succeeded, and unique_ptr never calls the deleter on
// null, so Curl() here always finds the table.
struct CurlDeleter {
    void operator()(CURL* handle) const { detail::Curl().easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

// A list is owned here only after slist_append has succeeded, which requires the loaded table.
struct SlistDeleter {
    void operator()(curl_slist* list) const { detail::Curl().slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// The texts the service's callers have always seen, spelling included.
constexpr const char* kUrlError = "generage url error, please check parameters";
constexpr const char* kUrlErrorFromMem = "generate url error, please check parameters";
constexpr const char* kInitErrorUpload = "curl init failed";
constexpr const char* kInitError = "init curl failed";
constexpr const char* kCreateFileError = "create file failed";
constexpr const char* kPerformError = "curl perform error ,error msg:";
constexpr const char* kDownloadPerformError = "curl perform error, error msg:";
constexpr const char* kOutOfMemory = "out of memory";

// A failed download keeps at most this much of the service's error text.
constexpr std::size_t kMaxErrorBodyBytes = 1u << 20;
// The fast put's slice digest covers the first kFastPutMinBytes of the file.
constexpr long long kFastPutSliceEnd = static_cast<long long>(kFastPutMinBytes) - 1;

// Written by set_proxy_settings and read by applyProxy for every new handle. applyProxy copies the
// settings out under the lock, so no libcurl call runs while the lock is held.
std::mutex proxyMutex;
proxy_settings proxySettings; // guarded by proxyMutex

const std::string* findOption(const zcs_options* options, const std::string& key) {
    if (options == nullptr) {
        return nullptr;
    }
    auto it = options->find(key);
    return it == options->end() ? nullptr : &it->second;
}

// An option that is present but unparsable or negative counts as absent, so the caller's default
// applies. For example, connection_timeout "-5" gives the 3-second default.
std::optional<long> decimalOption(const zcs_options* options, const std::string& key) {
    const std::string* text = findOption(options, key);
    if (text == nullptr) {
        return std::nullopt;
    }
    const std::optional<long> value = platform::parseNumber<long>(*text);
    if (!value || *value < 0) {
        return std::nullopt;
    }
    return value;
}

// A byte range "FIRST-LAST" or "FIRST-" for a download; anything else asks for the whole.
std::optional<std::string> rangeOption(const zcs_options* options) {
    // "100-199" and "100-" are kept. "-100" fails on its empty first part, "100" has no dash, and
    // "1-2-3" fails because "2-3" is not all digits.
    const std::string* text = findOption(options, "range");
    if (text == nullptr) {
        return std::nullopt;
    }
    const size_t dash = text->find('-');
    const auto digits = [](std::string_view part) {
        return std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    const std::string_view first = std::string_view(*text).substr(0, dash);
    if (dash == std::string::npos || first.empty() || !digits(first) ||
        !digits(std::string_view(*text).substr(dash + 1))) {
        return std::nullopt;
    }
    return *text;
}

// Locale-independent, so header-name comparison and scheme matching behave the same under any
// locale.
char asciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// 206 counts as success because a ranged download is answered with Partial Content.
bool isSuccessStatus(long status) {
    return status == 200 || status == 206;
}

// libcurl calls these from C: nothing may be thrown through them.
size_t appendToString(char* data, size_t size, size_t count, void* sink) {
    // Returning fewer bytes than offered makes libcurl abort the transfer with a write error. This
    // is how an allocation failure while growing the body ends the request.
    try {
        static_cast<std::string*>(sink)->append(data, size * count);
        return size * count;
    } catch (...) {
        return 0;
    }
}

// Returning 0 at once tells libcurl the body is finished. It is paired with an upload size of 0
// for the fast put's data-less offer.
size_t readNothing(char*, size_t, size_t, void*) {
    return 0;
}

struct MemorySource {
    std::string_view data;
    size_t position = 0;
};

size_t readFromMemory(char* buffer, size_t size, size_t count, void* source) {
    auto* memory = static_cast<MemorySource*>(source);
    // position never passes data.size(), so the subtraction cannot wrap. Once everything is
    // copied, n is 0, which libcurl takes as the end of the upload.
    const size_t n = std::min(memory->data.size() - memory->position, size * count);
    std::copy_n(memory->data.data() + memory->position, n, buffer);
    memory->position += n;
    return n;
}

size_t readFromFile(char* buffer, size_t size, size_t count, void* source) {
    const int fd = *static_cast<int*>(source);
    for (;;) {
        // A short read is returned as it is; libcurl calls again until 0 marks end of file. EINTR
        // retries the read, and any other error aborts the transfer.
        const ssize_t n = ::read(fd, buffer, size * count);
        if (n >= 0) {
            return static_cast<size_t>(n);
        }
        if (errno != EINTR) {
            return CURL_READFUNC_ABORT;
        }
    }
}

void applyProxy(CURL* handle) {
    proxy_settings settings;
    {
        std::lock_guard lock(proxyMutex);
        // Copying under the lock lets the settings change concurrently without affecting a handle
        // that is being configured.
        settings = proxySettings;
    }
    switch (settings.mode) {
    case kProxyConfigured: {
        // libcurl copies string options when they are set, so these temporaries may be destroyed
        // once the calls return.
        const std::string server = platform::utf16ToLocal(settings.server);
        detail::Curl().easy_setopt(handle, CURLOPT_PROXY, server.c_str());
        detail::Curl().easy_setopt(handle, CURLOPT_PROXYPORT, static_cast<long>(settings.port));
        // The configured proxy carries every request, whatever no_proxy says.
        detail::Curl().easy_setopt(handle, CURLOPT_NOPROXY, "");
        if (settings.authenticate != 0) {
            const std::string user = platform::utf16ToLocal(settings.user);
            const std::string password = platform::utf16ToLocal(settings.password);
            detail::Curl().easy_setopt(handle, CURLOPT_PROXYUSERNAME, user.c_str());
            detail::Curl().easy_setopt(handle, CURLOPT_PROXYPASSWORD, password.c_str());
        }
        break;
    }
    case kProxyDesktop: {
        // The lower-case variable wins. An empty one falls through to the upper-case one.
        const char* value = std::getenv("http_proxy");
        if (value == nullptr || *value == '\0') {
            value = std::getenv("HTTP_PROXY");
        }
        const std::string text = detail::desktop_proxy_text(value != nullptr ? value : "");
        const std::string proxy = detail::proxy_from_list(text);
        detail::Curl().easy_setopt(handle, CURLOPT_PROXY, proxy.c_str());
        break;
    }
    default:
        // No proxy means none: libcurl would otherwise take one from the environment.
        detail::Curl().easy_setopt(handle, CURLOPT_PROXY, "");
        break;
    }
}

CurlHandle make_handle(const zcs_options* options) {
    // libcurl is loaded on the first request. If that fails, the empty handle is reported by
    // openRequest as an initialisation error.
    const detail::CurlLibrary* curl = detail::LoadCurl();
    if (curl == nullptr) {
        return {};
    }
    CurlHandle handle(curl->easy_init());
    if (!handle) {
        return handle;
    }
    // The total time limit applies only when the option is given. The connect limit, by contrast,
    // always applies, at 3 seconds unless set.
    if (auto timeout = decimalOption(options, "timeout")) {
        detail::Curl().easy_setopt(handle.get(), CURLOPT_TIMEOUT, *timeout);
    }
    const long connectTimeout = decimalOption(options, "connection_timeout").value_or(3);
    detail::Curl().easy_setopt(handle.get(), CURLOPT_CONNECTTIMEOUT, connectTimeout);
    // Keeps libcurl from using signals for its time-outs, which matters when requests run on
    // several threads.
    detail::Curl().easy_setopt(handle.get(), CURLOPT_NOSIGNAL, 1L);
    applyProxy(handle.get());
    return handle;
}

// What one transfer collects. The header lines stay with libcurl until the transfer is over.
struct Sinks {
    std::string body;

    // libcurl keeps the address of body, so the Sinks object must stay in place until the transfer
    // returns.
    void attach(CURL* handle) {
        detail::Curl().easy_setopt(handle, CURLOPT_WRITEFUNCTION, appendToString);
        detail::Curl().easy_setopt(handle, CURLOPT_WRITEDATA, &body);
    }
    void clear() { body.clear(); }
};

// The signed address of one request and a handle aimed at it.
struct Request {
    std::string url;
    CurlHandle handle;

    // A Request can carry a url while its handle is empty. Only the handle decides whether it is
    // usable.
    explicit operator bool() const { return handle != nullptr; }
    CURL* get() const { return handle.get(); }
};

// What a request reports when its address or its handle cannot be made: the texts the service's
// callers have always seen for each request.
struct SetupErrors {
    const char* url = kUrlError;
    const char* init = kInitError;
};

// Every request starts here; on failure the reason is in the response and the request is empty.
Request openRequest(const zcs_sdk& client, std::string_view bucket, std::string_view object,
                    const char* method, const zcs_options* options, zcs_response& response,
                    SetupErrors errors = {}) {
    Request request;
    // An empty url is how generate_url reports every failure: bad numbers, overlong parts or a
    // failed signature.
    request.url = generate_url(client, bucket, object, method, options);
    if (request.url.empty()) {
        response.message = errors.url;
        return request;
    }
    // The handle is made only after signing succeeded, so a bad address never loads libcurl.
    request.handle = make_handle(options);
    if (!request) {
        response.message = errors.init;
        return request;
    }
    detail::Curl().easy_setopt(request.get(), CURLOPT_URL, request.url.c_str());
    return request;
}

// The header lines of the answer libcurl received last, as it keeps them: only the final
// answer's (CURLH_HEADER leaves out a 100 Continue's and a proxy's CONNECT answer), values
// without the blanks around them; a name that comes twice keeps its last value.
void collectHeaders(CURL* handle, zcs_headers& headers) {
    // Cleared first, so a handle reused for a second transfer reports only that transfer's lines.
    headers.clear();
    curl_header* header = nullptr;
    // An amount of -1 asks for the most recent request. Passing the previous header back walks the
    // list, and nullptr ends it.
    while ((header = detail::Curl().easy_nextheader(handle, CURLH_HEADER, -1, header)) != nullptr) {
        // libcurl 7.88 hands over an empty value as the line's CR.
        headers.insert_or_assign(header->name,
                                 std::string(platform::trimBlanks(header->value, " \t\r\n")));
    }
}

// Runs the transfer on a response reset to nothing and hands it the answer's header lines.
CURLcode runTransfer(CURL* handle, zcs_response& response) {
    // Status -1 remains when the transfer fails before any answer is read.
    response.status = -1;
    response.headers.clear();
    response.message.clear();
    const CURLcode code = detail::Curl().easy_perform(handle);
    // Header lines are collected even after a failed transfer, so a partial answer still shows
    // what arrived.
    collectHeaders(handle, response.headers);
    return code;
}

long responseStatus(CURL* handle) {
    long status = -1;
    detail::Curl().easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

int perform_request(CURL* handle, Sinks& sinks, zcs_response& response) {
    const CURLcode code = runTransfer(handle, response);
    // The body becomes the message before the status is examined. Only a transfer failure other
    // than a time-out replaces it below with libcurl's error text.
    response.message = std::move(sinks.body);
    const long status = responseStatus(handle);
    // Both codes mean an HTTP answer arrived, so its status is reported, and the body explains a
    // failing status.
    if (code == CURLE_OK || code == CURLE_HTTP_RETURNED_ERROR) {
        response.status = static_cast<int>(status);
        if (isSuccessStatus(status)) {
            return kZcsOk;
        }
        // A service error document with code "-2" and "match object failed" becomes kZcsNoMatch,
        // which putFile takes as the cue to fall back to a full upload.
        return detail::is_no_match_error(response.message) ? kZcsNoMatch : kZcsBadStatus;
    }
    // On a time-out, status stays at -1 and the message keeps whatever body arrived.
    if (code == CURLE_OPERATION_TIMEDOUT) {
        return kZcsTimeout;
    }
    response.message = std::string(kPerformError) + detail::Curl().easy_strerror(code);
    return kZcsFailed;
}

// Downloads ask for the range the options name and show no progress.
void prepareDownload(CURL* handle, const zcs_options* options) {
    // An unusable range is ignored and the whole object is fetched.
    if (const auto range = rangeOption(options)) {
        detail::Curl().easy_setopt(handle, CURLOPT_RANGE, range->c_str());
    }
    detail::Curl().easy_setopt(handle, CURLOPT_NOPROGRESS, 1L);
}

// Unlike the other requests, a download fails on any transfer error, a time-out included; false
// then, with the reason in the message. Otherwise the answer's status is in the response.
bool performDownload(CURL* handle, zcs_response& response) {
    const CURLcode code = runTransfer(handle, response);
    if (code != CURLE_OK) {
        response.message = std::string(kDownloadPerformError) + detail::Curl().easy_strerror(code);
        return false;
    }
    // The status is read only after a complete transfer. An error status is a success here and is
    // judged by the caller.
    response.status = static_cast<int>(responseStatus(handle));
    return true;
}

// slist_append returns the head of the list, which is the same pointer on every call after the
// first. release before reset keeps unique_ptr from freeing the very list it is handed. On
// failure, the list built so far stays owned by list and is freed with it.
bool makeHeaderList(const zcs_headers* headers, HeaderList& list) {
    if (headers == nullptr) {
        return true;
    }
    for (const auto& [name, value] : *headers) {
        // A line break would start a header, or a request, of the caller's making.
        if (name.find_first_of("\r\n:") != std::string::npos ||
            value.find_first_of("\r\n") != std::string::npos) {
            return false;
        }
        curl_slist* extended =
            detail::Curl().slist_append(list.get(), (name + ": " + value).c_str());
        if (extended == nullptr) {
            return false;
        }
        list.release();
        list.reset(extended);
    }
    return true;
}

// The query the fast put adds: digests of the whole file and of its first slice, its size and
// checksum. Streams the file, then rewinds it; nullopt on a read error.
std::optional<std::string> fastPutQuery(int fd, std::uint64_t size) {
    // One pass feeds every byte to the whole-file hasher, and only the first kFastPutMinBytes
    // bytes to the slice MD5.
    protocol::ContentHasher whole;
    platform::crypto::Md5Stream slice;
    std::uint64_t done = 0;
    std::array<char, 65536> chunk;
    for (;;) {
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        const auto got = static_cast<size_t>(n);
        whole.update(std::string_view(chunk.data(), got));
        // Only the part of a chunk that is still inside the slice is fed to it, so the slice
        // digest covers exactly bytes 0 through kFastPutSliceEnd, matching the start and end
        // parameters.
        if (done < kFastPutMinBytes) {
            slice.update(std::string_view(chunk.data(), static_cast<size_t>(std::min<std::uint64_t>(
                                                            got, kFastPutMinBytes - done))));
        }
        done += got;
    }
    // A byte count that differs from the fstat size means the file changed meanwhile. The rewind
    // lets a fallback upload read the file from its start.
    if (done != size || ::lseek(fd, 0, SEEK_SET) != 0) {
        return std::nullopt;
    }
    const std::optional<protocol::ContentDigest> digest = whole.finish();
    const std::optional<platform::crypto::Md5Digest> sliceDigest = slice.finish();
    if (!digest || !sliceDigest) {
        return std::nullopt;
    }
    return "&" + std::string(protocol::kFastPutVersionParameter) + "=1&" +
           std::string(protocol::kContentMd5Parameter) + "=" + digest->md5Hex + "&" +
           std::string(protocol::kContentLengthParameter) + "=" + std::to_string(size) +
           "&start=0&end=" + std::to_string(kFastPutSliceEnd) +
           "&slice-md5=" + platform::hexLower(sliceDigest->data(), sliceDigest->size()) + "&" +
           std::string(protocol::kContentChecksumParameter) + "=" +
           std::to_string(digest->checksum);
}

int putFile(const zcs_sdk& client, std::string_view bucket, std::string_view object,
            const std::filesystem::path& file, zcs_response& response, const zcs_options* options) {
    // When the file cannot be opened, the result is kZcsFailed and the response is left as the
    // caller passed it.
    Result<platform::UniqueFd> opened = platform::openRegularFile(file, O_RDONLY);
    if (file.empty() || !opened) {
        return kZcsFailed;
    }
    const Request request = openRequest(client, bucket, object, "PUT", options, response,
                                        {kUrlError, kInitErrorUpload});
    if (!request) {
        return kZcsFailed;
    }
    // If fstat fails, the size is taken as 0, which also rules out the fast put.
    struct stat st {};
    const std::uint64_t size =
        ::fstat(opened->get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    Sinks sinks;
    sinks.attach(request.get());
    detail::Curl().easy_setopt(request.get(), CURLOPT_UPLOAD, 1L);

    // The fast put is tried when the option is present with any value and the file is at least
    // kFastPutMinBytes long.
    if (findOption(options, "fast_put") != nullptr && size >= kFastPutMinBytes) {
        const auto query = fastPutQuery(opened->get(), size);
        if (!query) {
            return kZcsFailed;
        }
        const std::string fastUrl = request.url + *query;
        // The offer carries no data: the service either holds the content or says so.
        detail::Curl().easy_setopt(request.get(), CURLOPT_READFUNCTION, readNothing);
        detail::Curl().easy_setopt(request.get(), CURLOPT_INFILESIZE_LARGE, curl_off_t{0});
        detail::Curl().easy_setopt(request.get(), CURLOPT_URL, fastUrl.c_str());
        // Any result other than no-match is final: success, another error status, a time-out or a
        // transfer failure.
        const int result = perform_request(request.get(), sinks, response);
        if (result != kZcsNoMatch) {
            return result;
        }
        // Clearing the sink keeps the offer's error document out of the full upload's body. The
        // URL returns to the plain signed one, without the fast-put query.
        sinks.clear();
        detail::Curl().easy_setopt(request.get(), CURLOPT_URL, request.url.c_str());
    }

    // libcurl keeps the address of fd, which stays valid because perform_request returns before
    // this frame ends. The descriptor is closed when opened goes out of scope.
    int fd = opened->get();
    detail::Curl().easy_setopt(request.get(), CURLOPT_READFUNCTION, readFromFile);
    detail::Curl().easy_setopt(request.get(), CURLOPT_READDATA, &fd);
    detail::Curl().easy_setopt(request.get(), CURLOPT_INFILESIZE_LARGE,
                               static_cast<curl_off_t>(size));
    return perform_request(request.get(), sinks, response);
}

int putMemory(const zcs_sdk& client, std::string_view bucket, std::string_view object,
              const zcs_headers* requestHeaders, std::string_view content, zcs_response& response,
              const zcs_options* options) {
    const Request request = openRequest(client, bucket, object, "PUT", options, response,
                                        {kUrlErrorFromMem, kInitErrorUpload});
    if (!request) {
        return kZcsFailed;
    }
    HeaderList headerList;
    if (!makeHeaderList(requestHeaders, headerList)) {
        response.message = "invalid request header";
        return kZcsFailed;
    }
    // source lives on this frame until perform_request returns, and its position starts at 0, so
    // content is sent from its first byte.
    MemorySource source{content, 0};
    detail::Curl().easy_setopt(request.get(), CURLOPT_READFUNCTION, readFromMemory);
    detail::Curl().easy_setopt(request.get(), CURLOPT_READDATA, &source);
    detail::Curl().easy_setopt(request.get(), CURLOPT_INFILESIZE_LARGE,
                               static_cast<curl_off_t>(content.size()));
    detail::Curl().easy_setopt(request.get(), CURLOPT_UPLOAD, 1L);
    // The header option is set only when at least one header was given; with none given, the list
    // stays empty.
    if (headerList) {
        detail::Curl().easy_setopt(request.get(), CURLOPT_HTTPHEADER, headerList.get());
    }
    Sinks sinks;
    sinks.attach(request.get());
    return perform_request(request.get(), sinks, response);
}

// Where a download to a file puts what arrives: the object into the new file, anything else
// (an error document) into memory, decided by the status of the answer.
struct FileSink {
    // The handle lets the write callback ask for the answer's status on each chunk.
    CURL* handle = nullptr;
    platform::AtomicFileWriter* writer = nullptr;
    std::string errorBody;
};

size_t writeToFileSink(char* data, size_t size, size_t count, void* target) {
    auto* sink = static_cast<FileSink*>(target);
    const size_t n = size * count;
    long status = 0;
    // Header lines precede the body, so the final status is known by the time the first body chunk
    // arrives.
    detail::Curl().easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &status);
    if (isSuccessStatus(status)) {
        // A failed append returns 0, which makes libcurl abort with a write error, so
        // performDownload reports failure.
        return sink->writer->append(std::string_view(data, n)) ? n : 0;
    }
    try {
        // Only the first kMaxErrorBodyBytes are kept, yet n is always returned, so the transfer
        // runs to its end. For example, with 10 bytes of room and a 100-byte chunk, 10 are kept
        // and 100 reported.
        const size_t room =
            kMaxErrorBodyBytes - std::min(kMaxErrorBodyBytes, sink->errorBody.size());
        sink->errorBody.append(data, std::min(n, room));
        return n;
    } catch (...) {
        return 0;
    }
}

// The new version of file, written beside it and renamed over it once complete. Something
// that is not a regular file is never replaced; a symbolic link's target is.
std::optional<platform::AtomicFileWriter> createDownloadFile(const std::filesystem::path& file) {
    if (file.empty()) {
        return std::nullopt;
    }
    std::error_code ec;
    std::filesystem::path target = file;
    // status follows symbolic links, so a link to a regular file passes this check, and canonical
    // then resolves it to the file that will be replaced.
    const auto status = std::filesystem::status(file, ec);
    if (std::filesystem::exists(status)) {
        if (!std::filesystem::is_regular_file(status)) {
            return std::nullopt;
        }
        target = std::filesystem::canonical(file, ec);
        if (ec) {
            return std::nullopt;
        }
    }
    auto writer = platform::AtomicFileWriter::create(target);
    if (!writer) {
        return std::nullopt;
    }
    return std::move(*writer);
}

int getFile(const zcs_sdk& client, std::string_view bucket, std::string_view object,
            const std::filesystem::path& file, zcs_response& response, const zcs_options* options) {
    const Request request = openRequest(client, bucket, object, "GET", options, response);
    if (!request) {
        return kZcsFailed;
    }
    // The file is created only after the request is opened, so a bad address or a missing libcurl
    // leaves nothing behind.
    auto writer = createDownloadFile(file);
    if (!writer) {
        response.message = kCreateFileError;
        return kZcsFailed;
    }
    FileSink sink{request.get(), &*writer, {}};
    prepareDownload(request.get(), options);
    detail::Curl().easy_setopt(request.get(), CURLOPT_WRITEFUNCTION, writeToFileSink);
    detail::Curl().easy_setopt(request.get(), CURLOPT_WRITEDATA, &sink);
    // On every early return the writer is never committed, so the existing file is not replaced.
    if (!performDownload(request.get(), response)) {
        return kZcsFailed;
    }
    // An error status wrote nothing to the file; the captured error document becomes the message.
    if (!isSuccessStatus(response.status)) {
        response.message = std::move(sink.errorBody);
        return kZcsFailed;
    }
    // Flush durability is asked for before the new file is renamed over the old one. A failed
    // commit reports the writer's own error text.
    if (auto committed = writer->commit(platform::Durability::Flush); !committed) {
        response.message = committed.error().message;
        return kZcsFailed;
    }
    return kZcsOk;
}

int getMemory(const zcs_sdk& client, std::string_view bucket, std::string_view object,
              zcs_response& response, const zcs_options* options) {
    const Request request = openRequest(client, bucket, object, "GET", options, response);
    if (!request) {
        return kZcsFailed;
    }
    Sinks sinks;
    sinks.attach(request.get());
    prepareDownload(request.get(), options);
    if (!performDownload(request.get(), response)) {
        return kZcsFailed;
    }
    // The body becomes the message whatever the status, so a failed request still shows the
    // service's error document.
    response.message = std::move(sinks.body);
    return isSuccessStatus(response.status) ? kZcsOk : kZcsFailed;
}

int requestWithoutBody(const zcs_sdk& client, std::string_view bucket, std::string_view object,
                       const char* method, zcs_response& response, const zcs_options* options) {
    const Request request = openRequest(client, bucket, object, method, options, response);
    if (!request) {
        return kZcsFailed;
    }
    // NOBODY makes libcurl send a real HEAD and not wait for a body. Other methods such as DELETE
    // are sent by name.
    if (std::string_view(method) == "HEAD") {
        detail::Curl().easy_setopt(request.get(), CURLOPT_NOBODY, 1L);
    } else {
        detail::Curl().easy_setopt(request.get(), CURLOPT_CUSTOMREQUEST, method);
    }
    Sinks sinks;
    sinks.attach(request.get());
    return perform_request(request.get(), sinks, response);
}

// No exception leaves the library: running out of memory is a local failure like any other.
template <typename Operation> int guarded(zcs_response& response, Operation operation) {
    // Setting the message can itself throw, hence the inner try. The result is then kZcsFailed
    // with whatever message was already there.
    try {
        return operation();
    } catch (...) {
        try {
            response.message = kOutOfMemory;
        } catch (...) {
        }
        return kZcsFailed;
    }
}

} // namespace

// Case-insensitive ordering makes "Content-Type" and "content-type" the same key, so
// collectHeaders keeps only the last of them.
bool HeaderNameLess::operator()(std::string_view a, std::string_view b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return asciiLower(x) < asciiLower(y);
    });
}

void set_proxy_settings(const proxy_settings& settings) {
    std::lock_guard lock(proxyMutex);
    proxySettings = settings;
}

zcs_sdk::zcs_sdk(std::string access_key, std::string secret_key, std::string host)
    : access_key_(std::move(access_key))
    , secret_key_(std::move(secret_key))
    , host_(std::move(host)) {}

// The lambda captures by reference and runs at once inside guarded, so the caller's response gets
// either the worker's message or the out-of-memory text.
int put_object_from_file(const zcs_sdk& client, std::string_view bucket, std::string_view object,
                         const std::filesystem::path& file, zcs_response& response,
                         const zcs_options* options) {
    return guarded(response,
                   [&] { return putFile(client, bucket, object, file, response, options); });
}

int put_object_from_mem(const zcs_sdk& client, std::string_view bucket, std::string_view object,
                        const zcs_headers* request_headers, std::string_view content,
                        zcs_response& response, const zcs_options* options) {
    return guarded(response, [&] {
        return putMemory(client, bucket, object, request_headers, content, response, options);
    });
}

int get_object_to_file(const zcs_sdk& client, std::string_view bucket, std::string_view object,
                       const std::filesystem::path& file, zcs_response& response,
                       const zcs_options* options) {
    return guarded(response,
                   [&] { return getFile(client, bucket, object, file, response, options); });
}

int get_object_to_mem(const zcs_sdk& client, std::string_view bucket, std::string_view object,
                      zcs_response& response, const zcs_options* options) {
    return guarded(response, [&] { return getMemory(client, bucket, object, response, options); });
}

int head_object(const zcs_sdk& client, std::string_view bucket, std::string_view object,
                zcs_response& response, const zcs_options* options) {
    return guarded(response, [&] {
        return requestWithoutBody(client, bucket, object, "HEAD", response, options);
    });
}

int delete_object(const zcs_sdk& client, std::string_view bucket, std::string_view object,
                  zcs_response& response, const zcs_options* options) {
    return guarded(response, [&] {
        return requestWithoutBody(client, bucket, object, "DELETE", response, options);
    });
}

namespace detail {

std::string desktop_proxy_text(std::string_view httpProxy) {
    std::string_view value = platform::trimBlanks(httpProxy);
    // An http:// proxy is the plain host:port the list form holds; another scheme (socks5://)
    // is kept, since libcurl reads it from the proxy text.
    constexpr std::string_view kHttpScheme = "http://";
    const auto sameLetters = [](char a, char b) { return asciiLower(a) == asciiLower(b); };
    if (value.size() >= kHttpScheme.size() &&
        std::equal(kHttpScheme.begin(), kHttpScheme.end(), value.begin(), sameLetters)) {
        value.remove_prefix(kHttpScheme.size());
    }
    // The authority starts after any remaining scheme, so the first "/" after it cuts off the
    // path. The scheme's own slashes are not mistaken for one.
    const size_t scheme = value.find("://");
    const size_t authorityStart = scheme == std::string_view::npos ? 0 : scheme + 3;
    const size_t path = value.find('/', authorityStart);
    if (path != std::string_view::npos) {
        value = value.substr(0, path);
    }
    // An empty authority, with or without a scheme, yields "", which proxy_from_list turns into no
    // proxy.
    if (value.size() <= authorityStart) {
        return {};
    }
    return "http=" + std::string(value);
}

// The value after the first "http=" runs up to the next ";" or to the end. For example,
// "http=a:1;https=b:2" gives "a:1", and a list without "http=" gives "".
std::string proxy_from_list(std::string_view list) {
    const size_t start = list.find("http=");
    if (start == std::string_view::npos) {
        return {};
    }
    const std::string_view rest = list.substr(start + 5);
    return std::string(rest.substr(0, rest.find(';')));
}

} // namespace detail
} // namespace glyphor::cloud
