// Downloaded programs: whatever the bytes, the check reads only ranges
// inside the file, and an executable it takes has the running program's
// class, byte order and machine.

#include <elf.h>

#include <cstring>

#include "fuzz_check.h"
#include "vcam/tools/elf_program.h"

using namespace odb;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto own = vcam::own_elf_machine();
    if (!own)
        fuzz::check_failed("the fuzzer's own ELF header could not be read");
    vcam::ElfFile file{size, [data, size](std::uint64_t offset, void* into, std::size_t length) {
                           if (offset > size || length > size - offset)
                               fuzz::check_failed("a read of {} bytes at {} in a file of {}", length, offset, size);
                           std::memcpy(into, data + offset, length);
                           return true;
                       }};
    if (!vcam::not_an_executable_for(file, *own)) {
        if (size < EI_NIDENT || data[EI_CLASS] != own->word_class || data[EI_DATA] != own->byte_order)
            fuzz::check_failed("an executable of another class or byte order was taken");
        std::uint16_t machine = 0;
        std::memcpy(&machine, data + offsetof(Elf64_Ehdr, e_machine), sizeof machine);
        if (machine != own->machine)
            fuzz::check_failed("an executable for machine {} was taken", machine);
    }
    return 0;
}
