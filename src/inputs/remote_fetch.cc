/*
 * Performs one HTTP GET and streams the body to a callback, keeping redirect and error bodies away
 * from it. make_client picks a TLS or plain client from the parsed URL; http_get_stream records
 * the status in the response handler and uses it in the body handler to decide what the sink sees.
 * http_get_bytes is the same request with a sink that gathers the body in memory.
 */
#include "inputs/remote_fetch.h"

#include <httplib.h>

#include <memory>

#include "inputs/http_url.h"

namespace quillmere {
namespace {

bool is_success(int status) { return status >= 200 && status <= 299; }

std::unique_ptr<httplib::ClientImpl> make_client(const HttpUrl& url) {
  std::unique_ptr<httplib::ClientImpl> client;
  if (url.https) {
    client = std::make_unique<httplib::SSLClient>(url.host, url.port);
  } else {
    client = std::make_unique<httplib::ClientImpl>(url.host, url.port);
  }
  client->set_connection_timeout(30, 0);
  // Arguments are seconds and microseconds; this bounds a wait for data, not the whole transfer.
  client->set_read_timeout(300, 0);
  client->set_write_timeout(30, 0);
  client->set_follow_location(true);
  client->set_keep_alive(false);
  client->enable_server_certificate_verification(true);
  return client;
}

}  // namespace

bool http_get_stream(const std::string& url, const HttpBodySink& sink, std::string& err) {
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
  auto on_response = [&](const httplib::Response& response) {
    status = response.status;
    // False cancels the request, so a 404 ends here before its body is read.
    return is_success(status) || (status >= 300 && status <= 399);
  };
  auto on_body = [&](const char* data, size_t size) {
    // Skipped bytes still return true, because false would cancel the request.
    if (!is_success(status)) return true;
    if (!sink(data, size)) {
      sink_failed = true;
      return false;
    }
    return true;
  };
  const httplib::Result result = client->Get(parsed.target, headers, on_response, on_body);

  // err is left untouched here, so a sink that wants a message reported must set it itself.
  if (sink_failed) return false;
  // A refused 404 also arrives without a result, but its recorded status skips the transport error
  // and yields the status message below. Status 0 means no status was recorded.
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
  // A transfer that breaks off later leaves the bytes received so far in body.
  body.clear();
  return http_get_stream(
      url,
      [&](const char* data, size_t size) {
        body.append(data, size);
        return true;
      },
      err);
}

}  // namespace quillmere
