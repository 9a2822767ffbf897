#pragma once
// Bytes that start like an ELF executable of this machine's kind.
#include <elf.h>

#include <cstring>
#include <string>

namespace kw::test {

// `field` >= 0 sets that byte to `value`, to make a foreign file.
inline std::string elf_bytes(std::size_t size = 4096, int field = -1, unsigned char value = 0) {
  std::string bytes(size, '\0');
  for (std::size_t i = sizeof(Elf64_Ehdr); i < size; ++i) bytes[i] = static_cast<char>(i * 7);
  Elf64_Ehdr header{};
  std::memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = ELFCLASS64;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_ident[EI_VERSION] = EV_CURRENT;
  header.e_type = ET_DYN;
  header.e_machine = EM_X86_64;
  std::memcpy(bytes.data(), &header, sizeof header);
  if (field >= 0) bytes[static_cast<std::size_t>(field)] = static_cast<char>(value);
  return bytes;
}

}  // namespace kw::test
