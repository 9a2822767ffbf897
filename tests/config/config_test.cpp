#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "base/base64.hpp"
#include "config/assets.hpp"
#include "config/build_settings.hpp"
#include "config/context.hpp"
#include "config/csp.hpp"
#include "config/identity.hpp"

#include <openssl/evp.h>

using namespace kw::config;

TEST(WindowRecords, EveryKeyAsCompiled) {
  ASSERT_EQ(window_records.size(), 3u);
  struct Row {
    std::string_view label, title;
    double x, y, w, h, min_w, min_h;
    bool resizable, visible;
  } rows[] = {
      {"overlay", "Kestrowl", 60, 60, 880, 480, 360, 44, false, true},
      {"answer", "Kestrowl — Answer", 60, 312, 880, 520, 360, 100, true, false},
      {"settings", "Kestrowl — Settings", 60, 120, 880, 560, 360, 200, true, false},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& w = window_records[i];
    const auto& r = rows[i];
    SCOPED_TRACE(std::string(r.label));
    EXPECT_EQ(w.label, r.label);
    EXPECT_EQ(w.title, r.title);
    EXPECT_EQ(w.url, "index.html");
    EXPECT_TRUE(w.create);
    EXPECT_EQ(w.x, r.x);
    EXPECT_EQ(w.y, r.y);
    EXPECT_EQ(w.width, r.w);
    EXPECT_EQ(w.height, r.h);
    EXPECT_EQ(w.min_width, r.min_w);
    EXPECT_EQ(w.min_height, r.min_h);
    EXPECT_EQ(w.resizable, r.resizable);
    EXPECT_EQ(w.visible, r.visible);
    // Shared by all three records.
    EXPECT_TRUE(w.transparent);
    EXPECT_FALSE(w.decorations);
    EXPECT_TRUE(w.always_on_top);
    EXPECT_TRUE(w.skip_taskbar);
    EXPECT_TRUE(w.content_protected);
    EXPECT_TRUE(w.shadow);
    EXPECT_TRUE(w.focus);
    EXPECT_TRUE(w.focusable);
    EXPECT_TRUE(w.accept_first_mouse);
    EXPECT_TRUE(w.drag_drop_enabled);
    EXPECT_TRUE(w.maximizable && w.minimizable && w.closable);
    EXPECT_FALSE(w.center || w.fullscreen || w.maximized || w.always_on_bottom || w.visible_on_all_workspaces);
    EXPECT_FALSE(w.max_width || w.max_height || w.prevent_overflow || w.theme || w.devtools);
    EXPECT_FALSE(w.background_color || w.background_throttling);
    EXPECT_FALSE(w.incognito || w.zoom_hotkeys_enabled || w.browser_extensions_enabled || w.use_https_scheme);
    EXPECT_TRUE(w.allow_link_preview && w.general_autofill_enabled);
    EXPECT_EQ(w.title_bar_style, TitleBarStyle::Visible);
    EXPECT_FALSE(w.user_agent || w.window_classname || w.parent || w.proxy_url || w.additional_browser_args ||
                 w.data_directory || w.data_store_identifier || w.window_effects || w.traffic_light_position);
  }
}

TEST(SecurityPolicy, Text) {
  const std::string host(api_host());
  EXPECT_EQ(content_security_policy(),
            "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; connect-src 'self' https://" +
                host + " wss://" + host);
  const auto served = served_security_policy();
  EXPECT_TRUE(served.starts_with(content_security_policy() + "; script-src 'self' 'sha256-"));
}

TEST(Identity, VersionIdentifierAndHosts) {
  const auto v = version();
  EXPECT_EQ(v.major, 1u);
  EXPECT_EQ(v.minor, 5u);
  EXPECT_EQ(v.patch, 15u);
  EXPECT_EQ(product_name, "Kestrowl");
  EXPECT_EQ(executable_name, "kestrowl");
  // One build setting names both the application and the credential-store entry.
  EXPECT_EQ(app_identifier(), credential_service());
  EXPECT_EQ(app_identifier().data(), credential_service().data());
  EXPECT_EQ(api_origin(), "https://" + std::string(api_host()));
  const auto up = updater_settings();
  ASSERT_EQ(up.endpoints.size(), 1u);
  EXPECT_EQ(up.endpoints[0], "https://" + std::string(update_host()) + "/kestrowl-downloads/latest.json");
  EXPECT_EQ(kw::json::write(up.to_json()).substr(0, 14), R"({"endpoints":[)");
}

TEST(Identity, UpdaterKeyIsAMinisignPublicKey) {
  const auto pubkey = updater_settings().pubkey;
  EXPECT_EQ(pubkey.size(), 152u);
  auto text = kw::base64::decode(pubkey);
  ASSERT_TRUE(text);
  const std::string key(text->begin(), text->end());
  EXPECT_TRUE(std::regex_match(key, std::regex("untrusted comment: minisign public key [0-9A-F]{16}\n[A-Za-z0-9+/]{56}\n")))
      << key;
  auto raw = kw::base64::decode(key.substr(key.find('\n') + 1, 56));
  ASSERT_TRUE(raw);
  ASSERT_EQ(raw->size(), 42u);
  EXPECT_EQ((*raw)[0], 'E');
  EXPECT_EQ((*raw)[1], 'd');
}

TEST(Icon, ThirtyTwoSquareRgba) {
  EXPECT_EQ(default_icon.size(), 4096u);
  EXPECT_EQ(default_icon[3], 0);                              // corner transparent
  EXPECT_EQ(default_icon[(16 * 32 + 16) * 4 + 3], 0xFF);      // centre opaque
}

namespace {

std::string sha256_base64(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  return kw::base64::encode(std::span<const unsigned char>(digest, len));
}

}  // namespace

TEST(PackagedPage, EveryAssetDecompressesToItsSize) {
  const auto& page = packaged_page();
  ASSERT_FALSE(page.assets.empty());
  for (const auto& a : page.assets) {
    auto data = decompress(a);
    ASSERT_TRUE(data) << a.path;
    EXPECT_EQ(data->size(), a.size) << a.path;
    EXPECT_TRUE(a.path.starts_with("/")) << a.path;
  }
}

TEST(PackagedPage, StartPageRefersOnlyToPackagedPaths) {
  const auto& page = packaged_page();
  const auto* index = page.find("/index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(page.find("index.html"), nullptr);  // exact paths only
  EXPECT_EQ(page.find("/index.html/"), nullptr);
  const auto html = *decompress(*index);
  EXPECT_NE(html.find("id=\"app\""), std::string::npos);
  const std::regex ref(R"re((?:src|href)="([^"]+)")re");
  int refs = 0;
  for (std::sregex_iterator it(html.begin(), html.end(), ref), end; it != end; ++it, ++refs)
    EXPECT_NE(page.find((*it)[1].str()), nullptr) << (*it)[1].str();
  EXPECT_GE(refs, 1);
  EXPECT_EQ(html.find("<script>"), std::string::npos);  // no inline script
}

TEST(PackagedPage, ScriptHashMatchesTheBundle) {
  const auto& page = packaged_page();
  std::vector<std::string> expected;
  for (const auto& a : page.assets)
    if (a.path.ends_with(".js")) expected.push_back("'sha256-" + sha256_base64(*decompress(a)) + "'");
  ASSERT_EQ(expected.size(), 1u);
  ASSERT_EQ(page.script_hashes.size(), 1u);
  EXPECT_EQ(page.script_hashes[0], expected[0]);
  EXPECT_EQ(page.script_hashes[0].size(), 53u);
}

TEST(Context, AssembledOnItsOwnThread) {
  const auto ctx = generated_context_call(packaged_page());
  EXPECT_EQ(ctx.identity.product_name, "Kestrowl");
  EXPECT_EQ(ctx.identity.version, *kw::SemVer::parse("1.5.15"));
  EXPECT_EQ(ctx.identity.identifier, app_identifier());
  EXPECT_EQ(ctx.windows[0].label, "overlay");
  EXPECT_EQ(ctx.windows[1].label, "answer");
  EXPECT_EQ(ctx.windows[2].label, "settings");
  EXPECT_EQ(ctx.security_policy, content_security_policy());
  EXPECT_EQ(ctx.dev_security_policy, ctx.security_policy);
  EXPECT_EQ(ctx.assets, &packaged_page());
  EXPECT_EQ(ctx.icon, &default_icon);
  EXPECT_EQ(ctx.package.executable_name, "kestrowl");
}
