#pragma once
// Throw-away minisign key pairs and signatures, made at test time with Debian's minisign.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/temp_dir.hpp"

namespace kw::test {

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Runs a command line; true when it exited 0.
inline bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

class MinisignKey {
 public:
  explicit MinisignKey(std::string name = "key") : pub_(dir_.path() / (name + ".pub")), sec_(dir_.path() / (name + ".sec")) {
    ok_ = run("minisign -G -W -p '" + pub_.string() + "' -s '" + sec_.string() + "'");
  }
  bool ok() const { return ok_; }
  // The key file's text.
  std::string public_key_text() const { return read_text(pub_); }

  // The signature file's text for `bytes`, prehashed ("ED") or legacy ("Ed").
  std::string sign(std::string_view bytes, std::string_view trusted_comment, bool legacy = false) const {
    const auto file = dir_.path() / "package";
    const auto sig = dir_.path() / "package.minisig";
    write_text(file, bytes);
    std::filesystem::remove(sig);
    run("minisign -S " + std::string(legacy ? "-l " : "") + "-s '" + sec_.string() + "' -m '" + file.string() +
        "' -x '" + sig.string() + "' -t '" + std::string(trusted_comment) + "'");
    return read_text(sig);
  }

  const std::filesystem::path& public_key_file() const { return pub_; }

 private:
  TempDir dir_;
  std::filesystem::path pub_, sec_;
  bool ok_ = false;
};

}  // namespace kw::test
