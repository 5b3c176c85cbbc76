/*
 * Maps object keys and content digests to S3 key names, encodes and decodes the two-line index
 * records, and parses or builds the XML bodies used by S3 listing, lifecycle, batch delete and
 * multipart completion. Key names come from s3KeyPart: percent-encoding with '%' turned into '_',
 * then passed to fitEscapedName. isKeyPart checks that same byte set when an index entry is read
 * back. The XML parsers load the reply into a pugixml document in memory. They return nullopt when
 * it fails to parse, lacks its root, or any entry lacks a required field, so a caller gets a whole
 * page or nothing.
 */
#include "folder_store_p.h"
#include "glyphor/platform/crypto.h"
#include "glyphor/platform/text.h"
#include "s3_store_p.h"

#include <algorithm>
#include <ctime>
#include <pugixml.hpp>

namespace glyphor::zcsd {

using Clock = std::chrono::system_clock;

namespace detail {
namespace {

bool isKeyByte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// Accepts only what s3KeyPart can produce: at least one byte, all from isKeyByte (so no '%'), and
// no leading '.', since s3KeyPart rewrites that as "_2E".
bool isKeyPart(std::string_view part) {
    return !part.empty() && part.size() <= kMaxEscapedNameBytes + 65 && part.front() != '.' &&
           std::all_of(part.begin(), part.end(), isKeyByte);
}

// Reads COUNT bytes at AT as an unsigned number. It yields nullopt if they run past the end or do
// not parse, so with "T07:" the call at 11 gives 7.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
    if (at + count > text.size()) {
        return std::nullopt;
    }
    const std::optional<unsigned> value = platform::parseNumber<unsigned>(text.substr(at, count));
    return value ? std::optional<int>(static_cast<int>(*value)) : std::nullopt;
}

// The element at PATH below the document, the first part naming the root.
pugi::xml_node nodeAt(const pugi::xml_document& document, std::string_view path) {
    // Starting at the document node lets the first part match the root element; "Error/Code" finds
    // Code under the root Error. A missing child makes node null, which ends the loop and is
    // returned, and an empty path returns the document itself.
    pugi::xml_node node = document;
    while (!path.empty() && node) {
        const std::size_t slash = path.find('/');
        const std::string name(path.substr(0, slash));
        node = node.child(name.c_str());
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    }
    return node;
}

bool parse(pugi::xml_document& document, std::string_view xml) {
    // The parse result converts to true only on success, and the input is always read as UTF-8.
    return document.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
}

// Escapes only what element text needs; quotes pass through, since the output is only placed
// between tags.
std::string xmlEscape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

} // namespace

std::string s3KeyPart(std::string_view name) {
    // An empty name gives an empty part, which s3KeyFor treats as no key.
    if (name.empty()) {
        return {};
    }
    std::string out = platform::percentEncode(name, "-.");
    // An escape such as "%20" becomes "_20", keeping every byte inside isKeyByte's set.
    std::replace(out.begin(), out.end(), '%', '_');
    if (out.front() == '.') {
        out = "_2E" + out.substr(1);
    }
    // Shortened like a file name, so that any key fits S3's 1024 bytes.
    return fitEscapedName(std::move(out), name, '_');
}

// Drops one leading '/' from the object name. The result holds the bucket and object parts joined
// by a '/', which parseIndexEntry splits at its first '/' when reading a holder back.
std::string s3KeyFor(const ObjectKey& key) {
    const std::string bucket = s3KeyPart(key.bucket);
    const std::string object =
        s3KeyPart(std::string_view(key.object).substr(key.object.starts_with('/') ? 1 : 0));
    if (bucket.empty() || object.empty()) {
        return {};
    }
    return bucket + "/" + object;
}

std::string s3IndexKeyFor(const ContentDigest& digest) {
    return std::string(kS3IndexPrefix) + indexNameFor(digest);
}

std::string formatIndexEntry(const S3IndexEntry& entry) {
    // parseIndexEntry splits this at the first newline, so the etag itself must not contain one.
    return entry.etag + "\n" + entry.holder;
}

// The etag must be 32 lower-case hex digits, optionally followed by '-' and a number that fits in
// 32 bits, as in "<32 hex>-3". The holder must be two key parts around a '/'. A further newline in
// the holder fails isKeyPart.
std::optional<S3IndexEntry> parseIndexEntry(std::string_view text) {
    const std::size_t newline = text.find('\n');
    if (newline == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view etag = text.substr(0, newline);
    const std::string_view holder = text.substr(newline + 1);
    const std::size_t dash = etag.find('-');
    const std::string_view hex = etag.substr(0, dash);
    if (hex.size() != 32 || !std::all_of(hex.begin(), hex.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        })) {
        return std::nullopt;
    }
    if (dash != std::string_view::npos &&
        !platform::parseNumber<std::uint32_t>(etag.substr(dash + 1))) {
        return std::nullopt;
    }
    const std::size_t slash = holder.find('/');
    if (slash == std::string_view::npos || !isKeyPart(holder.substr(0, slash)) ||
        !isKeyPart(holder.substr(slash + 1))) {
        return std::nullopt;
    }
    return S3IndexEntry{std::string(etag), std::string(holder)};
}

std::string_view bareEtag(std::string_view etag) {
    // Strips one pair of surrounding quotes; a lone '"' is left as it is.
    if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') {
        etag = etag.substr(1, etag.size() - 2);
    }
    return etag;
}

std::optional<Clock::time_point> parseIsoTime(std::string_view text) {
    // YYYY-MM-DDTHH:MM:SS[.fff]Z
    if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
        text[13] != ':' || text[16] != ':' || text.back() != 'Z') {
        return std::nullopt;
    }
    const auto year = digits(text, 0, 4);
    const auto month = digits(text, 5, 2);
    const auto day = digits(text, 8, 2);
    const auto hour = digits(text, 11, 2);
    const auto minute = digits(text, 14, 2);
    const auto second = digits(text, 17, 2);
    // A second of 60 passes. The day is not checked against the month, so timegm normalises any
    // overflow into the next month.
    if (!year || !month || !day || !hour || !minute || !second || *month < 1 || *month > 12 ||
        *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60) {
        return std::nullopt;
    }
    long milliseconds = 0;
    // The fraction is whatever lies between the seconds and the final 'Z'.
    const std::string_view fraction = text.substr(19, text.size() - 20);
    if (!fraction.empty()) {
        // At most nine figures after the dot, so the value fits in 32 bits.
        if (fraction.front() != '.' || fraction.size() < 2 || fraction.size() > 10) {
            return std::nullopt;
        }
        const std::string_view figures = fraction.substr(1);
        const auto value = platform::parseNumber<std::uint32_t>(figures);
        if (!value) {
            return std::nullopt;
        }
        milliseconds = static_cast<long>(*value);
        // Scales to milliseconds: ".5" becomes 500, and ".123456" is divided down to 123.
        for (std::size_t n = figures.size(); n < 3; ++n) {
            milliseconds *= 10;
        }
        for (std::size_t n = figures.size(); n > 3; --n) {
            milliseconds /= 10;
        }
    }
    std::tm tm{};
    tm.tm_year = *year - 1900;
    tm.tm_mon = *month - 1;
    tm.tm_mday = *day;
    tm.tm_hour = *hour;
    tm.tm_min = *minute;
    tm.tm_sec = *second;
    // timegm reads the fields as UTC, matching the 'Z' suffix.
    const std::time_t seconds = ::timegm(&tm);
    return Clock::from_time_t(seconds) + std::chrono::milliseconds(milliseconds);
}

std::optional<std::string> xmlText(std::string_view xml, std::string_view path) {
    pugi::xml_document document;
    if (!parse(document, xml)) {
        return std::nullopt;
    }
    const pugi::xml_node node = nodeAt(document, path);
    if (!node) {
        return std::nullopt;
    }
    // An element without text gives an empty string, unlike a missing element, which gives
    // nullopt.
    return std::string(node.child_value());
}

std::string xmlRootName(std::string_view xml) {
    pugi::xml_document document;
    if (!parse(document, xml)) {
        return {};
    }
    // On an empty or unparsable document this is an empty name.
    return document.document_element().name();
}

std::optional<S3ListPage> parseListPage(std::string_view xml) {
    pugi::xml_document document;
    if (!parse(document, xml)) {
        return std::nullopt;
    }
    const pugi::xml_node root = document.child("ListBucketResult");
    if (!root) {
        return std::nullopt;
    }
    S3ListPage page;
    for (const pugi::xml_node entry : root.children("Contents")) {
        S3Listed listed;
        listed.key = entry.child_value("Key");
        const std::optional<Clock::time_point> modified =
            parseIsoTime(entry.child_value("LastModified"));
        const std::optional<std::uint64_t> size =
            platform::parseNumber<std::uint64_t>(entry.child_value("Size"));
        // One malformed entry rejects the whole page rather than dropping the entry.
        if (listed.key.empty() || !modified || !size) {
            return std::nullopt;
        }
        listed.modified = *modified;
        listed.sizeBytes = *size;
        page.objects.push_back(std::move(listed));
    }
    if (std::string_view(root.child_value("IsTruncated")) == "true") {
        const std::string next = root.child_value("NextContinuationToken");
        // A truncated page without a token could not be continued, so it counts as malformed;
        // otherwise nextToken stays unset and the listing ends.
        if (next.empty()) {
            return std::nullopt;
        }
        page.nextToken = next;
    }
    return page;
}

std::optional<S3UploadPage> parseUploadPage(std::string_view xml) {
    pugi::xml_document document;
    if (!parse(document, xml)) {
        return std::nullopt;
    }
    const pugi::xml_node root = document.child("ListMultipartUploadsResult");
    if (!root) {
        return std::nullopt;
    }
    S3UploadPage page;
    for (const pugi::xml_node entry : root.children("Upload")) {
        S3Upload upload;
        upload.key = entry.child_value("Key");
        upload.uploadId = entry.child_value("UploadId");
        const std::optional<Clock::time_point> initiated =
            parseIsoTime(entry.child_value("Initiated"));
        if (upload.key.empty() || upload.uploadId.empty() || !initiated) {
            return std::nullopt;
        }
        upload.initiated = *initiated;
        page.uploads.push_back(std::move(upload));
    }
    if (std::string_view(root.child_value("IsTruncated")) == "true") {
        page.next = std::make_pair(std::string(root.child_value("NextKeyMarker")),
                                   std::string(root.child_value("NextUploadIdMarker")));
        // The key marker must be present to continue; the upload-id marker may be empty.
        if (page.next->first.empty()) {
            return std::nullopt;
        }
    }
    return page;
}

std::string lifecycleXml(std::optional<std::chrono::seconds> maxAge) {
    // An empty Prefix filter makes the rule apply to every key.
    std::string rule = "<Rule><ID>zcsd</ID><Filter><Prefix></Prefix></Filter>"
                       "<Status>Enabled</Status>";
    if (maxAge) {
        constexpr long long kDaySeconds = 24 * 3600;
        // Rounds up to whole days with at least one: 90000 s gives (90000 + 86399) / 86400 = 2,
        // and 0 s gives 1.
        const long long days =
            std::max<long long>(1, (maxAge->count() + kDaySeconds - 1) / kDaySeconds);
        rule += "<Expiration><Days>" + std::to_string(days) + "</Days></Expiration>";
    }
    // Unfinished multipart uploads are aborted after one day whether or not an age is set.
    rule += "<AbortIncompleteMultipartUpload><DaysAfterInitiation>1</DaysAfterInitiation>"
            "</AbortIncompleteMultipartUpload></Rule>";
    return "<LifecycleConfiguration>" + rule + "</LifecycleConfiguration>";
}

std::string deleteObjectsXml(const std::vector<std::string>& keys) {
    // With Quiet, S3 reports only the keys it failed to delete.
    std::string out = "<Delete><Quiet>true</Quiet>";
    for (const std::string& key : keys) {
        out += "<Object><Key>" + xmlEscape(key) + "</Key></Object>";
    }
    return out + "</Delete>";
}

std::string completeUploadXml(const std::vector<std::string>& etags) {
    std::string out = "<CompleteMultipartUpload>";
    for (std::size_t i = 0; i < etags.size(); ++i) {
        // Parts are numbered from 1 in vector order. The etags are expected bare (see bareEtag)
        // and are quoted again here.
        out += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>\"" +
               xmlEscape(etags[i]) + "\"</ETag></Part>";
    }
    return out + "</CompleteMultipartUpload>";
}

} // namespace detail

} // namespace glyphor::zcsd
