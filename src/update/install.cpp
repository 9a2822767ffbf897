/*
 * Tests whether a package fits this build and swaps it in for the program's file. The two steps
 * are separate: replace_executable does not look at what it writes, so check_executable has to
 * come first. The replacement and the cleanup take the temporary file's name from one prefix,
 * which is how files left by an interrupted run are found again. The test and the replacement
 * report failures as text, while the cleanup passes over them in silence.
 */
#include "update/install.hpp"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace kw::update {

namespace {

#if defined(__x86_64__)
constexpr std::uint16_t our_machine = EM_X86_64;
#elif defined(__aarch64__)
constexpr std::uint16_t our_machine = EM_AARCH64;
#elif defined(__i386__)
constexpr std::uint16_t our_machine = EM_386;
#elif defined(__arm__)
constexpr std::uint16_t our_machine = EM_ARM;
#elif defined(__riscv)
constexpr std::uint16_t our_machine = EM_RISCV;
#else
#error "unknown machine"
#endif
constexpr unsigned char our_class = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
constexpr unsigned char our_data = std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

std::string errno_text(int error) { return std::generic_category().message(error); }

std::string temporary_prefix(const std::filesystem::path& target) {
  return fmt::format(".{}.update-", target.filename().string());
}

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // The signal came before any byte was taken, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return fail("cannot write the new program: " + errno_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));  // a short write goes on with the rest
  }
  return {};
}

std::expected<void, std::string> sync_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail("cannot open the program's folder: " + errno_text(errno));
  const int synced = ::fsync(fd);
  // Kept at once, because close may overwrite errno.
  const int error = errno;
  ::close(fd);
  if (synced != 0) return fail("cannot sync the program's folder: " + errno_text(error));
  return {};
}

// Writes, syncs and gives the temporary file its mode; the file is closed in every case.
std::expected<void, std::string> fill_temporary(int fd, std::string_view package, mode_t mode) {
  auto written = write_all(fd, package);
  // Synced before the rename: otherwise a crash could leave the program's name on a file whose
  // data never reached the disk.
  if (written && ::fsync(fd) != 0) written = fail("cannot sync the new program: " + errno_text(errno));
  if (written && ::fchmod(fd, mode) != 0) written = fail("cannot set the new program's mode: " + errno_text(errno));
  // close runs after a failure too, but its error counts only when there is no earlier one to
  // report.
  if (::close(fd) != 0 && written) written = fail("cannot write the new program: " + errno_text(errno));
  return written;
}

}  // namespace

std::expected<void, std::string> check_executable(std::string_view package) {
  // The size test keeps the header reads below within the package; the 32-bit header is the
  // smaller one and still covers every field read here.
  if (package.size() < sizeof(Elf32_Ehdr) || std::memcmp(package.data(), ELFMAG, SELFMAG) != 0)
    return fail("the package is not an ELF executable");
  const auto* ident = reinterpret_cast<const unsigned char*>(package.data());
  if (ident[EI_CLASS] != our_class) return fail("the package is built for another word size");
  if (ident[EI_DATA] != our_data) return fail("the package is built for another byte order");
  // e_machine follows e_ident and e_type in both classes, in the file's byte order.
  const auto lo = ident[EI_NIDENT + 2], hi = ident[EI_NIDENT + 3];
  // On a little-endian build the bytes 3E 00 give 0x3E | 0 << 8 = 62, which is EM_X86_64.
  const std::uint16_t machine = our_data == ELFDATA2LSB ? static_cast<std::uint16_t>(lo | hi << 8)
                                                        : static_cast<std::uint16_t>(hi | lo << 8);
  if (machine != our_machine) return fail(fmt::format("the package is built for another machine ({})", machine));
  return {};
}

std::expected<void, std::string> replace_executable(const std::filesystem::path& target, std::string_view package) {
  struct stat old {};
  if (::stat(target.c_str(), &old) != 0) return fail(fmt::format("cannot read {}: {}", target.string(), errno_text(errno)));
  const auto folder = target.parent_path();
  // Beside the target, because rename is atomic only within one file system.
  std::string temporary = (folder / (temporary_prefix(target) + "XXXXXX")).string();
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return fail("cannot create the new program beside the old one: " + errno_text(errno));
  // mkostemp makes the file with mode 0600, so the old mode has to be set; the mask drops the file
  // type: 0100755 is passed on as 0755.
  auto done = fill_temporary(fd, package, old.st_mode & 07777);
  if (done && ::rename(temporary.c_str(), target.c_str()) != 0)
    done = fail("cannot put the new program in place: " + errno_text(errno));
  if (!done) {
    ::unlink(temporary.c_str());
    return done;
  }
  return sync_folder(folder);
}

void remove_stale_temporaries(const std::filesystem::path& target) {
  std::error_code ec;
  const auto prefix = temporary_prefix(target);
  // Collected first and removed afterwards, so that the folder does not change while it is being
  // listed.
  std::vector<std::filesystem::path> stale;
  for (std::filesystem::directory_iterator it(target.parent_path(), ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with(prefix)) stale.push_back(it->path());
  for (const auto& path : stale) std::filesystem::remove(path, ec);
}

}  // namespace kw::update
