// Turns a built page folder into C++: every file under its exact URL path with its
// Brotli-compressed bytes and original size, plus the CSP hash of each script bundle.
//
//   kw_embed_assets <dist folder> <output .cpp>
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  if (!in && !in.eof()) throw std::runtime_error("cannot read " + p.string());
  return ss.str();
}

std::string brotli(const std::string& data) {
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) size = data.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    throw std::runtime_error("brotli compression failed");
  out.resize(size);
  return out;
}

std::string sha256_base64(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  std::string b64(4 * ((len + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, static_cast<int>(len));
  b64.resize(static_cast<std::size_t>(n));
  return b64;
}

std::string mime_for(const fs::path& p) {
  const std::string ext = p.extension().string();
  if (ext == ".html") return "text/html";
  if (ext == ".js") return "text/javascript";
  if (ext == ".css") return "text/css";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".woff2") return "font/woff2";
  if (ext == ".json") return "application/json";
  return "application/octet-stream";
}

std::string cpp_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: kw_embed_assets <dist folder> <output .cpp>\n";
    return 2;
  }
  try {
    const fs::path dist = argv[1];
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(dist))
      if (e.is_regular_file()) files.push_back(e.path());
    std::sort(files.begin(), files.end());

    std::ostringstream out;
    out << "// Generated from the built page. Do not edit.\n"
           "#include \"config/assets.hpp\"\n\nnamespace kw::config {\nnamespace {\n\n";
    std::vector<std::string> rows, hashes;
    for (std::size_t i = 0; i < files.size(); ++i) {
      const std::string data = read_file(files[i]);
      const std::string packed = brotli(data);
      out << "constexpr unsigned char asset_" << i << "[] = {";
      for (std::size_t j = 0; j < packed.size(); ++j) {
        if (j % 24 == 0) out << "\n ";
        out << ' ' << static_cast<unsigned>(static_cast<unsigned char>(packed[j])) << ',';
      }
      out << "\n};\n\n";
      std::string path = "/";
      path += fs::relative(files[i], dist).generic_string();
      rows.push_back("  {" + cpp_string(path) + ", {asset_" + std::to_string(i) + ", sizeof asset_" +
                     std::to_string(i) + "}, " + std::to_string(data.size()) + ", " +
                     cpp_string(mime_for(files[i])) + "},\n");
      if (files[i].extension() == ".js") hashes.push_back("'sha256-" + sha256_base64(data) + "'");
    }
    out << "constexpr Asset assets[] = {\n";
    for (const auto& r : rows) out << r;
    out << "};\n\nconstexpr std::string_view script_hashes[] = {\n";
    for (const auto& h : hashes) out << "  " << cpp_string(h) << ",\n";
    if (hashes.empty()) out << "  \"\",\n";
    out << "};\n\n}  // namespace\n\n"
           "const AssetContainer& packaged_page() {\n"
           "  static const AssetContainer page{assets, {script_hashes, "
        << hashes.size()
        << "}};\n  return page;\n}\n\n}  // namespace kw::config\n";

    const std::string text = out.str();
    const fs::path target = argv[2];
    // Leave an unchanged file alone so that nothing downstream rebuilds.
    if (fs::exists(target) && read_file(target) == text) return 0;
    std::ofstream(target, std::ios::binary) << text;
  } catch (const std::exception& e) {
    std::cerr << "kw_embed_assets: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
