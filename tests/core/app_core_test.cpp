/*
 * Checks how the application core gets its start values and how it sends events. The base URL and
 * device name come from environment variables, the device identifier from a small file that is
 * kept, replaced or left alone depending on what is found at its path. Most identifier tests set
 * up a temporary folder, capture standard error around the load, then compare the identifier, the
 * logged line and what is left on disk. The emission tests attach a recording handle and compare
 * event names and JSON payloads in order.
 */
#include "core/app_core.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <regex>
#include <thread>

#include "config/identity.hpp"
#include "core/events.hpp"
#include "shell/fake/recording_app_handle.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

using namespace kw;
using namespace kw::core;
namespace fs = std::filesystem;

namespace {

// Version 4 UUID in lower case: the third group starts with 4, the fourth with 8, 9, a or b. It is
// used with regex_match, which must cover the whole string, so a trailing line end fails.
const std::regex uuid_form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// A file that cannot be opened reads as an empty string. Binary mode keeps "\r\n" and NUL bytes as
// stored.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// An ofstream creates no folders, so the parents come first. The temporary stream closes at the
// end of its statement, so the content can be read as soon as this returns.
void write(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

}  // namespace

TEST(BaseUrl, FromEnvironmentExactlyAsFound) {
  struct Case {
    std::optional<std::string> value;
    std::string expected;
  } cases[] = {
      {std::nullopt, config::api_origin()},
      {"http://127.0.0.1:9000", "http://127.0.0.1:9000"},
      {"http://h/", "http://h/"},  // a trailing slash stays
      {"", ""},                    // set but empty stays empty
      {"http://h\xFF", config::api_origin()},  // not valid UTF-8 counts as absent
  };
  for (const auto& c : cases) {
    test::ScopedEnv env;
    if (c.value) env.set("KW_BASE_URL", *c.value);
    else env.unset("KW_BASE_URL");
    EXPECT_EQ(base_url_from_environment(), c.expected);
  }
  EXPECT_EQ(config::api_origin().find('/', 8), std::string::npos);
}

// Two limits are at work. At most 4096 bytes of file are accepted: "my-id" is 5 bytes, so 4091
// spaces just fit and 4092 do not. The identifier left after trimming may have 256 bytes. Trimming
// covers Unicode white space too, such as the em space and no-break space in the "any form" row,
// while a tab inside stays.
TEST(DeviceId, ReadOrCreate) {
  const std::string replaced_line = "[device] device-id holds an identifier that cannot be sent ({}); replaced by a new one\n";
  struct Case {
    const char* name;
    std::optional<std::string> content;
    std::optional<std::string> expected;  // nullopt: a new identifier
    // True when the file must end up holding the returned identifier; false when its bytes must
    // stay untouched, surrounding white space included.
    bool rewritten;
    std::string log;
  } cases[] = {
      {"missing", std::nullopt, std::nullopt, true, ""},
      {"plain", "abc", "abc", false, ""},
      {"line end and spaces", "  my-device-id \r\n", "my-device-id", false, ""},
      {"any form", "\xE2\x80\x83not a uuid\xC2\xA0", "not a uuid", false, ""},
      {"with a tab", "id\twith tab", "id\twith tab", false, ""},
      {"256 bytes", std::string(256, 'x'), std::string(256, 'x'), false, ""},
      {"blank", " \n\t ", std::nullopt, true, ""},
      {"empty", "", std::nullopt, true, ""},
      {"invalid utf-8", "id\xFF", std::nullopt, true, "[device] device-id is not UTF-8 text; replaced by a new one\n"},
      // What a crash can leave, and other identifiers no header can carry.
      {"36 NUL bytes", std::string(36, '\0'), std::nullopt, true, fmt::format(fmt::runtime(replaced_line), "a control character")},
      {"a control character inside", "ab\x01" "cd", std::nullopt, true, fmt::format(fmt::runtime(replaced_line), "a control character")},
      {"257 bytes", std::string(257, 'x'), std::nullopt, true, fmt::format(fmt::runtime(replaced_line), "longer than 256 bytes")},
      // Room for white space around an identifier, up to what is read of a file.
      {"4096 bytes with white space", "my-id" + std::string(4091, ' '), "my-id", false, ""},
      {"4097 bytes with white space", "my-id" + std::string(4092, ' '), std::nullopt, true,
       "[device] device-id holds more than 4096 bytes; replaced by a new one\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    // The subfolder does not exist in the "missing" row, so the load has to create it before it
    // can store anything.
    const auto file = dir.path() / "kestrowl-client" / "device-id";
    if (c.content) write(file, *c.content);
    ::testing::internal::CaptureStderr();
    const auto id = load_or_create_device_id(file);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.log);
    if (c.expected) {
      EXPECT_EQ(id, *c.expected);
    } else {
      EXPECT_TRUE(std::regex_match(id, uuid_form)) << id;
    }
    if (c.rewritten) EXPECT_EQ(read(file), id);  // no line end
    else EXPECT_EQ(read(file), *c.content);
  }
}

TEST(DeviceId, SomethingOtherThanAFileGivesANewIdentifierForThisRun) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string what;
  } cases[] = {
      {"directory", [](const fs::path& p) { fs::create_directories(p); }, "a directory"},
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "a FIFO"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const auto file = dir.path() / "device-id";
    c.make(file);
    ::testing::internal::CaptureStderr();
    // On a thread of its own, left behind should the read block for good.
    auto done = std::make_shared<std::promise<std::string>>();
    // The thread shares ownership of the promise and has its own copy of the path, so one that is
    // still blocked after this pass refers to nothing on this stack.
    auto loading = done->get_future();
    std::thread([done, file] { done->set_value(load_or_create_device_id(file)); }).detach();
    // Opening a FIFO for reading normally waits for a writer. A load that returns ends this wait
    // at once; the 20 seconds pass only when it hangs.
    const bool held = loading.wait_for(std::chrono::seconds(20)) == std::future_status::timeout;
    const auto lines = ::testing::internal::GetCapturedStderr();
    if (held) {
      ADD_FAILURE() << "the start is held by the " << c.name;
      // Calling get() here would block the test itself.
      continue;
    }
    const auto first = loading.get();
    EXPECT_EQ(lines, fmt::format("[device] device-id is {}, not a file; a new identifier is used for this run\n", c.what));
    EXPECT_TRUE(std::regex_match(first, uuid_form)) << first;
    // Left as it is, so each start makes its own.
    ::testing::internal::CaptureStderr();
    // Nothing was stored by the first load, so a second one must give a different identifier.
    EXPECT_NE(load_or_create_device_id(file), first);
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(fs::status(file).type(), c.name == std::string("FIFO") ? fs::file_type::fifo : fs::file_type::directory);
  }
}

// A link in the data folder may point anywhere: neither read nor written through, nor left
// dangling into a file of ours somewhere else.
TEST(DeviceId, ALinkIsNotFollowed) {
  struct Case {
    const char* name;
    std::optional<std::string> outside;  // what the link points at holds; nullopt: nothing there
  } cases[] = {
      {"to an identifier", "outside-id"},
      {"to an empty file", ""},
      {"dangling", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const auto target = dir.path() / "elsewhere";
    const auto file = dir.path() / "kestrowl-client" / "device-id";
    fs::create_directories(file.parent_path());
    if (c.outside) write(target, *c.outside);
    fs::create_symlink(target, file);
    ::testing::internal::CaptureStderr();
    const auto id = load_or_create_device_id(file);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[device] device-id is a symbolic link, not a file; a new identifier is used for this run\n");
    EXPECT_TRUE(std::regex_match(id, uuid_form)) << id;
    // symlink_status looks at the link itself, where status would report on its target.
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(file)));
    // Writing through the dangling link would have created the target, so its absence shows that
    // nothing was written there.
    if (c.outside) EXPECT_EQ(read(target), *c.outside);
    else EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
  }
}

// Only the first bytes of a file are read: a huge one costs no memory and no time.
TEST(DeviceId, A400MegabyteFileIsReplacedUnread) {
  test::TempDir dir;
  const auto file = dir.path() / "device-id";
  write(file, "");
  fs::resize_file(file, 400'000'000);  // sparse: nothing of it is on the disk
  ::testing::internal::CaptureStderr();
  const auto id = load_or_create_device_id(file);
  // The file reads as NUL bytes, yet the line names the size and not a control character: the
  // length is judged before the content.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[device] device-id holds more than 4096 bytes; replaced by a new one\n");
  EXPECT_TRUE(std::regex_match(id, uuid_form)) << id;
  // The whole file is replaced. An overwrite of its start would leave the long tail behind the
  // identifier.
  EXPECT_EQ(read(file), id);
}

// Run by a user who may not read it: the identifier is replaced, and the log says why.
TEST(DeviceId, AnUnreadableFileIsNamedInTheLog) {
  // In this style the child starts the test program afresh and runs this test up to the statement
  // below, instead of carrying on from a fork of a process that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::TempDir dir;
  const auto file = dir.path() / "device-id";
  write(file, "stored-id");
  fs::permissions(file, fs::perms::none);
  // Root can read a file whatever its mode bits, so the child first switches to another user,
  // which leaves the test process with its rights. Exit code 2 means the switch failed, 1 that the
  // result is no UUID, 0 success; the pattern is matched against the child's standard error.
  EXPECT_EXIT(
      {
        if (::geteuid() == 0 && ::setuid(65534) != 0) std::_Exit(2);
        const auto id = load_or_create_device_id(file);
        std::_Exit(std::regex_match(id, uuid_form) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0),
      R"(\[device\] device-id could not be read \(Permission denied\); replaced by a new one)");
}

TEST(DeviceId, FolderThatCannotBeCreatedGivesAFreshIdEachTime) {
  test::TempDir dir;
  // A regular file in the middle of the path makes creating the folder fail, so no identifier can
  // be kept between the two loads.
  write(dir.path() / "blocker", "a file where the folder should be");
  const auto file = dir.path() / "blocker" / "kestrowl-client" / "device-id";
  const auto first = load_or_create_device_id(file);
  const auto second = load_or_create_device_id(file);
  EXPECT_TRUE(std::regex_match(first, uuid_form));
  EXPECT_NE(first, second);
}

TEST(AppCoreNew, UsesDataFolderAndEnvironment) {
  test::TempDir dir;
  test::ScopedEnv env;
  env.set("APPDATA", dir.path().string()).set("KW_BASE_URL", "http://127.0.0.1:1");
  auto core = app_core_new();
  EXPECT_EQ(core->base_url, "http://127.0.0.1:1");
  EXPECT_EQ(read(dir.path() / "kestrowl-client" / "device-id"), core->device_id);
  EXPECT_EQ(app_core_new()->device_id, core->device_id);  // the next start reads it back
  EXPECT_EQ(core->next_shot_id->load(), 1u);
  // The real bounds of the service client.
  EXPECT_EQ(core->api_client->timeouts().reply, std::chrono::seconds(30));
  EXPECT_EQ(core->api_client->timeouts().between_bytes, std::chrono::seconds(90));
  EXPECT_FALSE(core->answer_busy->load());
  EXPECT_FALSE(core->answer_language.get());
}

TEST(DeviceName, ComputerNameThenHostName) {
  test::ScopedEnv env;
  env.set("COMPUTERNAME", "DESK-1");
  EXPECT_EQ(device_name(), "DESK-1");
  char host[256] = {};
  // The last byte stays zero, so a name that fills the buffer is still terminated.
  gethostname(host, sizeof host - 1);
  const std::string expected = host[0] ? host : "Windows PC";
  env.set("COMPUTERNAME", "");
  EXPECT_EQ(device_name(), expected);
  env.set("COMPUTERNAME", "bad\xFF");
  EXPECT_EQ(device_name(), expected);
  env.unset("COMPUTERNAME");
  EXPECT_EQ(device_name(), expected);
}

TEST(Emission, DroppedBeforeAttachThenBroadcast) {
  test::TempDir dir;
  test::ScopedEnv env;
  env.set("APPDATA", dir.path().string());
  auto core = app_core_new();
  emit(*core, "balance", std::int64_t{5});  // no handle yet: lost, no error

  auto first = std::make_shared<shell::fake::RecordingAppHandle>();
  attach_app(*core, first);
  emit(*core, "balance", std::int64_t{-5});
  // The largest unsigned 64-bit value: passing through a double would round it, and a signed type
  // would make it -1.
  emit(*core, "shot-dropped", std::uint64_t{18446744073709551615u});
  emit(*core, "account", std::string("a\"b@é"));
  emit(*core, "answer-open", nullptr);
  emit(*core, "level", 0.25f);
  // JSON has no NaN or infinity, so both are expected as null.
  emit(*core, "level", std::numeric_limits<float>::quiet_NaN());
  emit(*core, "level", std::numeric_limits<float>::infinity());
  // Keys keep the order in which they were added; sorted, finalLen would come before finalTail.
  json::Json record;
  record["finalTail"] = "x";
  record["finalLen"] = 1;
  emit(*core, "transcript", record);
  emit(*core, "bad name!", nullptr);  // refused by the shell, ignored by the emitter

  using shell::fake::EmittedEvent;
  // The comparison is exact, so it also proves that the balance of 5 sent before attaching and the
  // refused name left no trace.
  const std::vector<EmittedEvent> expected = {
      {"balance", "-5"},          {"shot-dropped", "18446744073709551615"}, {"account", R"("a\"b@é")"},
      {"answer-open", "null"},    {"level", "0.25"},                        {"level", "null"},
      {"level", "null"},          {"transcript", R"({"finalTail":"x","finalLen":1})"},
  };
  EXPECT_EQ(first->events(), expected);

  // A second attach replaces the first handle; a copy taken earlier keeps emitting to its own.
  auto copy = core->app_handle.get();
  auto second = std::make_shared<shell::fake::RecordingAppHandle>();
  attach_app(*core, second);
  emit(*core, "pass", std::int64_t{0});
  emit(copy, "pass", std::int64_t{1});
  EXPECT_EQ(second->events(), (std::vector<EmittedEvent>{{"pass", "0"}}));
  EXPECT_EQ(first->events().back(), (EmittedEvent{"pass", "1"}));
}

// Letters and digits of other scripts pass, as do "-", "/", ":" and "_"; a space, a dot, "!",
// invalid UTF-8 or an emoji makes a name invalid.
TEST(Emission, EventNamesTheShellAccepts) {
  for (auto ok : {"answer-token", "kw:ui-prefs", "a/b_c", "событие", "事件1", "x"})
    EXPECT_TRUE(shell::is_valid_event_name(ok)) << ok;
  for (auto bad : {"a b", "a.b", "a!", "a\xFF", "emoji😀"}) EXPECT_FALSE(shell::is_valid_event_name(bad)) << bad;
}
