#include "inputs/sources/remote_fetch.h"

#include <httplib.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <charconv>
#include <cstdlib>
#include <memory>

#include "inputs/input_limits.h"
#include "inputs/sources/http_url.h"

namespace quillmere {
namespace {

bool is_success(int status) { return status >= 200 && status <= 299; }

bool path_exists(const char* path) {
  struct stat st;
  return path != nullptr && stat(path, &st) == 0;
}

// The CA bundle to load in place of OpenSSL's defaults, or "" to keep them.
// OpenSSL looks where the distribution that built it keeps the trust store;
// the wheel bundles a Debian build, whose /usr/lib/ssl is missing on Fedora,
// RHEL, openSUSE or Alpine. Then the first bundle found in the usual places
// is used. SSL_CERT_FILE and SSL_CERT_DIR still win, as with the defaults.
std::string fallback_ca_file() {
  if (std::getenv("SSL_CERT_FILE") != nullptr || std::getenv("SSL_CERT_DIR") != nullptr) return "";
  if (path_exists(X509_get_default_cert_file()) || path_exists(X509_get_default_cert_dir())) {
    return "";
  }
  for (const char* candidate :
       {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
        "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", "/etc/ssl/ca-bundle.pem",
        "/etc/ssl/cert.pem"}) {
    if (path_exists(candidate)) return candidate;
  }
  return "";
}

std::unique_ptr<httplib::ClientImpl> make_client(const HttpUrl& url) {
  std::unique_ptr<httplib::ClientImpl> client;
  if (url.https) {
    client = std::make_unique<httplib::SSLClient>(url.host, url.port);
    const std::string ca_file = fallback_ca_file();
    if (!ca_file.empty()) client->set_ca_cert_path(ca_file);
  } else {
    client = std::make_unique<httplib::ClientImpl>(url.host, url.port);
  }
  client->set_connection_timeout(30, 0);
  client->set_read_timeout(300, 0);
  client->set_write_timeout(30, 0);
  client->set_follow_location(true);
  client->set_keep_alive(false);
  client->enable_server_certificate_verification(true);
  return client;
}

}  // namespace

bool http_get_stream(const std::string& url, const HttpBodySink& sink, std::string& err) {
  return http_get_stream(url, 0, sink, err);
}

bool http_get_stream(const std::string& url, uint64_t max_bytes, const HttpBodySink& sink,
                     std::string& err) {
  const uint64_t limit = max_bytes == 0 ? UINT64_MAX : max_bytes;
  HttpUrl parsed;
  if (!parse_http_url(url, parsed)) {
    err = "failed to parse URL: " + url;
    return false;
  }
  auto client = make_client(parsed);
  const httplib::Headers headers = {{"User-Agent", "Quillmere/0.3.2"}};

  // The status of the answer being received: the body of a redirect or of a
  // failure must never reach the sink.
  int status = 0;
  bool sink_failed = false;
  uint64_t received = 0;
  const std::string too_large =
      "download exceeds the download limit of " + describe_byte_size(max_bytes) +
      " (max_download_gb): " + url;
  auto on_response = [&](const httplib::Response& response) {
    status = response.status;
    if (is_success(status)) {
      // Only a body of announced length can be held to a limit before it
      // arrives, and only such a body tells a complete download from a cut one.
      if (!response.has_header("Content-Length")) {
        err = "HTTP response without Content-Length: " + url;
        sink_failed = true;
        return false;
      }
      const std::string announced = response.get_header_value("Content-Length");
      uint64_t length = 0;
      const auto [end, ec] =
          std::from_chars(announced.data(), announced.data() + announced.size(), length);
      if (ec == std::errc::result_out_of_range ||
          (ec == std::errc() && end == announced.data() + announced.size() && length > limit)) {
        err = too_large;
        sink_failed = true;
        return false;
      }
    }
    return is_success(status) || (status >= 300 && status <= 399);
  };
  auto on_body = [&](const char* data, size_t size) {
    if (!is_success(status)) return true;
    if (size > limit - received) {
      err = too_large;
      sink_failed = true;
      return false;
    }
    received += size;
    if (!sink(data, size)) {
      sink_failed = true;
      return false;
    }
    return true;
  };
  const httplib::Result result = client->Get(parsed.target, headers, on_response, on_body);

  if (sink_failed) return false;
  if (result) {
    status = result->status;
  } else if (status == 0 || is_success(status) || (status >= 300 && status <= 399)) {
    err = "HTTP request failed: " + url + " (error=" +
          std::to_string(static_cast<int>(result.error())) + ")";
    return false;
  }
  if (!is_success(status)) {
    err = "HTTP GET failed with status " + std::to_string(status) + ": " + url;
    return false;
  }
  return true;
}

bool http_get_bytes(const std::string& url, std::string& body, std::string& err) {
  return http_get_bytes(url, 0, body, err);
}

bool http_get_bytes(const std::string& url, uint64_t max_bytes, std::string& body,
                    std::string& err) {
  body.clear();
  return http_get_stream(
      url, max_bytes,
      [&](const char* data, size_t size) {
        body.append(data, size);
        return true;
      },
      err);
}

}  // namespace quillmere
