// Remote inputs against real HTTP and HTTPS servers started by the tests on
// 127.0.0.1; the HTTPS certificates come from a throw-away CA made here.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "inputs/records/text_records.h"
#include "inputs/sources/http_url.h"
#include "inputs/sources/input_source.h"
#include "inputs/sources/remote_cache.h"
#include "inputs/sources/remote_fetch.h"
#include "inputs_test_support.h"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using testing_support::Collected;
using testing_support::read_bytes;
using testing_support::ScratchDir;
using testing_support::write_bytes;

TEST(RemoteUrl, ParsesSchemeAuthorityAndTarget) {
  struct Case {
    std::string url;
    bool ok;
    bool https;
    std::string host;
    int32_t port;
    std::string target;
  };
  // The scheme is matched without regard to case, while host and target keep theirs. A missing
  // port becomes 443 or 80 by scheme. A target that begins with "?" or "#" gets no slash in front,
  // and the fragment stays part of it. Brackets around an IPv6 address are removed, and after the
  // closing one only a port or the target may follow. 99999999999 does not fit the int32_t port
  // and fails.
  const std::vector<Case> cases = {
      {"HTTPS://EXAMPLE.ORG/Data/A.JSONL", true, true, "EXAMPLE.ORG", 443, "/Data/A.JSONL"},
      {"http://h", true, false, "h", 80, "/"},
      {"http://h:8080/x?y=1#z", true, false, "h", 8080, "/x?y=1#z"},
      {"https://h?download=1", true, true, "h", 443, "?download=1"},
      {"http://h#frag", true, false, "h", 80, "#frag"},
      {"http://[::1]:9000/a", true, false, "::1", 9000, "/a"},
      {"https://[fe80::1]/a", true, true, "fe80::1", 443, "/a"},
      {"http://fe80::1/a", true, false, "fe80::1", 80, "/a"},   // several colons: all host
      {"http://h: +81/", true, false, "h", 81, "/"},            // strtol-style number
      {"http://h:82abc/", true, false, "h", 82, "/"},
      {"http://h:-1/", true, false, "h", -1, "/"},
      {"http://h:abc/", false, false, "", 0, ""},
      {"http://h:/", false, false, "", 0, ""},
      {"http://h:99999999999/", false, false, "", 0, ""},
      {"http://[::1]x/", false, false, "", 0, ""},
      {"http://[::1/", false, false, "", 0, ""},
      {"http://[]:80/", false, false, "", 0, ""},
      {"http:///path", false, false, "", 0, ""},
      {"http://:80/", false, false, "", 0, ""},
      {"ftp://h/a", false, false, "", 0, ""},
      {"http:/h", false, false, "", 0, ""},
  };
  for (const auto& c : cases) {
    HttpUrl url;
    EXPECT_EQ(parse_http_url(c.url, url), c.ok) << c.url;
    // The remaining fields of a failing case are fillers, and the test makes no demand on what a
    // failed parse leaves in url.
    if (!c.ok) continue;
    EXPECT_EQ(url.https, c.https) << c.url;
    EXPECT_EQ(url.host, c.host) << c.url;
    EXPECT_EQ(url.port, c.port) << c.url;
    EXPECT_EQ(url.target, c.target) << c.url;
  }
}

// The hash is part of each cache file's name. If its values changed, earlier downloads would no
// longer be found and would be fetched again.
TEST(RemoteCacheName, HashIsFnv1a64) {
  EXPECT_EQ(stable_string_hash(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(stable_string_hash("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(stable_string_hash("foobar"), 0x85944171f73967e8ULL);
}

TEST(RemoteCacheName, ExtensionFollowsTheLastPathSegment) {
  // Only the last path segment counts, without query and fragment, so the dot in "a.b/" and the
  // one in "x=a.jsonl" are both ignored and ".bin" is used. Some extensions are lowered (".JSONL",
  // ".JSON.XZ"), while ".TXT" keeps its case. Of ".ndjson.gz" only ".gz" remains, whereas
  // ".json.xz" is kept as a pair.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"HTTPS://EXAMPLE.ORG/DATA/A.JSONL", ".jsonl"},
      {"https://h/data.parquet?download=1", ".parquet"},
      {"https://h/x.jsonl#part", ".jsonl"},
      {"https://h/dir/", ".bin"},
      {"https://h", ".bin"},
      {"https://h/README", ".bin"},
      {"https://h/data.ndjson.gz", ".gz"},
      {"https://h/data.JSON.XZ", ".json.xz"},
      {"https://h/notes.TXT", ".TXT"},
      {"https://h/archive.tar.bz2", ".bz2"},
      {"https://h/a.b/c?x=a.jsonl", ".bin"},
  };
  for (const auto& [url, ext] : cases) {
    const std::string name = remote_cache_file_name(url);
    EXPECT_TRUE(name.starts_with("remote_")) << url;
    EXPECT_TRUE(name.ends_with(ext)) << url << " -> " << name;
    // A 64-bit value has at most 16 hex digits. to_chars writes neither a terminator nor leading
    // zeros, so the string is built from the range up to res.ptr, and a small hash gives a shorter
    // name.
    char hex[17];
    const auto res = std::to_chars(hex, hex + 17, stable_string_hash(url), 16);
    EXPECT_EQ(name, "remote_" + std::string(hex, res.ptr) + ext) << url;
  }
  // The identity decides the name: backslashes count as "/", queries count.
  EXPECT_EQ(remote_cache_file_name("https://h/a\\b.jsonl"),
            remote_cache_file_name("https://h/a/b.jsonl"));
  EXPECT_NE(remote_cache_file_name("https://h/a.jsonl?v=1"),
            remote_cache_file_name("https://h/a.jsonl?v=2"));
}

// An httplib server on 127.0.0.1 with a port of its own, stopped and joined
// when the test ends.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::unique_ptr<httplib::Server> server) : server_(std::move(server)) {}
  ~LoopbackServer() { stop(); }

  httplib::Server& routes() { return *server_; }

  // Binding comes before the thread starts, so the port is known, and url() usable, as soon as
  // this returns true. The accept loop blocks and therefore needs a thread of its own. The wait
  // ends after about 5 s (500 times 10 ms), and the result then tells whether the loop ever ran.
  bool start() {
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return false;
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() is only safe once the accept loop runs; bounded wait.
    for (int i = 0; i < 500 && !server_->is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return server_->is_running();
  }
  // Can be called more than once, or without a successful bind: the thread is joinable only
  // between start() and the first stop(). The server must be told to stop before the join, because
  // listen_after_bind returns only then.
  void stop() {
    if (thread_.joinable()) {
      server_->stop();
      thread_.join();
    }
  }
  // Needs a prior start(); until then the port is 0.
  std::string url(const std::string& scheme, const std::string& path) const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

// Gives each test its own server, cache directory and request counter. The handlers run on the
// server's threads, hence the atomic counter; tests use it to tell a download from a cache hit.
// server_ is declared after the stall members and dir_, so it is destroyed, and its accept thread
// joined, while those still exist.
class RemoteHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& r = server_.routes();
    r.Get("/corpus/a.jsonl", [this](const httplib::Request& req, httplib::Response& res) {
      ++requests_;
      user_agent_ = req.get_header_value("User-Agent");
      res.set_content("{\"text\": \"alpha\"}\n", "application/json");
    });
    r.Get("/corpus/b.jsonl", [this](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      res.set_content("{\"text\": \"beta\"}\n", "application/json");
    });
    r.Get("/empty.jsonl", [this](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      res.set_content("", "application/json");
    });
    // A successful fetch through here counts two requests, this one and the target's. The redirect
    // carries a body of its own so that a client storing the first answer would be noticed.
    r.Get("/moved.jsonl", [this](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      res.set_content("redirect body must not be cached", "text/plain");
      res.set_redirect("/corpus/b.jsonl");
    });
    // Redirects to itself, so a request ends only when the client gives up following.
    r.Get("/loop", [this](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      res.set_redirect("/loop");
    });
    // Covers what a list may contain: a comment, CRLF line ends, a leading blank, a relative
    // entry, an absolute URL and an empty line. The absolute URL is built when the request
    // arrives, since the port is unknown while routes are being registered.
    r.Get("/corpus/list.txt", [this](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      res.set_content("# remote list\r\n a.jsonl\r\n" + server_.url("http", "/corpus/b.jsonl") +
                          "\n\n",
                      "text/plain");
    });
    r.Get("/corpus/comments.txt", [this](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      res.set_content("# nothing\n", "text/plain");
    });
    r.Get("/dropped.jsonl", [this](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      // Promises 1 MB, sends 64 KiB, then closes the connection.
      res.set_content_provider(1000000, "application/json",
                               [](size_t offset, size_t, httplib::DataSink& sink) {
                                 // httplib asks again with offset 65536. Returning false makes it
                                 // give up the connection with 934464 of the promised bytes
                                 // unsent.
                                 if (offset > 0) return false;
                                 const std::string part(65536, 'x');
                                 sink.write(part.data(), part.size());
                                 return true;
                               });
    });
    r.Get("/stalled.jsonl", [this](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      // Sends half of the body, then holds the rest back until released.
      res.set_content_provider(
          2 * 65536, "application/json", [this](size_t offset, size_t, httplib::DataSink& sink) {
            // The first half goes out at once; the call for the second waits for
            // release_stalled(), at most 10 s, so a test that never releases it still ends.
            // released_ stays true, so later requests pass without waiting. The letters differ so
            // that a test can tell both halves arrived in order.
            if (offset > 0) {
              std::unique_lock<std::mutex> lock(stall_mutex_);
              stall_cv_.wait_for(lock, std::chrono::seconds(10), [this] { return released_; });
            }
            const std::string part(65536, offset == 0 ? 'a' : 'b');
            sink.write(part.data(), part.size());
            return true;
          });
    });
    r.Get("/chunked.jsonl", [this](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      // No Content-Length: a body that could go on for ever.
      res.set_chunked_content_provider("application/json",
                                       [](size_t offset, httplib::DataSink& sink) {
                                         // After four blocks the body ends properly. A client that
                                         // accepted a missing length would therefore succeed,
                                         // which makes the refusal in the tests meaningful.
                                         if (offset >= 4 * 65536) {
                                           sink.done();
                                           return true;
                                         }
                                         const std::string part(65536, 'c');
                                         sink.write(part.data(), part.size());
                                         return true;
                                       });
    });
    r.Get("/big.jsonl", [this](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      res.set_content(big_body(), "application/json");
    });
    // Runs after the routes are in place, so no request can meet a half-filled table. A fatal
    // failure in SetUp makes gtest skip the test body.
    ASSERT_TRUE(server_.start());
  }

  // Built once per process and then shared. The 40000 lines come to 908890 bytes: 18 fixed
  // characters each plus 188890 digits. The numbering makes a lost or repeated block show up in a
  // comparison.
  static const std::string& big_body() {
    static const std::string body = [] {
      std::string s;
      for (int i = 0; i < 40000; ++i) s += "{\"text\": \"line " + std::to_string(i) + "\"}\n";
      return s;
    }();
    return body;
  }

  std::string url(const std::string& path) const { return server_.url("http", path); }
  std::string cache_dir() const { return dir_.file("cache/remote_inputs"); }

  // With the error_code, a cache directory that does not exist gives an empty list instead of an
  // exception. Tests that expect no leftovers thus pass whether or not the directory was created.
  std::vector<std::string> cache_entries() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(cache_dir(), ec)) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }

  void release_stalled() {
    {
      // The flag changes under the mutex; otherwise a handler could test it, miss the notification
      // and then sleep until its timeout.
      std::lock_guard<std::mutex> lock(stall_mutex_);
      released_ = true;
    }
    stall_cv_.notify_all();
  }

  // Runs before the members are destroyed. A handler still holding the second half would otherwise
  // keep the server's shutdown waiting for up to 10 s.
  void TearDown() override { release_stalled(); }

  std::mutex stall_mutex_;
  std::condition_variable stall_cv_;
  bool released_ = false;
  ScratchDir dir_;
  LoopbackServer server_{std::make_unique<httplib::Server>()};
  std::atomic<int> requests_{0};
  std::string user_agent_;
};

TEST_F(RemoteHttp, GetBytesReturnsTheBodyOfASuccess) {
  // The old content shows that the body is replaced and not appended to.
  std::string body = "stale";
  std::string err;
  ASSERT_TRUE(http_get_bytes(url("/corpus/a.jsonl"), body, err)) << err;
  EXPECT_EQ(body, "{\"text\": \"alpha\"}\n");
  EXPECT_EQ(user_agent_, "Quillmere/0.3.2");
}

TEST_F(RemoteHttp, GetBytesFollowsRedirectsToTheFinalBody) {
  std::string body;
  std::string err;
  ASSERT_TRUE(http_get_bytes(url("/moved.jsonl"), body, err)) << err;
  EXPECT_EQ(body, "{\"text\": \"beta\"}\n");
}

TEST_F(RemoteHttp, GetBytesReportsFailures) {
  const std::string missing = url("/missing.jsonl");
  const std::string loop = url("/loop");
  const std::string dropped = url("/dropped.jsonl");
  struct Case {
    std::string url;
    std::string message_prefix;
  };
  // One case for each way to fail: an error status, a bad port, a foreign scheme, a body cut
  // short, endless redirects and a refused connection. For transport errors the text after
  // "(error=" is left open, and only the closing bracket is checked.
  const std::vector<Case> cases = {
      {missing, "HTTP GET failed with status 404: " + missing},
      {"http://127.0.0.1:abc/", "failed to parse URL: http://127.0.0.1:abc/"},
      {"gopher://127.0.0.1/", "failed to parse URL: gopher://127.0.0.1/"},
      {dropped, "HTTP request failed: " + dropped + " (error="},
      {loop, "HTTP request failed: " + loop + " (error="},
      // Port 1 on loopback: nothing listens there, the connection is refused.
      {"http://127.0.0.1:1/x", "HTTP request failed: http://127.0.0.1:1/x (error="},
  };
  for (const auto& c : cases) {
    std::string body = "stale";
    std::string err;
    EXPECT_FALSE(http_get_bytes(c.url, body, err)) << c.url;
    EXPECT_TRUE(err.starts_with(c.message_prefix)) << err;
    if (c.message_prefix.ends_with("(error=")) {
      EXPECT_TRUE(err.ends_with(")")) << err;
    }
  }
}

TEST_F(RemoteHttp, CacheDownloadsOnceAndKeepsTheFile) {
  std::string path;
  std::string err;
  ASSERT_TRUE(cache_remote_input(url("/big.jsonl"), cache_dir(), path, err)) << err;
  EXPECT_EQ(path, cache_dir() + "/" + remote_cache_file_name(url("/big.jsonl")));
  EXPECT_EQ(read_bytes(path), big_body());
  EXPECT_EQ(requests_.load(), 1);
  EXPECT_EQ(cache_entries().size(), 1u);  // no temporary file left beside it

  // The second call has to be answered from disk: same path, and the counter still at 1.
  std::string again;
  ASSERT_TRUE(cache_remote_input(url("/big.jsonl"), cache_dir(), again, err)) << err;
  EXPECT_EQ(again, path);
  EXPECT_EQ(requests_.load(), 1);
}

TEST_F(RemoteHttp, AnExistingCacheFileIsUsedUnchanged) {
  const std::string name = remote_cache_file_name(url("/corpus/a.jsonl"));
  // The content differs from what the server would send, so the later read shows which of the two
  // was used.
  write_bytes(cache_dir() + "/" + name, "{\"text\": \"pre-seeded\"}\n");
  std::string path;
  std::string err;
  ASSERT_TRUE(cache_remote_input(url("/corpus/a.jsonl"), cache_dir(), path, err)) << err;
  EXPECT_EQ(read_bytes(path), "{\"text\": \"pre-seeded\"}\n");
  EXPECT_EQ(requests_.load(), 0);
}

// Zero bytes is a valid download and must not be taken for a failure.
TEST_F(RemoteHttp, AnEmptyBodyGivesAnEmptyFile) {
  std::string path;
  std::string err;
  ASSERT_TRUE(cache_remote_input(url("/empty.jsonl"), cache_dir(), path, err)) << err;
  EXPECT_TRUE(fs::is_regular_file(path));
  EXPECT_EQ(fs::file_size(path), 0u);
}

TEST_F(RemoteHttp, FailedDownloadsLeaveNoFileBehind) {
  for (const std::string path : {"/dropped.jsonl", "/missing.jsonl", "/loop"}) {
    std::string cache_path;
    std::string err;
    EXPECT_FALSE(cache_remote_input(url(path), cache_dir(), cache_path, err)) << path;
    EXPECT_FALSE(err.empty());
    EXPECT_FALSE(fs::exists(cache_path)) << path;
    // Looks at the whole directory, so a temporary file under another name would be found too.
    EXPECT_EQ(cache_entries(), std::vector<std::string>{}) << path;
  }
  // The next attempt downloads afresh rather than trusting a partial file.
  const int before = requests_.load();
  std::string cache_path;
  std::string err;
  EXPECT_FALSE(cache_remote_input(url("/dropped.jsonl"), cache_dir(), cache_path, err));
  // Exactly one more request: the earlier failure is neither remembered as a result nor answered
  // by an automatic retry.
  EXPECT_EQ(requests_.load(), before + 1);
}

TEST_F(RemoteHttp, DownloadsWithoutLengthOrAboveTheLimitAreRefused) {
  const uint64_t big = big_body().size();
  struct Case {
    std::string path;
    uint64_t limit;
    std::string message;  // followed by the URL
  };
  // A limit of 0 means no limit, yet a response without a length is still refused, and so it is
  // under 2^40 bytes. big - 1 is the largest limit that must fail. The redirect's target has 17
  // bytes, above 3, and the message names the URL that was asked for, not the one it led to.
  const Case cases[] = {
      {"/chunked.jsonl", 0, "HTTP response without Content-Length: "},
      {"/chunked.jsonl", uint64_t{1} << 40, "HTTP response without Content-Length: "},
      {"/big.jsonl", big - 1,
       "download exceeds the download limit of " + std::to_string(big - 1) +
           " bytes (max_download_gb): "},
      {"/moved.jsonl", 3,  // the limit holds for the answer the redirect leads to
       "download exceeds the download limit of 3 bytes (max_download_gb): "},
  };
  for (const Case& c : cases) {
    std::string cache_path;
    std::string err;
    EXPECT_FALSE(cache_remote_input(url(c.path), cache_dir(), c.limit, cache_path, err)) << c.path;
    EXPECT_EQ(err, c.message + url(c.path));
    EXPECT_EQ(cache_entries(), std::vector<std::string>{}) << c.path;
    // http_get_bytes has to refuse the same cases with the same words, although it writes no file.
    std::string body = "stale";
    EXPECT_FALSE(http_get_bytes(url(c.path), c.limit, body, err)) << c.path;
    EXPECT_EQ(err, c.message + url(c.path));
  }
  // At the limit exactly the download is whole.
  std::string cache_path;
  std::string err;
  ASSERT_TRUE(cache_remote_input(url("/big.jsonl"), cache_dir(), big, cache_path, err)) << err;
  EXPECT_EQ(read_bytes(cache_path), big_body());
}

TEST_F(RemoteHttp, ResolutionHoldsEntriesAndListsToTheLimits) {
  std::vector<InputSource> out;
  std::string err;
  InputLimits limits;
  limits.max_download_bytes = 100;
  EXPECT_FALSE(resolve_input_sources({url("/big.jsonl")}, "", "", cache_dir(), limits, out, err));
  EXPECT_EQ(err, "download exceeds the download limit of 100 bytes (max_download_gb): " +
                     url("/big.jsonl"));
  // A data list is held in memory whole, so the record limit bounds it too.
  limits.max_download_bytes = 0;
  limits.max_record_bytes = 10;
  EXPECT_FALSE(resolve_input_sources({}, "", url("/corpus/list.txt"), cache_dir(), limits, out,
                                     err));
  EXPECT_EQ(err, "download exceeds the download limit of 10 bytes (max_download_gb): " +
                     url("/corpus/list.txt"));
  EXPECT_EQ(cache_entries(), std::vector<std::string>{});
}

TEST_F(RemoteHttp, AnInterruptedDownloadLeavesNoFileUnderTheFinalName) {
  const std::string stalled = url("/stalled.jsonl");
  const std::string final_path = cache_dir() + "/" + remote_cache_file_name(stalled);
  // The server's threads exist only in this process; the child has just the forking thread and
  // connects as an ordinary client. It leaves through _exit, which skips destructors and exit
  // handlers, so it never tries to join a server thread that it does not have.
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    std::string path;
    std::string err;
    cache_remote_input(stalled, cache_dir(), path, err);
    ::_exit(0);
  }
  // Kill the downloading process once part of the body is on disk.
  bool partial_on_disk = false;
  // Polls for at most about 10 s. Any entry with content counts, because the name of the temporary
  // file is not assumed.
  for (int i = 0; i < 1000 && !partial_on_disk; ++i) {
    for (const auto& name : cache_entries()) {
      std::error_code ec;
      // file_size returns the largest possible value on error, which is above 0 as well, so ec
      // must be checked too. An entry can vanish between the listing and this call.
      if (fs::file_size(cache_dir() + "/" + name, ec) > 0 && !ec) partial_on_disk = true;
    }
    if (!partial_on_disk) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Comes after the child has been reaped; released earlier, the child might receive the second
  // half and complete the file. The assertions wait until now so that a failure cannot leave the
  // child running or the handler blocked.
  release_stalled();
  ASSERT_TRUE(partial_on_disk);
  EXPECT_FALSE(fs::exists(final_path));

  // A later run downloads the whole body instead of trusting the fragment.
  std::string path;
  std::string err;
  ASSERT_TRUE(cache_remote_input(stalled, cache_dir(), path, err)) << err;
  EXPECT_EQ(path, final_path);
  // Both halves, 131072 bytes, show that the body was fetched from its beginning and not appended
  // to the fragment.
  EXPECT_EQ(read_bytes(path), std::string(65536, 'a') + std::string(65536, 'b'));
}

TEST_F(RemoteHttp, CacheDirectoryProblemsAreReported) {
  // A regular file where a parent directory is needed makes the creation fail with ENOTDIR, whose
  // system text ends the message. The request counter shows that the directory is dealt with
  // before any network traffic.
  write_bytes(dir_.file("plain_file"), "x");
  std::string path;
  std::string err;
  EXPECT_FALSE(cache_remote_input(url("/corpus/a.jsonl"), dir_.file("plain_file/sub"), path, err));
  EXPECT_EQ(err, "failed to create remote cache dir: " + dir_.file("plain_file/sub") +
                     ": Not a directory");
  EXPECT_EQ(requests_.load(), 0);
}

TEST_F(RemoteHttp, ResolvesRemoteEntriesThroughTheCache) {
  std::vector<InputSource> out;
  std::string err;
  const std::string a = url("/corpus/a.jsonl");
  const std::string moved = url("/moved.jsonl");
  // The first URL is given twice but may yield only one source, in the place of its first mention.
  ASSERT_TRUE(resolve_input_sources({a, moved, a}, "", "", cache_dir(), out, err)) << err;
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].source, a);
  EXPECT_EQ(out[0].id, a);
  EXPECT_TRUE(out[0].is_remote);
  EXPECT_EQ(out[0].local_path, cache_dir() + "/" + remote_cache_file_name(a));
  EXPECT_EQ(out[0].size, fs::file_size(out[0].local_path));
  // The source stays the URL that was asked for, although the content comes from the redirect's
  // target.
  EXPECT_EQ(out[1].source, moved);
  EXPECT_EQ(read_bytes(out[1].local_path), "{\"text\": \"beta\"}\n");
  EXPECT_EQ(requests_.load(), 3);  // a, the redirect and its target; the duplicate finds the file

  Collected got;
  // Reads the cached copy with the ordinary record reader: the file name must keep an extension
  // that lets a local reader recognise the format.
  ASSERT_TRUE(for_each_text_record(out[0].local_path, "text", got.callback(), err)) << err;
  EXPECT_EQ(got.records, std::vector<std::string>{"alpha"});

  // A second resolution with the same cache makes no request at all.
  std::vector<InputSource> again;
  ASSERT_TRUE(resolve_input_sources({a, moved}, "", "", cache_dir(), again, err)) << err;
  EXPECT_EQ(requests_.load(), 3);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].local_path, out[0].local_path);
  // An equal time shows that the cached file was not rewritten. A cache hit must leave it alone.
  EXPECT_EQ(again[0].mtime, out[0].mtime);
}

TEST_F(RemoteHttp, RemoteDataListsResolveRelativeEntriesAgainstTheListUrl) {
  std::vector<InputSource> out;
  std::string err;
  ASSERT_TRUE(resolve_input_sources({}, "", url("/corpus/list.txt"), cache_dir(), out, err))
      << err;
  ASSERT_EQ(out.size(), 2u);
  // The list holds " a.jsonl" with a CR at its end. The blanks are trimmed, and the name replaces
  // the last segment of the list's own URL, giving "/corpus/a.jsonl". The second entry is absolute
  // and is taken as it stands.
  EXPECT_EQ(out[0].source, url("/corpus/a.jsonl"));
  EXPECT_EQ(out[1].source, url("/corpus/b.jsonl"));
  EXPECT_EQ(read_bytes(out[0].local_path), "{\"text\": \"alpha\"}\n");
  EXPECT_EQ(read_bytes(out[1].local_path), "{\"text\": \"beta\"}\n");
}

TEST_F(RemoteHttp, ResolutionStopsAtTheFirstRemoteFailure) {
  std::vector<InputSource> out;
  std::string err;
  const std::string missing = url("/corpus/missing.jsonl");
  EXPECT_FALSE(resolve_input_sources({url("/corpus/a.jsonl"), missing, url("/corpus/b.jsonl")},
                                     "", "", cache_dir(), out, err));
  EXPECT_EQ(err, "HTTP GET failed with status 404: " + missing);
  // The source resolved before the failure stays in out, and the entry after it is not added.
  // Callers must go by the return value, not by whether out is empty.
  EXPECT_EQ(out.size(), 1u);

  EXPECT_FALSE(resolve_input_sources({}, "", url("/corpus/nolist.txt"), cache_dir(), out, err));
  EXPECT_EQ(err, "HTTP GET failed with status 404: " + url("/corpus/nolist.txt"));
  // This list downloads well but holds only a comment, so the error is about missing inputs and
  // not about HTTP.
  EXPECT_FALSE(resolve_input_sources({}, "", url("/corpus/comments.txt"), cache_dir(), out, err));
  EXPECT_EQ(err, "no inputs found from data list: " + url("/corpus/comments.txt"));
}

// --- HTTPS -----------------------------------------------------------------

// Runs the openssl command line in `dir`; true when it succeeded.
bool openssl(const std::string& dir, const std::string& args) {
  // The quotes allow blanks in dir but no single quote; args reach the shell as written. Output is
  // discarded, so a missing openssl and a failed command look the same: false.
  const std::string cmd = "cd '" + dir + "' && openssl " + args + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// A CA and a server certificate it signed for `san`, as PEM files in `dir`.
bool make_ca_and_server_cert(const std::string& dir, const std::string& prefix,
                             const std::string& san) {
  // The curve keeps key generation quick, and -nodes writes the key without a passphrase, so that
  // the server can load it unattended.
  const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
  // The name a client checks is in subjectAltName. It goes into an extension file because signing
  // a request with "openssl x509 -req" does not carry over the request's extensions by default.
  write_bytes(dir + "/" + prefix + "ext.cnf",
              "subjectAltName=" + san + "\nbasicConstraints=CA:FALSE\n");
  // Three steps, each using the files of the one before: a self-signed CA, a server key with its
  // signing request, and the certificate the CA signs from it. The && chain stops at the first
  // failure. The prefix keeps several sets apart in one directory.
  return openssl(dir, "req -x509 " + key + "-keyout " + prefix + "ca.key -out " + prefix +
                          "ca.pem -days 2 -subj /CN=QuillmereTestCA") &&
         openssl(dir, "req " + key + "-keyout " + prefix + "server.key -out " + prefix +
                          "server.csr -subj /CN=quillmere-test") &&
         openssl(dir, "x509 -req -in " + prefix + "server.csr -CA " + prefix + "ca.pem -CAkey " +
                          prefix + "ca.key -CAcreateserial -days 2 -extfile " + prefix +
                          "ext.cnf -out " + prefix + "server.pem");
}

// Sets an environment variable for the length of a scope.
class ScopedEnv {
 public:
  // Keeps the name as a pointer, so it must outlive the object; string literals do. The old value
  // is copied before setenv, which may invalidate what getenv returned.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    had_ = std::getenv(name) != nullptr;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // had_ tells a variable that was set to an empty value from one that was not set; only the
    // latter is removed again.
    if (had_) {
      ::setenv(name_, saved_.c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::string saved_;
  bool had_ = false;
};

class RemoteHttps : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(make_ca_and_server_cert(certs_.path(), "good_", "IP:127.0.0.1"))
        << "openssl command line needed to make test certificates";
    ASSERT_TRUE(make_ca_and_server_cert(certs_.path(), "other_", "IP:127.0.0.1"));
    ASSERT_TRUE(make_ca_and_server_cert(certs_.path(), "misnamed_", "DNS:elsewhere.test"));
  }

  // Gives nullptr when the server does not start. The handler uses this fixture's counter, so the
  // server must not outlive the test; the callers hold it in a local variable.
  std::unique_ptr<LoopbackServer> start_server(const std::string& prefix) {
    const std::string cert = certs_.file(prefix + "server.pem");
    const std::string key = certs_.file(prefix + "server.key");
    auto server = std::make_unique<LoopbackServer>(
        std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str()));
    server->routes().Get("/secure.jsonl", [this](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      res.set_content("{\"text\": \"secret\"}\n", "application/json");
    });
    if (!server->start()) return nullptr;
    return server;
  }

  ScratchDir certs_;
  ScratchDir cache_;
  std::atomic<int> requests_{0};
};

TEST_F(RemoteHttps, TrustedCertificatesAreAccepted) {
  auto server = start_server("good_");
  ASSERT_NE(server, nullptr);
  // OpenSSL's default lookup of trusted CAs reads the file named by SSL_CERT_FILE. It must be set
  // before the request is made and stay set until the request is over.
  ScopedEnv trust("SSL_CERT_FILE", certs_.file("good_ca.pem"));
  std::string path;
  std::string err;
  ASSERT_TRUE(cache_remote_input(server->url("https", "/secure.jsonl"), cache_.path(), path, err))
      << err;
  EXPECT_EQ(read_bytes(path), "{\"text\": \"secret\"}\n");
}

TEST_F(RemoteHttps, UntrustedOrMisnamedCertificatesAreRejected) {
  // Signed by a CA the client does not trust.
  {
    auto server = start_server("other_");
    ASSERT_NE(server, nullptr);
    // The trusted CA is a valid one, just not the signer. The address in the certificate does
    // match, so only the signature chain can cause the rejection.
    ScopedEnv trust("SSL_CERT_FILE", certs_.file("good_ca.pem"));
    const std::string url = server->url("https", "/secure.jsonl");
    std::string path;
    std::string err;
    EXPECT_FALSE(cache_remote_input(url, cache_.path(), path, err));
    EXPECT_TRUE(err.starts_with("HTTP request failed: " + url + " (error=")) << err;
    EXPECT_FALSE(fs::exists(path));
  }
  // Signed by a trusted CA, but for another host name.
  {
    auto server = start_server("misnamed_");
    ASSERT_NE(server, nullptr);
    // Here the chain verifies, but the certificate is for "elsewhere.test" while the client
    // connects to 127.0.0.1. This half goes through http_get_bytes, so both entry points are
    // covered.
    ScopedEnv trust("SSL_CERT_FILE", certs_.file("misnamed_ca.pem"));
    const std::string url = server->url("https", "/secure.jsonl");
    std::string body;
    std::string err;
    EXPECT_FALSE(http_get_bytes(url, body, err));
    EXPECT_TRUE(err.starts_with("HTTP request failed: " + url + " (error=")) << err;
  }
  // Neither handler ran: the client broke off during the handshake, before it sent a request.
  EXPECT_EQ(requests_.load(), 0);
}

}  // namespace
}  // namespace quillmere
