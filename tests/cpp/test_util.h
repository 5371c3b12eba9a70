// Helpers shared by the C++ tests: scratch directories and small files.
#pragma once

#include <stdlib.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace quillmere::testing_support {

// A fresh directory removed with everything in it when the test ends.
class ScratchDir {
 public:
  // mkdtemp overwrites the six X characters in place and creates the directory, hence the writable
  // buffer; path_ is set only once that has worked.
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qm_inputs_XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would delete the directory while the other object still uses it.
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void write_bytes(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write fixture " + path);
}

// A file that cannot be opened reads as an empty string.
inline std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One complete gzip member holding `text`.
inline std::string gzip_bytes(const std::string& text) {
  z_stream s{};
  // 15 asks for a 32 KiB window, and adding 16 selects the gzip wrapper instead of the zlib one.
  if (deflateInit2(&s, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // deflateBound gives room for the whole output, so a single deflate call with Z_FINISH can
  // complete the member.
  std::string out(deflateBound(&s, text.size()) + 64, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  s.avail_in = static_cast<uInt>(text.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  const int ret = deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  // Freed before the result is checked, so the throw below does not leak the stream state.
  deflateEnd(&s);
  if (ret != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

}  // namespace quillmere::testing_support
