/*
 * Checks which bytes pass as an executable, then replaces a real file in a temporary directory and
 * looks at its content, its mode and what else lies beside it. Directory listings are compared
 * whole, so a leftover temporary file shows up as an extra name. The two tests with a file size
 * limit lower it in a child process, since it would hold for the rest of the test run. One child
 * reports by exit status, the other by the text it writes to stderr.
 */
#include "update/install.hpp"

#include <gtest/gtest.h>

#include <elf.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "config/identity.hpp"
#include "elf_bytes.hpp"
#include "lib/fixtures.hpp"
#include "lib/startup.hpp"
#include "minisign_keys.hpp"
#include "support/temp_dir.hpp"
#include "update/manifest.hpp"
#include "update/real_updater.hpp"
#include "update/tasks.hpp"

using namespace kw;
using namespace kw::update;
namespace fs = std::filesystem;

namespace {

using test::elf_bytes;
// A lambda keeps the default arguments, which a function pointer to `elf_bytes` would lose.
constexpr auto elf = [](std::size_t size = 4096, int field = -1, unsigned char value = 0) {
  return elf_bytes(size, field, value);
};

// Directory order is unspecified, so the names are sorted before they are compared.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

struct Program {
  test::TempDir dir;
  fs::path path = dir.path() / "kestrowl";
  Program() {
    // The umask shapes the mode of a newly written file, so 0751 is set afterwards. It is an
    // unusual mode, which tells a kept mode from a default one.
    test::write_text(path, "old program");
    ::chmod(path.c_str(), 0751);
  }
  mode_t mode() const {
    struct stat st {};
    ::stat(path.c_str(), &st);
    // Drops the file type bits: 0100751 becomes 0751.
    return st.st_mode & 07777;
  }
};

}  // namespace

TEST(CheckExecutable, OnlyAnElfOfOurKindPasses) {
  EXPECT_TRUE(check_executable(elf()));
  // The foreign cases change one byte of a good header. Byte 18 is the low byte of `e_machine`,
  // after 16 bytes of `e_ident` and two of `e_type`; 183 fits in it. The 20-byte case still has
  // the ELF magic, so it is refused for its cut header.
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"script", "#!/bin/sh\necho hi\n" + std::string(100, ' '), "the package is not an ELF executable"},
      {"short", elf().substr(0, 20), "the package is not an ELF executable"},
      {"32-bit", elf(4096, EI_CLASS, ELFCLASS32), "the package is built for another word size"},
      {"big-endian", elf(4096, EI_DATA, ELFDATA2MSB), "the package is built for another byte order"},
      {"another machine", elf(4096, 18, EM_AARCH64), "the package is built for another machine (183)"},
  };
  for (const auto& c : cases) {
    const auto r = check_executable(c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

TEST(ReplaceExecutable, ReplacesKeepsTheModeAndLeavesNoTemporary) {
  Program program;
  const auto package = elf(100'000);
  ASSERT_TRUE(replace_executable(program.path, package));
  EXPECT_EQ(test::read_text(program.path), package);
  EXPECT_EQ(program.mode(), 0751u);
  EXPECT_EQ(names_in(program.dir.path()), std::vector<std::string>{"kestrowl"});
}

TEST(ReplaceExecutable, AFailedWriteKeepsTheOldFileAndLeavesNoTemporary) {
  Program program;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // With the program's own signal settings, a file size limit below the package: one
    // short write, then EFBIG.
    lib::set_process_signals();
    // Soft and hard limit are both 10,000 bytes against a package of 50,000. The signal settings
    // matter here: by default the kernel's SIGXFSZ would kill the child before it could see the
    // error.
    const rlimit limit{10'000, 10'000};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const auto r = replace_executable(program.path, elf(50'000));
    // A failed gtest check in the child would not reach the parent, so the outcome becomes the
    // exit status. `_exit` runs no destructors, which leaves the directory for the parent to
    // inspect.
    const bool as_expected = !r && r.error() == "cannot write the new program: File too large";
    ::_exit(as_expected ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(test::read_text(program.path), "old program");
  EXPECT_EQ(names_in(program.dir.path()), std::vector<std::string>{"kestrowl"});
}

namespace {

// `install_update` as the program runs it, under a file size limit below the package:
// writes what came of it and ends the process.
[[noreturn]] void install_past_a_file_size_limit() {
  lib::set_process_signals();
  {
    // The inner block destroys the desk, the updater and the directory before `_Exit`, which would
    // run no destructors.
    Program program;
    test::Desk desk;
    auto updater = make_real_updater(core::http::Client::create({"kestrowl"}),
                                     {.endpoint = "http://127.0.0.1:1/latest.json",
                                      .key = {},
                                      .current = config::version(),
                                      .platform = std::string(platform_key()),
                                      .executable = program.path});
    desk.updates->get_updater = [updater](shell::App&) -> Result<std::shared_ptr<Updater>> { return updater; };
    // Puts the update in the pending place directly, so no check or download is needed first.
    store_pending_update(*desk.updates, {{"1.6.0", "http://127.0.0.1:1/pkg", 50'000, ""}, elf(50'000), "1.6.0"});
    const rlimit limit{10'000, 10'000};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const auto installed = runtime().block_on(install_update(*desk.app, desk.updates));
    std::string folder;
    // Each name is followed by a space, which is why the expected text has one after "kestrowl".
    for (const auto& name : names_in(program.dir.path())) folder += name + " ";
    // Everything goes to stderr because `EXPECT_EXIT` matches only that stream of the child.
    std::fprintf(stderr, "answer: %s\nheld: %s\nfolder: %s\nprogram: %s\n",
                 installed ? "null" : installed.error().c_str(),
                 pending_update_version(*desk.updates).value_or("nothing").c_str(), folder.c_str(),
                 test::read_text(program.path).c_str());
  }
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace

TEST(InstallUpdate, AFileSizeLimitFailsTheInstallLeavesNoTemporaryAndKeepsTheUpdate) {
  // This style runs the test program anew for the child instead of continuing from a bare fork,
  // which would lack the threads that earlier tests started.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern shows that the update is still held after the failure, so the install can be tried
  // again.
  EXPECT_EXIT(install_past_a_file_size_limit(), testing::ExitedWithCode(0),
              "\\[update\\] installing 1\\.6\\.0 and relaunching\n"
              "\\[update\\] install failed: cannot write the new program: File too large\n"
              "answer: cannot write the new program: File too large\n"
              "held: 1\\.6\\.0\n"
              "folder: kestrowl \n"
              "program: old program\n");
}

TEST(ReplaceExecutable, StaleTemporariesAreRemovedOthersKept) {
  Program program;
  // Only names with the leading dot and this program's own name are removed.
  // "kestrowl.update-keep" lacks the dot and ".other.update-keep" belongs to another program.
  for (const auto name : {".kestrowl.update-abc123", ".kestrowl.update-zzzzzz", "kestrowl.update-keep", ".other.update-keep"})
    test::write_text(program.dir.path() / name, "x");
  remove_stale_temporaries(program.path);
  EXPECT_EQ(names_in(program.dir.path()),
            (std::vector<std::string>{".other.update-keep", "kestrowl", "kestrowl.update-keep"}));
}

TEST(ReplaceExecutable, AMissingProgramIsAnError) {
  test::TempDir dir;
  const auto r = replace_executable(dir.path() / "gone", elf());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("cannot read ")) << r.error();
  // The failure must come before a temporary file is left, so the directory stays empty.
  EXPECT_TRUE(names_in(dir.path()).empty());
}
