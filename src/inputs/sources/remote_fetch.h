// One HTTP(S) GET of a remote input or data list.
//
// Every request uses its own client: connection timeout 30 s, read timeout
// 300 s between received data, write timeout 30 s, redirects followed,
// keep-alive off, header "User-Agent: Quillmere/0.3.2". HTTPS verifies the
// server certificate and host name against the system trust store (OpenSSL's
// defaults, so SSL_CERT_FILE and SSL_CERT_DIR are honoured; when neither is
// set and the default paths are missing, the first CA bundle found in the
// usual places of other distributions).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace quillmere {

// Receives the body of a successful (2xx) answer piece by piece; returning
// false aborts the transfer (the sink is expected to have set the error text).
using HttpBodySink = std::function<bool(const char* data, size_t size)>;

// Fetches `url` and hands the body of the final (2xx, after redirects) answer
// to `sink` as it arrives. Messages: "failed to parse URL: " + url;
// "HTTP request failed: " + url + " (error=" + code + ")" for no answer or a
// transfer cut short; "HTTP GET failed with status " + status + ": " + url.
// When the sink aborts, its own message is kept. Parts of the body may have
// reached the sink before any failure.
bool http_get_stream(const std::string& url, const HttpBodySink& sink, std::string& err);

// Same, for a body of at most `max_bytes` (0 = no limit). A successful answer
// must say how long its body is: one without Content-Length (a chunked or
// endless body) fails with "HTTP response without Content-Length: " + url
// before any byte reaches the sink, and one announcing, or sending, more
// than `max_bytes` with "download exceeds the download limit of <size>
// (max_download_gb): " + url.
bool http_get_stream(const std::string& url, uint64_t max_bytes, const HttpBodySink& sink,
                     std::string& err);

// The whole body of `url` into `body` (cleared first); the messages of
// `http_get_stream`. For small downloads such as data lists.
bool http_get_bytes(const std::string& url, std::string& body, std::string& err);
// Same, within `max_bytes` as for http_get_stream.
bool http_get_bytes(const std::string& url, uint64_t max_bytes, std::string& body,
                    std::string& err);

}  // namespace quillmere
