#pragma once

// Plain signed S3 requests to the shared Ceph cluster (support/ceph_cluster.h), made with
// libcurl directly, for tests that look at a bucket from outside the code under test: what keys
// it holds, what an object holds, and cleaning a bucket away. Link CURL::libcurl.

#include "support/ceph_cluster.h"

#include <curl/curl.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace glyphor::testing {

struct S3Answer {
    long status = 0; // 0 when no answer came
    std::string body;
};

struct S3ListedKey {
    std::string key;
    std::uint64_t sizeBytes = 0;
};

// METHOD on PATH ("/bucket/key?query") under the endpoint, signed by libcurl.
inline S3Answer s3Request(const CephS3& s3, const std::string& method, const std::string& path,
                          const std::string& body = "",
                          const std::vector<std::string>& headers = {}) {
    S3Answer answer;
    std::unique_ptr<CURL, void (*)(CURL*)> handle(curl_easy_init(), curl_easy_cleanup);
    if (!handle) {
        return answer;
    }
    CURL* h = handle.get();
    const std::string url = s3.endpoint + path;
    const std::string provider = "aws:amz:" + s3.region + ":s3";
    curl_slist* list = curl_slist_append(nullptr, "x-amz-content-sha256: UNSIGNED-PAYLOAD");
    for (const std::string& header : headers) {
        list = curl_slist_append(list, header.c_str());
    }
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> headerList(list, curl_slist_free_all);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(h, CURLOPT_AWS_SIGV4, provider.c_str());
    curl_easy_setopt(h, CURLOPT_USERNAME, s3.accessKey.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, s3.secretKey.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList.get());
    if (method == "PUT" || method == "POST") {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    if (method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    }
    curl_easy_setopt(
        h, CURLOPT_WRITEFUNCTION, +[](char* data, std::size_t size, std::size_t count, void* out) {
            static_cast<std::string*>(out)->append(data, size * count);
            return size * count;
        });
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer.body);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    if (curl_easy_perform(h) == CURLE_OK) {
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
    }
    return answer;
}

namespace detail {

// The text of every <TAG> element of XML, in order (no nesting of the same tag).
inline std::vector<std::string> xmlElements(const std::string& xml, const std::string& tag) {
    std::vector<std::string> out;
    const std::string open = "<" + tag + ">";
    const std::string close = "</" + tag + ">";
    for (std::size_t at = xml.find(open); at != std::string::npos; at = xml.find(open, at)) {
        at += open.size();
        const std::size_t end = xml.find(close, at);
        if (end == std::string::npos) {
            break;
        }
        out.push_back(xml.substr(at, end - at));
        at = end;
    }
    return out;
}

} // namespace detail

// Every key of BUCKET (all pages), or nullopt when a listing fails.
inline std::optional<std::vector<S3ListedKey>> s3ListKeys(const CephS3& s3,
                                                          const std::string& bucket) {
    std::vector<S3ListedKey> keys;
    std::string marker;
    for (;;) {
        // A plain (version 1) listing; libcurl signs the query as written, escaped the AWS way.
        std::string query;
        if (!marker.empty()) {
            char* escaped =
                curl_easy_escape(nullptr, marker.c_str(), static_cast<int>(marker.size()));
            query = std::string("?marker=") + escaped;
            curl_free(escaped);
        }
        const S3Answer answer = s3Request(s3, "GET", "/" + bucket + query);
        if (answer.status != 200) {
            return std::nullopt;
        }
        for (const std::string& entry : detail::xmlElements(answer.body, "Contents")) {
            const std::vector<std::string> key = detail::xmlElements(entry, "Key");
            const std::vector<std::string> size = detail::xmlElements(entry, "Size");
            if (key.size() != 1 || size.size() != 1) {
                return std::nullopt;
            }
            keys.push_back({key[0], std::stoull(size[0])});
        }
        if (detail::xmlElements(answer.body, "IsTruncated") != std::vector<std::string>{"true"} ||
            keys.empty()) {
            return keys;
        }
        marker = keys.back().key;
    }
}

// Empties BUCKET (objects and unfinished uploads) and removes it; quietly does what it can.
inline void s3RemoveBucket(const CephS3& s3, const std::string& bucket) {
    if (const auto keys = s3ListKeys(s3, bucket)) {
        for (const S3ListedKey& key : *keys) {
            s3Request(s3, "DELETE", "/" + bucket + "/" + key.key);
        }
    }
    const S3Answer uploads = s3Request(s3, "GET", "/" + bucket + "?uploads=");
    for (const std::string& upload : detail::xmlElements(uploads.body, "Upload")) {
        const auto key = detail::xmlElements(upload, "Key");
        const auto id = detail::xmlElements(upload, "UploadId");
        if (key.size() == 1 && id.size() == 1) {
            char* escaped =
                curl_easy_escape(nullptr, id[0].c_str(), static_cast<int>(id[0].size()));
            s3Request(s3, "DELETE", "/" + bucket + "/" + key[0] + "?uploadId=" + escaped);
            curl_free(escaped);
        }
    }
    s3Request(s3, "DELETE", "/" + bucket);
}

} // namespace glyphor::testing
