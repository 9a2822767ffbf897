#pragma once
// The program's own file, as /proc/self/exe named it when the process started. An update
// replaces that file by rename; /proc/self/exe then names the deleted old one, so a restart
// must start this path instead.
#include <filesystem>
#include <vector>

namespace kw::shell {

// Read on the first call, which start-up makes before anything can replace the file.
// Empty when it cannot be read.
const std::filesystem::path& executable_path();

// Starts the program's own file in place of this process with the arguments `argv` (ended
// by a null pointer). The new program gets standard input, output and error and no other
// descriptor, whoever opened it and however. Returns only when the program cannot be started.
void exec_own_file(char* const argv[]);

// The descriptors the process holds, in ascending order.
std::vector<int> open_descriptors();

// Ends the process at once with `status`, once the standard streams are flushed: tasks on the
// runtime and other threads are not waited for. A build with the leak sanitizer first reports
// what is no longer reachable, which an immediate end would skip.
[[noreturn]] void end_process(int status);

}  // namespace kw::shell
