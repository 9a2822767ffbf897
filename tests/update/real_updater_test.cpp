/*
 * Drives the updater over loopback HTTP against a fake service, from reading the manifest to
 * downloading, checking and installing the package. `UpdateHost` ties together a key pair, a
 * signed package and an updater that trusts that key; a test then scripts what the two routes
 * answer. Tables run many replies through one updater and compare the outcome as text. The
 * end-to-end tests put the updater behind the application's own tasks and commands and follow
 * stderr, events and restarts.
 */
#include "update/real_updater.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/base64.hpp"
#include "config/identity.hpp"
#include "elf_bytes.hpp"
#include "lib/dispatch.hpp"
#include "lib/fixtures.hpp"
#include "minisign_keys.hpp"
#include "support/deep_json.hpp"
#include "support/fake_service.hpp"
#include "update/manifest.hpp"
#include "update/tasks.hpp"

using namespace kw;
using namespace std::chrono;
using test::Reply;
using update::UpdateInfo;

namespace {

// Serves as manifest deadline and as stall limit, and is the "0.3 s" in the expected messages.
// Cases that wait for a timeout each cost about this long.
constexpr auto short_wait = milliseconds(300);

// The fake service as update host: the manifest at /latest.json, the package at /pkg.
struct UpdateHost {
  // Members are initialised in this order, and later ones use earlier ones: `program` needs `dir`,
  // and `signature` needs `key` and `package`. Moving `signature` up would sign with members that
  // do not exist yet.
  test::FakeService service;
  test::MinisignKey key;
  test::TempDir dir;
  std::filesystem::path program = dir.path() / "kestrowl";
  std::string package = test::elf_bytes(200'000);
  // The trusted comment fixes version 1.6.0 and this platform, so the signature fits only an
  // update that names both.
  std::string signature = key.sign(package, "version:1.6.0 platform:" + std::string(update::platform_key()));
  std::shared_ptr<update::Updater> updater;

  UpdateHost() {
    test::write_text(program, "old program");
    // Built in the constructor body because `options()` reads the service, the key and the program
    // path.
    updater = update::make_real_updater(core::http::Client::create({"kestrowl"}), options());
  }

  // Returns a fresh set each time, so a test can change a limit and build an updater of its own
  // without touching the host's.
  update::RealUpdaterOptions options() const {
    return {.endpoint = service.base_url() + "/latest.json",
            .key = *update::parse_public_key(key.public_key_text()),
            .current = config::version(),
            .platform = std::string(update::platform_key()),
            .executable = program,
            .manifest_deadline = short_wait,
            .stall_limit = short_wait};
  }

  // Only version and platform vary. Size and signature always describe the real package, so a
  // check can be tried with any version while the entry stays well formed.
  std::string manifest(std::string_view version, std::string_view platform = update::platform_key()) const {
    json::Json entry = {{"url", service.base_url() + "/pkg"}, {"size", package.size()}, {"minisig", signature}};
    return json::write({{"version", version}, {"packages", {{platform, entry}}}});
  }

  // What a check of the 1.6.0 manifest would find, so download tests need no manifest request.
  UpdateInfo info() const { return {"1.6.0", service.base_url() + "/pkg", package.size(), signature}; }

  update::Result<std::optional<UpdateInfo>> check() { return runtime().block_on(updater->check()); }
  update::Result<std::string> download(const UpdateInfo& u) { return runtime().block_on(updater->download(u)); }
};

// Folds the three outcomes into one string for the tables: an error, a found version, or an empty
// optional as "up to date". The error is tested first, since `*r` is valid only on success.
std::string error_or_version(const update::Result<std::optional<UpdateInfo>>& r) {
  if (!r) return "error: " + r.error();
  return *r ? (*r)->version : "up to date";
}

}  // namespace

TEST(UpdateManifest, VersionsPlatformsAndUnreadableOnes) {
  UpdateHost host;
  ASSERT_TRUE(host.key.ok());
  const std::string platform(update::platform_key());
  // The 65,536 letters alone fill the limit and the JSON around them goes over it. The text is
  // otherwise valid JSON, so the refusal must come from its size.
  const std::string padded = R"({"version":"1.6.0","pad":")" + std::string(64 * 1024, 'x') + R"(","packages":{}})";
  // The outcomes rest on the running version being 1.5.15. Numbers compare as numbers, so 1.5.9 is
  // older although its text sorts later; a pre-release comes before its release, and build
  // metadata does not count. The chunked case sends 40,000 bytes first, under the limit, so the
  // bound must also hold for a body of unannounced length. The case with an unknown key twice cuts
  // the manifest's opening brace with `substr(1)` and puts its own start in front.
  struct Case {
    const char* name;
    Reply reply;
    std::string outcome;
  } cases[] = {
      {"newer", Reply::json(200, host.manifest("1.6.0")), "1.6.0"},
      {"equal", Reply::json(200, host.manifest("1.5.15")), "up to date"},
      {"older", Reply::json(200, host.manifest("1.5.9")), "up to date"},
      {"pre-release of ours", Reply::json(200, host.manifest("1.5.15-rc.1")), "up to date"},
      {"pre-release of the next", Reply::json(200, host.manifest("1.5.16-rc.1")), "1.5.16-rc.1"},
      {"build metadata of ours", Reply::json(200, host.manifest("1.5.15+build.7")), "up to date"},
      {"build metadata, newer", Reply::json(200, host.manifest("1.6.0+build.7")), "1.6.0+build.7"},
      {"no semantic version", Reply::json(200, host.manifest("1.6")),
       "error: the update manifest's version 1.6 is no semantic version"},
      {"other platform only", Reply::json(200, host.manifest("1.6.0", "windows-x86_64")),
       "error: the update manifest has no package for " + platform},
      {"bad JSON", Reply::json(200, R"({"version":"1.6.0",)"), "error: the update manifest is not valid JSON"},
      {"byte order mark", Reply::json(200, "\xEF\xBB\xBF" + host.manifest("1.6.0")),
       "error: the update manifest is not valid JSON"},
      {"known key twice", Reply::json(200, R"({"version":"1.6.0","version":"1.7.0","packages":{}})"),
       "error: the update manifest gives `version` twice"},
      {"unknown key twice", Reply::json(200, R"({"x":1,"x":2,)" + host.manifest("1.6.0").substr(1)), "1.6.0"},
      {"size as text", Reply::json(200, R"({"version":"1.6.0","packages":{")" + platform +
                                            R"(":{"url":"http://h/p","size":"7","minisig":""}}})"),
       "error: the update manifest is unreadable: invalid type: string, expected an integer for `size`"},
      {"over 64 KiB", Reply::json(200, padded), "error: the update manifest is larger than 65536 bytes"},
      {"over 64 KiB, chunked", Reply::chunked(200, {padded.substr(0, 40'000), padded.substr(40'000)}),
       "error: the update manifest is larger than 65536 bytes"},
      {"404", Reply::empty(404), "error: Update manifest request failed with status: 404 Not Found"},
      {"never answering", Reply::never(), "error: no update manifest within 0.3 s"},
  };
  // All cases share one updater, so a failed check must leave nothing behind that spoils the next.
  for (const auto& c : cases) {
    host.service.on("GET", "/latest.json", c.reply);
    EXPECT_EQ(error_or_version(host.check()), c.outcome) << c.name;
  }
  const auto asked = host.service.requests().back();
  EXPECT_EQ(asked.header("accept"), "application/json");
  // Both spellings are counted, so a default header sent beside the updater's own would be
  // noticed.
  EXPECT_EQ(std::ranges::count_if(asked.headers, [](const auto& h) { return h.first == "accept" || h.first == "Accept"; }), 1);
}

// The reader itself, past the size bound that the download keeps: nesting is refused before
// the value is built.
TEST(UpdateManifest, ADeeplyNestedManifestIsRefused) {
  const std::string platform(update::platform_key());
  const std::string known = R"("version":"1.6.0","packages":{")" + platform +
                            R"(":{"url":"https://h/p","size":1,"minisig":"s"}})";
  // Three levels under the same unknown key are accepted, which shows that the next refusal is
  // about depth and not about the key.
  EXPECT_TRUE(update::read_manifest(test::nested_under_unknown_key(3, known), platform));
  // Calls the reader directly, because 100,000 levels take more than 64 KiB and a download would
  // already stop at the size.
  EXPECT_EQ(update::read_manifest(test::nested_under_unknown_key(100'000, known), platform),
            std::unexpected(std::string("the update manifest is unreadable: nesting deeper than 256 levels")));
}

TEST(UpdateManifest, ARefusedConnectionIsACheckError) {
  std::uint16_t closed_port = 0;
  {
    // The service takes a port and gives it up at the end of the block, so the later connection
    // meets a port where nothing listens and is refused at once.
    test::FakeService gone;
    closed_port = gone.port();
  }
  UpdateHost host;
  auto updater = update::make_real_updater(core::http::Client::create({"kestrowl"}),
                                           {.endpoint = "http://127.0.0.1:" + std::to_string(closed_port) + "/latest.json",
                                            .key = {},
                                            .current = config::version(),
                                            .platform = "linux-x86_64",
                                            .executable = host.program});
  const auto r = runtime().block_on(updater->check());
  ASSERT_FALSE(r);
  // Only part of the message is compared, since the system's own error text may surround it.
  EXPECT_NE(r.error().find("tcp connect error"), std::string::npos) << r.error();
}

TEST(UpdateManifest, PackageUrlsUnderAnHttpsEndpointMustBeHttps) {
  // The rule follows the endpoint: https there demands https for the package, even on another
  // host, while an http endpoint allows http, as the loopback tests need.
  EXPECT_EQ(update::unusable_package_url("https://u.example/latest.json", "http://u.example/pkg"),
            "the package URL http://u.example/pkg is not https");
  EXPECT_EQ(update::unusable_package_url("https://u.example/latest.json", "https://cdn.example/pkg"), std::nullopt);
  EXPECT_EQ(update::unusable_package_url("http://127.0.0.1:1/latest.json", "http://127.0.0.1:1/pkg"), std::nullopt);
  EXPECT_TRUE(update::unusable_package_url("https://u.example/latest.json", "ftp://u.example/pkg"));
  // Schemes are compared without regard to case, on both sides: an upper-case HTTPS endpoint still
  // demands https, and "Http" does not slip past it.
  EXPECT_EQ(update::unusable_package_url("https://u.example/latest.json", "HTTPS://cdn.example/pkg"), std::nullopt);
  EXPECT_EQ(update::unusable_package_url("HTTPS://u.example/latest.json", "Http://cdn.example/pkg"),
            "the package URL Http://cdn.example/pkg is not https");
  // Only the address of an IPv6 literal may reach the download's request.
  EXPECT_EQ(update::unusable_package_url("https://u.example/latest.json", std::string_view("https://[::1\0 x]/p", 18)),
            "the package URL https://[::1\\x00 x]/p is unusable: invalid IPv6 address");
}

// The package is watched for stalls and a slow rate of its own: the client's bound on a
// whole reply does not cut it short.
TEST(UpdateDownload, APackageMayTakeLongerThanTheReplyBound) {
  UpdateHost host;
  ASSERT_TRUE(host.key.ok());
  const auto& p = host.package;
  std::vector<std::string> pieces;
  // 200,000 bytes in eight pieces of 25,000. At 50 ms apart they take roughly 0.4 s in all, past
  // the client's 100 ms, while each gap stays well under the 300 ms stall limit.
  for (std::size_t at = 0; at < p.size(); at += p.size() / 8) pieces.push_back(p.substr(at, p.size() / 8));
  host.service.on("GET", "/pkg", Reply::chunked(200, pieces, milliseconds(50)));
  auto client = core::http::Client::create({.user_agent = "kestrowl", .timeouts = {milliseconds(100), seconds(1)}});
  // The host's options are kept and only the client differs, so the stall limit is still in force.
  const auto got = runtime().block_on(update::make_real_updater(client, host.options())->download(host.info()));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, p);
}

TEST(UpdateDownload, RefusesWhatIsNotTheSignedPackageOfTheManifest) {
  UpdateHost host;
  ASSERT_TRUE(host.key.ok());
  const auto& p = host.package;
  // Two halves are exactly the size in the manifest, so the chunked case goes over the limit only
  // with its third.
  const auto half = p.substr(0, p.size() / 2);
  test::MinisignKey stranger("stranger");
  // "shorter" and "truncated" both deliver half. The first announces just that half, so only the
  // manifest's size exposes it; the second announces the whole and breaks off, which is a read
  // error. "announced over the limit" is four bytes too long. "no headers" shows that the stall
  // limit also covers the wait for the reply to begin.
  struct Case {
    const char* name;
    Reply reply;
    std::string error;  // empty: the package
  } cases[] = {
      {"whole", Reply::text(200, p, "application/octet-stream"), ""},
      {"404", Reply::empty(404), "Download request failed with status: 404 Not Found"},
      {"announced over the limit", Reply::text(200, p + "more", "application/octet-stream"),
       "the package is larger than the " + std::to_string(p.size()) + " bytes the manifest gives"},
      {"chunked past the limit", Reply::chunked(200, {half, half, half}),
       "the package is larger than the " + std::to_string(p.size()) + " bytes the manifest gives"},
      {"shorter", Reply::text(200, half, "application/octet-stream"),
       "the package has " + std::to_string(half.size()) + " bytes, the manifest gives " + std::to_string(p.size())},
      {"truncated", Reply::truncated(200, half, p.size()), "error reading response body: "},
      {"stalled", Reply::chunked(200, {half}, milliseconds(0), false), "the download stalled: no data for 0.3 s"},
      {"no headers", Reply::never(), "the download stalled: no data for 0.3 s"},
  };
  for (const auto& c : cases) {
    host.service.on("GET", "/pkg", c.reply);
    const auto got = host.download(host.info());
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_EQ(*got, p);
    } else {
      ASSERT_FALSE(got) << c.name;
      // Only the start is compared, because the read error goes on with a detail after its colon.
      EXPECT_TRUE(got.error().starts_with(c.error)) << c.name << ": " << got.error();
    }
  }
  EXPECT_EQ(host.service.requests().back().header("accept"), "application/octet-stream");

  // The last case left the route without an answer, so the whole package is put back.
  host.service.on("GET", "/pkg", Reply::text(200, p, "application/octet-stream"));
  auto foreign = host.info();
  // Bytes and trusted comment are the right ones and only the key differs, so nothing but the key
  // can cause the refusal.
  foreign.signature = stranger.sign(p, "version:1.6.0 platform:" + std::string(update::platform_key()));
  EXPECT_TRUE(host.download(foreign).error().starts_with("the package was signed with key "));

  const auto before = host.service.count("GET", "/pkg");
  auto huge = host.info();
  // One byte over 128 MiB, the smallest size that is refused. The number comes from the manifest,
  // so it can be judged before a request is made.
  huge.size = update::max_package_bytes + 1;
  EXPECT_EQ(host.download(huge).error(), "the package is 134217729 bytes, over the limit of 134217728 bytes");
  EXPECT_EQ(host.service.count("GET", "/pkg"), before);  // not even asked
}

// Follows one update through the application: the check downloads and holds it, a command reports
// it, and another installs it over the program file and restarts.
TEST(UpdateEndToEnd, CheckHoldInstallAndRestart) {
  UpdateHost host;
  ASSERT_TRUE(host.key.ok());
  host.service.on("GET", "/latest.json", Reply::json(200, host.manifest("1.6.0")));
  host.service.on("GET", "/pkg", Reply::text(200, host.package, "application/octet-stream"));
  test::Desk desk;
  // Both the check and the install ask this function for an updater, and both get the host's.
  desk.updates->get_updater = [u = host.updater](shell::App&) -> update::Result<std::shared_ptr<update::Updater>> {
    return u;
  };

  testing::internal::CaptureStderr();
  runtime().block_on(update::check_for_update(*desk.app));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[update] 1.6.0 available, downloading in background…\n[update] 1.6.0 downloaded, waiting for the user\n");
  // The payload is JSON text, so the quotes are part of the expected value.
  const std::vector<shell::fake::EmittedEvent> ready{{"update-ready", R"("1.6.0")"}};
  EXPECT_EQ(desk.app->events().events(), ready);

  // Sends a command with empty arguments and hands back the resolver, which is shared because an
  // answer may arrive after the dispatch has returned.
  auto ask = [&](const char* name) {
    auto resolver = std::make_shared<test::RecordingResolver>();
    EXPECT_TRUE(lib::dispatch_command(*desk.app, test::call_with(name, "{}", resolver)));
    return resolver;
  };
  // The answer is read right after the dispatch, so this command must answer before it returns.
  EXPECT_EQ(ask("pending_update")->answer()->text(), R"("1.6.0")");
  testing::internal::CaptureStderr();
  const auto install = ask("install_update");
  // The install goes on after the dispatch returns, so the restart is polled for, up to 500 times
  // 10 ms, or 5 s.
  for (int i = 0; i < 500 && desk.app->restarts() == 0; ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[update] installing 1.6.0 and relaunching\n");
  EXPECT_EQ(desk.app->restarts(), 1);
  EXPECT_EQ(test::read_text(host.program), host.package);
  // A late answer gets 100 ms to show up. A successful install ends in a restart and leaves its
  // command unanswered.
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(install->answers(), 0);
}

TEST(UpdateEndToEnd, ATricklingDownloadIsGivenUpAndTheNextCheckRuns) {
  UpdateHost host;
  ASSERT_TRUE(host.key.ok());
  host.service.on("GET", "/latest.json", Reply::json(200, host.manifest("1.6.0")));
  // A byte every 20 ms never leaves the connection quiet for the stall limit.
  host.service.on("GET", "/pkg", Reply::chunked(200, std::vector<std::string>(2'000, "x"), milliseconds(20), false));
  // The stall limit is raised to 10 s so that it cannot fire first. At a byte per 20 ms a window
  // of 0.3 s brings about 15 bytes, far below the 1,024 required, so the rate ends the download.
  auto options = host.options();
  options.stall_limit = seconds(10);
  options.rate_window = short_wait;
  options.min_window_bytes = 1'024;
  test::Desk desk;
  desk.updates->get_updater = [u = update::make_real_updater(core::http::Client::create({"kestrowl"}), options)](
                                  shell::App&) -> update::Result<std::shared_ptr<update::Updater>> { return u; };

  testing::internal::CaptureStderr();
  // The whole body would take 2,000 times 20 ms, or 40 s. The 20 s deadline turns a download that
  // is never given up into a failed test instead of a long wait.
  const bool late = runtime().block_on(deadline_passed(update::check_for_update(*desk.app), steady_clock::now() + seconds(20)));
  const auto lines = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(late) << lines;
  // The byte count between these two texts depends on timing, so only the start and the end are
  // compared.
  EXPECT_TRUE(lines.starts_with("[update] 1.6.0 available, downloading in background…\n"
                                "[update] download failed: the download is too slow: "))
      << lines;
  EXPECT_TRUE(lines.ends_with(" bytes in 0.3 s, at least 1024 needed\n")) << lines;
  // The mark of a running check has to be cleared after a failure too, and nothing may be held
  // from the partial download.
  EXPECT_FALSE(desk.updates->checking);
  EXPECT_FALSE(update::has_pending_update(*desk.updates));

  host.service.on("GET", "/pkg", Reply::text(200, host.package, "application/octet-stream"));
  testing::internal::CaptureStderr();
  // Same desk and same updater as before, so this also shows that the failed download left both
  // usable.
  runtime().block_on(update::check_for_update(*desk.app));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[update] 1.6.0 available, downloading in background…\n[update] 1.6.0 downloaded, waiting for the user\n");
}
