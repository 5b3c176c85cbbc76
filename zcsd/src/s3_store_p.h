#pragma once

#include "glyphor/zcsd/object_store.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The S3 store's pure parts: its key layout, the XML it sends and reads, and the dates.
namespace glyphor::zcsd::detail {

// Where the fast-put index lives in the S3 bucket; no escaped name starts with '.'.
inline constexpr std::string_view kS3IndexPrefix = ".content/";

// One part of an S3 key for NAME (any bytes, non-empty): bytes other than letters, digits, '-'
// and '.' become "_XX" (upper-case hex; '_' itself is "_5F"), and so does a leading '.', so a
// key holds only bytes that need no escaping in a URL or a signature, and no part is "." or
// "..". A result longer than 200 bytes keeps its first part (never half an escape) and ends in
// "~" and the SHA-256 of NAME in hex; '~' appears in no other result. Different names give
// different results.
std::string s3KeyPart(std::string_view name);

// "BUCKET/NAME" of KEY, both parts by s3KeyPart (the object's leading '/' left out).
std::string s3KeyFor(const ObjectKey& key);

// ".content/MD5-SIZE-CHECKSUM".
std::string s3IndexKeyFor(const ContentDigest& digest);

// An index entry: the ETag (without quotes) and key of an object that held the content.
struct S3IndexEntry {
    std::string etag;
    std::string holder;
};
std::string formatIndexEntry(const S3IndexEntry& entry);
// nullopt unless TEXT is "ETAG\nKEY" with an ETag of hex digits (optionally "-N") and a key of
// s3KeyFor's shape.
std::optional<S3IndexEntry> parseIndexEntry(std::string_view text);

// An ETag as S3 sends it ("\"abc\"", or without quotes as some copies answer) without quotes.
std::string_view bareEtag(std::string_view etag);

// "2026-12-13T10:00:00.123Z" (S3's listings); nullopt when it does not parse.
std::optional<std::chrono::system_clock::time_point> parseIsoTime(std::string_view text);

// The text of the element PATH ("CopyObjectResult/ETag") of an XML document; nullopt when the
// document does not parse or lacks it. Namespaces are ignored.
std::optional<std::string> xmlText(std::string_view xml, std::string_view path);
// The name of the document element ("Error" for S3's error answers); empty when it does not
// parse.
std::string xmlRootName(std::string_view xml);

struct S3Listed {
    std::string key;
    std::uint64_t sizeBytes = 0;
    std::chrono::system_clock::time_point modified;
};
struct S3ListPage {
    std::vector<S3Listed> objects;
    std::optional<std::string> nextToken; // set when the listing goes on
};
// A ListObjectsV2 answer; nullopt when it is not one (or an entry lacks a key or a valid time).
std::optional<S3ListPage> parseListPage(std::string_view xml);

struct S3Upload {
    std::string key;
    std::string uploadId;
    std::chrono::system_clock::time_point initiated;
};
struct S3UploadPage {
    std::vector<S3Upload> uploads;
    std::optional<std::pair<std::string, std::string>> next; // key marker, upload id marker
};
// A ListMultipartUploads answer; nullopt when it is not one.
std::optional<S3UploadPage> parseUploadPage(std::string_view xml);

// The bucket's lifecycle rule: objects expire ceil(MAX_AGE / one day) days (at least one) after
// they were written, when MAX_AGE is set; unfinished multipart uploads are aborted after a day.
std::string lifecycleXml(std::optional<std::chrono::seconds> maxAge);

// A DeleteObjects request in quiet mode for KEYS (at most 1000).
std::string deleteObjectsXml(const std::vector<std::string>& keys);

// A CompleteMultipartUpload request; part N is ETAGS[N - 1] (without quotes).
std::string completeUploadXml(const std::vector<std::string>& etags);

} // namespace glyphor::zcsd::detail
