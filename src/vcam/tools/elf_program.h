#pragma once

// Whether a downloaded file is a whole ELF executable this machine runs.
// The file is reached only through reads of ranges checked to lie inside
// it, so a file cut short, or headers that point anywhere, are refusals.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace odb::vcam {

// What a program for this machine shares with the running one.
struct ElfMachine {
    unsigned char word_class = 0;  // EI_CLASS
    unsigned char byte_order = 0;  // EI_DATA
    std::uint16_t machine = 0;     // e_machine
};

// The running program's; none when its own file cannot be read.
std::optional<ElfMachine> own_elf_machine();

// A file of `size` bytes: `read` fills `length` bytes from `offset`, a range
// that lies inside the file, and is false when it could not.
struct ElfFile {
    std::uint64_t size = 0;
    std::function<bool(std::uint64_t offset, void* into, std::size_t length)> read;
};

// Why `file` is not an executable for `machine`; none when it is one: an
// ELF file of that class, byte order and machine, for System V or GNU/Linux,
// either ET_EXEC or position-independent (ET_DYN with an interpreter, or
// marked DF_1_PIE), whose every segment and section header table lie inside
// the file.
std::optional<std::string> not_an_executable_for(const ElfFile& file, const ElfMachine& machine);

}  // namespace odb::vcam
