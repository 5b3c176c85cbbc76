#pragma once

#include <curl/curl.h>

namespace glyphor::cloud::detail {

// The libcurl functions the client calls. libcurl brings its TLS, Kerberos, LDAP and SSH stacks
// (some 26 libraries and 4 MB of resident memory) into every process linked to it, while most
// runs of the window never make a request; so it is loaded with the first request instead.
struct CurlLibrary {
    decltype(&::curl_global_init) global_init;
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_perform) easy_perform;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_easy_strerror) easy_strerror;
    decltype(&::curl_easy_nextheader) easy_nextheader; // since 7.83
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
    decltype(&::curl_getdate) getdate;
};

// Loads libcurl and runs its global initialisation, once per process; nullptr (and one log
// line) when the library or one of its functions cannot be found.
const CurlLibrary* LoadCurl();

// The loaded library; only for code that already holds a handle LoadCurl made possible.
const CurlLibrary& Curl();

} // namespace glyphor::cloud::detail
