#pragma once

#include <string>
#include <string_view>

// How sharing tells failures apart, and what the user is told about each: one short line of
// Chinese that says what failed and what to do.
namespace glyphor::share {

// What became of a storage request.
enum class StorageStatus {
    Ok,
    NotQueued,     // the request could not even be started
    Unreachable,   // no answer: nothing listens at the address, or the network is down
    TimedOut,      // the service took too long
    Refused,       // the service answered with an error (httpStatus, serviceCode)
    Failed,        // anything else (a local failure, an answer without detail)
    NoProgram,     // the window's own service: zcsd is not installed with the program
    ServiceKeys,   // the window's own service: its key file is refused or cannot be made
    ServiceFolder, // the window's own service: its folder or log cannot be made or is not private
    ServiceBroken, // the window's own service: zcsd did not start (its log says why)
    NoNetwork,     // sharing on the local network was asked for, and there is none
};

struct StorageOutcome {
    StorageStatus status = StorageStatus::Ok;
    int result = 0;          // the storage client's own result number, for the log
    int httpStatus = 0;      // Refused: the status of the service's answer (0 unknown)
    std::string serviceCode; // Refused: the "code" of the service's JSON error, when it sent one
    std::string detail;      // English, for the log: what the client or the service said
};

// Why a share failed.
struct ShareFailure {
    enum class Stage {
        NoStorage, // there is no storage service to upload to
        Template,  // the page could not be built from the template
        Upload,    // the upload was not queued, or its answer was a failure
        Address,   // the page was uploaded, but no address for it was made
    };
    Stage stage = Stage::Upload;
    StorageOutcome outcome; // Upload and Address
    std::string detail;     // one line for the log and standard error, in English
    std::string host;       // where the service is; empty for the window's own
};

// The "code" of the service's JSON error ({"Error":{"code":"-3","Message":"..."}}), quoted or
// not; empty when the body has none.
[[nodiscard]] std::string ServiceErrorCode(std::string_view body);

// The line the window shows under the failure picture (UTF-8): what failed, in the words of
// someone who does not know the program's parts, and what to do; at most two short lines.
[[nodiscard]] std::string DescribeShareFailure(const ShareFailure& failure);

} // namespace glyphor::share
