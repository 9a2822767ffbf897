#pragma once
// Libraries opened when their first feature is used rather than with the program: each one the
// loader maps and binds at exec delays the first window. A table of the functions a caller
// uses is filled once, from the library named by its run-time file name.
#include <expected>
#include <string>

namespace kw::base {

// A table's member for the library's symbol `name`, typed from the library's own declaration.
#define KW_LIBRARY_POINTER(name) decltype(&::name) name = nullptr;
// Binds that member, in a `bind_all(SharedLibrary& library, Table& table)`.
#define KW_LIBRARY_BIND(name) library.bind(table.name, #name);

class SharedLibrary {
 public:
  // Opens `file` for good: what it made may live until the process ends.
  static std::expected<SharedLibrary, std::string> open(const char* file);

  // Points `slot` at the symbol `name`; the first name the library lacks is kept for `check`.
  template <class Pointer>
  void bind(Pointer& slot, const char* name) {
    slot = reinterpret_cast<Pointer>(find(name));
    if (!slot && missing_.empty()) missing_ = name;
  }
  // Whether every name bound so far was found.
  std::expected<void, std::string> check() const;

 private:
  SharedLibrary(void* handle, const char* file) : handle_(handle), file_(file) {}
  void* find(const char* name) const;

  void* handle_;
  const char* file_;
  std::string missing_;
};

// The table of `file`, each member bound by `bind_all(library, table)`, opened at the first call:
// every later call answers what the first one found. Each library has a table type of its own.
template <class Table>
std::expected<const Table*, std::string> library_table(const char* file, void (*bind_all)(SharedLibrary&, Table&)) {
  static const auto opened = [&]() -> std::expected<Table, std::string> {
    auto library = SharedLibrary::open(file);
    if (!library) return std::unexpected(library.error());
    Table table;
    bind_all(*library, table);
    if (auto complete = library->check(); !complete) return std::unexpected(complete.error());
    return table;
  }();
  if (!opened) return std::unexpected(opened.error());
  return &*opened;
}

}  // namespace kw::base
