/*
 * Reads public keys and verifies packages against signatures freshly made with the minisign tool,
 * then against damaged copies of them. A signature file is taken apart into lines, one line is
 * changed or left out, and the rest is put together again, so each refusal has one cause. The
 * expected errors tell which check caught the damage.
 */
#include "update/signature.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "base/base64.hpp"
#include "minisign_keys.hpp"

using namespace kw;
using namespace kw::update;

namespace {

// Names the same version and platform that the table asks `verify_package` for.
constexpr std::string_view comment = "version:1.6.0 platform:linux-x86_64";

// `getline` drops the line ends, and a final one adds no empty line, so `join` restores a text
// that ended with one.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string join(const std::vector<std::string>& ls) {
  std::string out;
  for (const auto& l : ls) out += l + "\n";
  return out;
}

// The signature file with line `n` changed.
std::string edit_line(const std::string& sig, std::size_t n, const std::function<std::string(std::string)>& change) {
  auto ls = lines(sig);
  // `n` counts from zero and must exist: 0 is the untrusted comment, 1 the signature, 2 the
  // trusted comment, 3 the global signature.
  ls[n] = change(ls[n]);
  return join(ls);
}

}  // namespace

TEST(PublicKey, ReadsTheSettingsFormAndRefusesOthers) {
  test::MinisignKey key;
  ASSERT_TRUE(key.ok());
  const auto text = key.public_key_text();
  // The settings hold the whole key file in base64, comment line included. The key line inside is
  // base64 itself, so there are two layers.
  const auto settings = base64::encode(text);
  ASSERT_TRUE(read_public_key(settings));
  // The comment names the key id in hexadecimal without leading zeros.
  const std::string comment_line = lines(text)[0];
  std::string ours = key_id_text(read_public_key(settings)->key_id);
  // With "00A1" the first other digit is at 2, leaving "A1". With "0000" the search finds nothing
  // and `min` gives 3, so one zero remains.
  ours.erase(0, std::min(ours.find_first_not_of('0'), ours.size() - 1));
  EXPECT_EQ(ours, comment_line.substr(comment_line.rfind(' ') + 1));

  const std::string key_line = lines(text)[1];
  auto raw = *base64::decode(key_line);
  raw[1] = 'D';  // "ED" is a signature algorithm, not a key's
  // 40 characters of the key line are still valid base64 but decode to only 30 bytes, so that case
  // is refused for its length.
  struct Case {
    std::string settings;
    std::string error;
  } cases[] = {
      {"not base64!", "the update public key is not base64"},
      {base64::encode(lines(text)[0] + "\n"), "the update public key has no key line"},
      {base64::encode(lines(text)[0] + "\n" + key_line.substr(0, 40) + "\n"), "the update public key is not a minisign Ed25519 key"},
      {base64::encode(lines(text)[0] + "\n" + base64::encode(raw) + "\n"), "the update public key is not a minisign Ed25519 key"},
  };
  for (const auto& c : cases) {
    const auto read = read_public_key(c.settings);
    ASSERT_FALSE(read) << c.settings;
    EXPECT_EQ(read.error(), c.error);
  }
  // The build's own key is usable.
  EXPECT_TRUE(read_public_key(
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNUIwREVFMkY3OUM3QTgyRQpSV1F1cU1kNUwrNE5XNnljMXZTSE1ZdzVlSFBFV2d0K0tWemJMYUlHZndnSTFXazB5MXFIYmM5OAo="));
}

TEST(VerifyPackage, OneTableOfSignatures) {
  test::MinisignKey key, other("other");
  ASSERT_TRUE(key.ok() && other.ok());
  const auto ours = *parse_public_key(key.public_key_text());
  // The literal is split because "\x7fE" would read the E as another hexadecimal digit.
  const std::string package = "\x7f" "ELF package bytes \x01\x02\x03";
  const auto hashed = key.sign(package, comment);
  const auto legacy = key.sign(package, comment, true);
  // Reads the first two bytes of the signature line. The assertions below make sure that the tool
  // really produced both forms; otherwise the legacy cases might repeat the prehashed ones.
  const auto algorithm_of = [](const std::string& sig) {
    const auto raw = base64::decode(lines(sig)[1]);
    return raw ? std::string(raw->begin(), raw->begin() + 2) : std::string();
  };
  ASSERT_EQ(algorithm_of(hashed), "ED");
  ASSERT_EQ(algorithm_of(legacy), "Ed");

  const auto hl = lines(hashed);
  std::string flipped = package;
  // Turns the "p" of "package" into "q" and keeps the length, so only the signature can reveal it.
  flipped[5] ^= 0x01;
  auto algorithm = *base64::decode(lines(hashed)[1]);
  // The bytes are now "EX", hexadecimal 45 58, which is the 4558 in the expected message. Key id
  // and signature stay as they were.
  algorithm[1] = 'X';

  struct Case {
    const char* name;
    std::string package;
    std::string signature;
    std::string error;  // empty: verified
  } cases[] = {
      {"prehashed", package, hashed, ""},
      {"legacy", package, legacy, ""},
      {"another key", package, other.sign(package, comment), "the package was signed with key "},
      {"flipped byte", flipped, hashed, "the package signature does not match"},
      {"flipped byte, legacy", flipped, legacy, "the package signature does not match"},
      {"truncated signature line", package, edit_line(hashed, 1, [](std::string l) { return l.substr(0, l.size() - 8); }),
       "the signature line "},
      {"non-base64 signature line", package, edit_line(hashed, 1, [](std::string l) { return "*" + l.substr(1); }),
       "the signature line is not base64"},
      {"unknown algorithm", package, edit_line(hashed, 1, [&](std::string) { return base64::encode(algorithm); }),
       "the signature's algorithm 4558 is unknown"},
      {"edited trusted comment", package,
       edit_line(hashed, 2, [](std::string) { return "trusted comment: version:1.6.0 platform:linux-x86_64 x"; }),
       "the trusted comment's signature does not match"},
      {"truncated global signature", package, edit_line(hashed, 3, [](std::string l) { return l.substr(0, 40); }),
       "the global signature line "},
      {"another version", package, key.sign(package, "version:1.5.14 platform:linux-x86_64"),
       "the signature is for version 1.5.14, not 1.6.0"},
      {"another platform", package, key.sign(package, "version:1.6.0 platform:linux-aarch64"),
       "the signature is for platform linux-aarch64, not linux-x86_64"},
      {"no version named", package, key.sign(package, "timestamp:1700000000 file:package"),
       "the signature's trusted comment names no version"},
      {"version as a prefix", package, key.sign(package, "version:1.6.0.1 platform:linux-x86_64"),
       "the signature is for version 1.6.0.1, not 1.6.0"},
      {"no untrusted comment", package, join({hl.begin() + 1, hl.end()}),
       "the signature has no untrusted comment line"},
      {"no trusted comment", package, join({hl[0], hl[1]}), "the signature has no trusted comment line"},
      {"no global signature", package, join({hl[0], hl[1], hl[2]}),
       "the signature has no global signature line"},
      {"empty", package, "", "the signature has no untrusted comment line"},
  };
  for (const auto& c : cases) {
    const auto verified = verify_package(c.package, c.signature, ours, "1.6.0", "linux-x86_64");
    if (c.error.empty()) {
      EXPECT_TRUE(verified) << c.name << ": " << (verified ? "" : verified.error());
    } else {
      ASSERT_FALSE(verified) << c.name;
      // Some messages go on with a key id or other detail, so only the start is compared.
      EXPECT_TRUE(verified.error().starts_with(c.error)) << c.name << ": " << verified.error();
    }
  }
}
