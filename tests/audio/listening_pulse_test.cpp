// A whole listening session against a private PulseAudio daemon and the fake service: the
// speech played into the null sink reaches the service's relay intact across reconnects.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "core/app_core.hpp"
#include "core/session.hpp"
#include "relay/relay.hpp"
#include "shell/fake/recording_app_handle.hpp"
#include "speech.hpp"
#include "support/env.hpp"
#include "support/fake_relay.hpp"
#include "support/fake_service.hpp"
#include "support/temp_dir.hpp"

using namespace kw;
using namespace std::chrono_literals;
using test::RelayScript;
using test::Reply;

namespace {

class PulseListening : public test::PulseSpeech {
 protected:
  void SetUp() override {
    PulseSpeech::SetUp();
    env.set("KW_BASE_URL", service.base_url()).set("APPDATA", data.path().string());
    core = core::app_core_new();
    core::attach_app(*core, page);
    core->tokens->set(core::TokenSet{"access-1", "refresh-1", DateTime{32503680000, 0, 0}});
    core->audio_source.set(audio::AudioSource::System);
    relay::RelayLimits limits;
    limits.backoff_first = 1ms;
    relay::use_default_limits(limits);
  }
  void TearDown() override {
    runtime().block_on(core::settle_session(*core));
    relay::use_default_limits({});
  }

  test::FakeService service;
  test::FakeRelay relay{service};
  test::TempDir data;
  test::ScopedEnv env;
  std::shared_ptr<shell::fake::RecordingAppHandle> page = std::make_shared<shell::fake::RecordingAppHandle>();
  std::unique_ptr<core::AppCore> core;
};

}  // namespace

TEST_F(PulseListening, SpeechReachesTheServiceAcrossThreeDrops) {
  // Three drops while the speech plays. The peer goes on reading after its TCP close, so
  // the relay loses nothing it sent.
  std::vector<std::shared_ptr<test::Gate>> drops;
  for (int i = 0; i < 3; ++i) {
    drops.push_back(std::make_shared<test::Gate>());
    relay.script(RelayScript().await_gate(drops.back()).drop());
  }
  service.on("POST", "/session/start",
             Reply::json(200, R"({"sessionId":"s1","balanceSeconds":60,"heartbeatIntervalSeconds":600})"));
  service.on("POST", "/session/stop", Reply::empty(200));
  ASSERT_EQ(runtime().block_on(core::start_session(*core, false)), 60);
  std::thread speaker([this] { play_into_sink(); });
  const auto heard = [](const test::RelayConnection& c) {
    const auto audio = c.audio();
    return std::ranges::any_of(audio, [](std::int16_t s) { return std::abs(s) > 1000; });
  };
  // The first drop once speech arrived, each later one some 300 ms into its connection.
  bool dropped = relay.wait_until([&](const auto& cs) { return !cs.empty() && heard(cs[0]); });
  drops[0]->open();
  for (std::size_t i = 1; i < drops.size() && dropped; ++i) {
    dropped = relay.wait_until([i](const auto& cs) { return cs.size() > i && cs[i].binary_count() >= 30; });
    drops[i]->open();
  }
  speaker.join();
  ASSERT_TRUE(dropped);
  const std::size_t wanted = reference_.size() * 3 / 2;  // the speech and some of its silence after
  ASSERT_TRUE(relay.wait_until([&](const auto& cs) {
    std::size_t samples = 0;
    for (const auto& c : cs) samples += c.audio().size();
    return cs.size() == 4 && samples >= wanted;
  }));
  runtime().block_on(core::settle_session(*core));
  ASSERT_TRUE(relay.wait_until([](const auto& cs) { return cs.back().ended; }));

  std::vector<std::int16_t> received;
  for (const auto& c : relay.connections()) {
    const auto audio = c.audio();
    received.insert(received.end(), audio.begin(), audio.end());
  }
  EXPECT_EQ(relay.connection_count(), 4u);
  EXPECT_GE(test::peak_correlation(received, reference_), 0.8);
}
