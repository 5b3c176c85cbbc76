/*
 * Turns a failed share into one message for the user. DescribeShareFailure checks the stage first;
 * only an upload failure goes on to the storage status, and a refusal is split by the service's
 * error code and HTTP status in refused. ServiceErrorCode pulls that code out of a JSON answer
 * with a plain text scan rather than a parser.
 */
#include "glyphor/share/share_failure.h"

#include <cctype>

namespace glyphor::share {
namespace {

// The error codes of zcsd's JSON answers that a user can do something about.
constexpr std::string_view kCodeSignature = "-3";
constexpr std::string_view kCodeTooLarge = "-5";
constexpr std::string_view kCodeStorageFailed = "-9";
constexpr std::string_view kCodeBusy = "-10";

constexpr int kStatusForbidden = 403;
constexpr int kStatusTooLarge = 413;
constexpr int kStatusServerError = 500;
constexpr int kStatusUnavailable = 503;
constexpr int kStatusInsufficientStorage = 507; // the service's quota or disk is full

// "存储服务 HOST " for a configured service (the blank keeps the address apart from the next
// word), "本机存储服务" for the window's own.
std::string serviceName(const ShareFailure& failure) {
    return failure.host.empty() ? "本机存储服务" : "存储服务 " + failure.host + " ";
}

std::string refused(const ShareFailure& failure) {
    const StorageOutcome& o = failure.outcome;
    const std::string status = std::to_string(o.httpStatus);
    // The checks run in order, so a 403 that also carries another code reads as a signature
    // problem, and a 507 is reported before the storage-failed code.
    if (o.serviceCode == kCodeSignature || o.httpStatus == kStatusForbidden) {
        return failure.host.empty()
                   ? "本机存储服务不认这次的签名，请再试一次。"
                   : serviceName(failure) + "不认签名：请检查 debugset.ini 里的 zcsak 和 zcssk。";
    }
    if (o.serviceCode == kCodeTooLarge || o.httpStatus == kStatusTooLarge) {
        return "网页太大，存储服务不肯收下，请删减文字后再试。";
    }
    if (o.httpStatus == kStatusInsufficientStorage) {
        return "存储空间已用完，请过几分钟再试：旧网页过期后会腾出空间。";
    }
    if (o.serviceCode == kCodeStorageFailed) {
        return serviceName(failure) + "存不下网页（磁盘可能已满），请腾出空间后再试。";
    }
    if (o.serviceCode == kCodeBusy || o.httpStatus == kStatusUnavailable) {
        return serviceName(failure) + "正忙，请稍后再试。";
    }
    // Other 5xx statuses are shown with their number, any other positive status gets a message
    // with its number that points at the settings, and a zero status gets no number.
    if (o.httpStatus >= kStatusServerError && o.httpStatus < 600) {
        return serviceName(failure) + "出错了（HTTP " + status + "），请稍后再试。";
    }
    if (o.httpStatus > 0) {
        return serviceName(failure) + "没有收下网页（HTTP " + status + "），请检查设置后再试。";
    }
    return serviceName(failure) + "没有收下网页，请稍后再试。";
}

} // namespace

std::string ServiceErrorCode(std::string_view body) {
    // Takes the first "code" key found anywhere in the body; 6 is the length of that quoted key.
    const std::size_t key = body.find("\"code\"");
    if (key == std::string_view::npos) {
        return {};
    }
    std::size_t at = key + 6;
    const auto skipBlanks = [&] {
        while (at < body.size() && std::isspace(static_cast<unsigned char>(body[at])) != 0) {
            ++at;
        }
    };
    skipBlanks();
    if (at >= body.size() || body[at] != ':') {
        return {};
    }
    ++at;
    skipBlanks();
    // The value may be quoted or bare: {"code": -3} and {"code":"-3"} both give "-3".
    const bool quoted = at < body.size() && body[at] == '"';
    if (quoted) {
        ++at;
    }
    std::string code;
    // At most 16 characters of '-', letters and digits are taken; a quoted value must close right
    // after them, so a quoted "-3 x" gives an empty code.
    while (at < body.size() && code.size() < 16 &&
           (body[at] == '-' || std::isalnum(static_cast<unsigned char>(body[at])) != 0)) {
        code += body[at++];
    }
    if (quoted && (at >= body.size() || body[at] != '"')) {
        return {};
    }
    return code;
}

std::string DescribeShareFailure(const ShareFailure& failure) {
    const StorageOutcome& o = failure.outcome;
    // Stages other than Upload have fixed messages and never look at the outcome.
    switch (failure.stage) {
    case ShareFailure::Stage::NoStorage:
        return "没有可用的存储服务，长文本无法分享，请检查设置后再试。";
    case ShareFailure::Stage::Template:
        return "网页模板 htmlcode.xml 缺失或损坏，请重新安装 Glyphor。";
    case ShareFailure::Stage::Address:
        return "网页已上传，但没能拿到它的地址，请再试一次。";
    case ShareFailure::Stage::Upload:
        break;
    }
    switch (o.status) {
    case StorageStatus::NoProgram:
        return "找不到本机存储服务 zcsd，请重新安装 Glyphor。";
    case StorageStatus::ServiceKeys:
        return "存储密钥文件 Glyphor/zcsd/keys 别人能读或已损坏，请删除它后再试。";
    case StorageStatus::ServiceFolder:
        return "本机存储服务的文件夹 Glyphor/zcsd 不能用（别人能进入或写不了），请检查它的权限。";
    case StorageStatus::ServiceBroken:
        return "本机存储服务没能启动（原因见 Glyphor/zcsd/zcsd.log），请再试一次。";
    case StorageStatus::NoNetwork:
        return "找不到局域网地址：请连上网络后再试，或不加 --lan 启动 Glyphor。";
    case StorageStatus::Unreachable:
        return failure.host.empty()
                   ? "本机存储服务已停止，请再试一次。"
                   : serviceName(failure) + "没有运行或连不上，请启动它或检查网络后再试。";
    case StorageStatus::TimedOut:
        return serviceName(failure) + "没有及时回应，请稍后再试。";
    case StorageStatus::Refused:
        return refused(failure);
    case StorageStatus::Ok:
    // These statuses fall through to a generic message that shows the numeric result.
    case StorageStatus::NotQueued:
    case StorageStatus::Failed:
        break;
    }
    return "上传没能完成（错误 " + std::to_string(o.result) + "），请再试一次。";
}

} // namespace glyphor::share
