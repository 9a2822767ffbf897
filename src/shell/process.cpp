#include "shell/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <system_error>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_LEAK__)
#define KW_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define KW_LEAK_CHECK 1
#endif
#endif
#ifdef KW_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace kw::shell {

namespace {

// Every descriptor above standard error is marked close-on-exec, not closed: other threads
// still run until the exec and may be using one.
void close_on_exec_above_stderr() {
  if (::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
  for (const int fd : open_descriptors())
    if (fd > 2) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

}  // namespace

const std::filesystem::path& executable_path() {
  static const std::filesystem::path path = [] {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : p;
  }();
  return path;
}

void exec_own_file(char* const argv[]) {
  close_on_exec_above_stderr();
  const auto& path = executable_path();
  ::execv(path.empty() ? "/proc/self/exe" : path.c_str(), argv);
}

void end_process(int status) {
  std::fflush(nullptr);
#ifdef KW_LEAK_CHECK
  // A leak found ends the process here, with the sanitizer's exit status.
  __lsan_do_leak_check();
#endif
  ::_exit(status);
}

std::vector<int> open_descriptors() {
  std::vector<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return fds;
  while (const dirent* entry = ::readdir(dir)) {
    int fd = -1;
    const char* name = entry->d_name;
    if (std::from_chars(name, name + std::strlen(name), fd).ec == std::errc{} && fd != ::dirfd(dir)) fds.push_back(fd);
  }
  ::closedir(dir);
  std::ranges::sort(fds);
  return fds;
}

}  // namespace kw::shell
