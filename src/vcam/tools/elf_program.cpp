/*
 * Decides whether a file, seen only through the bounded read callback of ElfFile, is a whole
 * executable for a given machine, and finds the running program's own machine from /proc/self/exe.
 * not_an_executable_for checks the identification bytes and then picks the 32- or 64-bit
 * instantiation of not_a_whole_executable. That instantiation reads the header, the program header
 * table, every segment's file range and the section header table's extent, and calls marked_pie on
 * the dynamic segment for ET_DYN files without an interpreter. Each check returns a reason string,
 * and none means the file is accepted.
 */
#include "vcam/tools/elf_program.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "core/file_descriptor.h"

namespace odb::vcam {
namespace {

// Linux loads no program whose program header table is larger.
constexpr std::uint64_t kProgramHeadersLimit = 64 * 1024;
// Dynamic entries are read this many at a time.
constexpr std::size_t kDynamicBatch = 64;

// True when offset..offset+length fits in a file of file_size bytes; subtracting from file_size
// rather than adding to offset keeps a huge offset or length from wrapping. Example: size 100,
// offset 90, length 20 gives 20 <= 10, false.
bool inside(std::uint64_t file_size, std::uint64_t offset, std::uint64_t length) {
    return offset <= file_size && length <= file_size - offset;
}

// Whether `count` entries of `entry_size` bytes from `offset` lie inside, without overflow.
bool table_inside(std::uint64_t file_size, std::uint64_t offset, std::uint64_t count, std::uint64_t entry_size) {
    // entry_size must be nonzero since it divides; count is compared with how many whole entries
    // fit, so count * entry_size is never formed. Example: size 1000, offset 200, entry 64 lets at
    // most 800 / 64 = 12 entries fit.
    return offset <= file_size && count <= (file_size - offset) / entry_size;
}

// Reads `count` consecutive T objects into memory starting at `into`, so arrays pass their first
// element; the length is computed in 64 bits and bound-checked before file.read, so the callback
// is only ever asked for ranges inside the file.
template <class T>
bool read_inside(const ElfFile& file, std::uint64_t offset, T& into, std::size_t count = 1) {
    std::uint64_t length = static_cast<std::uint64_t>(sizeof(T)) * count;
    return inside(file.size, offset, length) && file.read(offset, &into, static_cast<std::size_t>(length));
}

// Whether the dynamic segment marks the file as a position-independent executable.
template <class Dyn>
bool marked_pie(const ElfFile& file, std::uint64_t offset, std::uint64_t length) {
    // A fixed stack batch: a dynamic segment of any length is scanned in pieces of kDynamicBatch
    // entries, so memory use does not depend on p_filesz.
    Dyn batch[kDynamicBatch];
    // Trailing bytes that make no whole entry are ignored; a length shorter than one entry returns
    // false at once.
    for (std::uint64_t left = length / sizeof(Dyn); left > 0;) {
        auto count = static_cast<std::size_t>(std::min<std::uint64_t>(left, kDynamicBatch));
        if (!read_inside(file, offset, batch[0], count))
            return false;
        for (std::size_t i = 0; i < count; ++i) {
            // DT_NULL ends the dynamic array, so entries after it, even in the same batch, are
            // never looked at.
            if (batch[i].d_tag == DT_NULL)
                return false;
            if (batch[i].d_tag == DT_FLAGS_1 && (batch[i].d_un.d_val & DF_1_PIE) != 0)
                return true;
        }
        left -= count;
        // `left` counts the whole entries still in the segment, so offset stays within the
        // segment's range, and each read still goes through read_inside.
        offset += count * sizeof(Dyn);
    }
    return false;
}

// The class's own checks, once the identification bytes are this machine's
// (so the fields read in the running program's byte order).
template <class Ehdr, class Phdr, class Shdr, class Dyn>
std::optional<std::string> not_a_whole_executable(const ElfFile& file, const ElfMachine& own) {
    Ehdr header{};
    if (!read_inside(file, 0, header))
        return std::string("it ends inside its ELF header");
    // Relocatable objects, core files and other types are refused here; ET_DYN passes on to the
    // shared-library test at the end.
    if (header.e_type != ET_EXEC && header.e_type != ET_DYN)
        return fmt::format("it is an ELF file of type {}, not an executable", header.e_type);
    if (header.e_machine != own.machine)
        return fmt::format("it is built for machine {}, this one is {}", header.e_machine, own.machine);

    // The table is read straight into Phdr objects, so its entries must have exactly that size.
    if (header.e_phentsize != sizeof(Phdr))
        return fmt::format("its program headers have an unknown size of {} bytes", header.e_phentsize);
    // e_phnum is 16 bits, so this product cannot overflow. With 56-byte 64-bit headers the limit
    // admits 65536 / 56 = 1170 of them; with 32-byte 32-bit headers, 2048.
    std::uint64_t table_size = std::uint64_t{header.e_phnum} * sizeof(Phdr);
    if (table_size == 0)
        return std::string("it has no program headers");
    if (table_size > kProgramHeadersLimit)
        return fmt::format("it has {} program headers, more than the system loads", header.e_phnum);
    // Not empty here, because table_size is above zero, so segments[0] is a valid start for the
    // read.
    std::vector<Phdr> segments(header.e_phnum);
    if (!read_inside(file, header.e_phoff, segments[0], segments.size()))
        return std::string("its program headers end past the end of the file");

    bool interpreter = false;
    std::optional<Phdr> dynamic;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const Phdr& segment = segments[i];
        // Only each segment's file range is checked; its addresses and memory size are not.
        if (!inside(file.size, segment.p_offset, segment.p_filesz))
            return fmt::format("segment {} ends past the end of the file", i);
        interpreter = interpreter || segment.p_type == PT_INTERP;
        // Only the first PT_DYNAMIC segment is kept for the PIE test.
        if (segment.p_type == PT_DYNAMIC && !dynamic)
            dynamic = segment;
    }

    // An e_shoff of 0 means no section header table, which is accepted.
    if (header.e_shoff != 0) {
        if (header.e_shentsize != sizeof(Shdr))
            return fmt::format("its section headers have an unknown size of {} bytes", header.e_shentsize);
        // With many sections, the first header holds their count.
        std::uint64_t sections = header.e_shnum;
        Shdr first{};
        // With e_shnum 0 and a table present, the count comes from header zero's sh_size; a count
        // of 0 found there still passes the extent check below.
        if (sections == 0) {
            if (!read_inside(file, header.e_shoff, first))
                return std::string("its section header table ends past the end of the file");
            sections = first.sh_size;
        }
        // Only the table's extent is checked, not the sections it describes.
        if (!table_inside(file.size, header.e_shoff, sections, sizeof(Shdr)))
            return std::string("its section header table ends past the end of the file");
    }

    // ET_DYN counts as an executable with a PT_INTERP segment or a DT_FLAGS_1 entry carrying
    // DF_1_PIE; otherwise it is taken for a shared library. ET_EXEC skips this test.
    if (header.e_type == ET_DYN && !interpreter &&
        !(dynamic && marked_pie<Dyn>(file, dynamic->p_offset, dynamic->p_filesz)))
        return std::string("it is a shared library, not an executable");
    return std::nullopt;
}

}  // namespace

std::optional<ElfMachine> own_elf_machine() {
    // A function-local static: the lambda runs once, under the language's thread-safe
    // initialisation, and every later call returns the same result, a failure included.
    static const std::optional<ElfMachine> own = []() -> std::optional<ElfMachine> {
        FileDescriptor self(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
        // e_machine sits alike in 32- and 64-bit headers.
        unsigned char start[offsetof(Elf64_Ehdr, e_machine) + 2];
        if (!self || ::pread(self.get(), start, sizeof start, 0) != static_cast<ssize_t>(sizeof start))
            return std::nullopt;
        ElfMachine machine{start[EI_CLASS], start[EI_DATA], 0};
        // Copied raw in the running program's byte order; the file being the running program, it
        // matches. The candidate's e_machine is read the same way only after its EI_DATA has
        // matched.
        std::memcpy(&machine.machine, start + offsetof(Elf64_Ehdr, e_machine), sizeof machine.machine);
        return machine;
    }();
    return own;
}

std::optional<std::string> not_an_executable_for(const ElfFile& file, const ElfMachine& machine) {
    unsigned char ident[EI_NIDENT];
    // Reading the identification bytes first also refuses any file shorter than EI_NIDENT bytes.
    if (!read_inside(file, 0, ident) || std::memcmp(ident, ELFMAG, SELFMAG) != 0)
        return std::string("it is no ELF program");
    // Matching class and byte order here is what lets not_a_whole_executable read header fields in
    // native order.
    if (ident[EI_CLASS] != machine.word_class || ident[EI_DATA] != machine.byte_order)
        return std::string("it is built for another kind of machine");
    if (ident[EI_OSABI] != ELFOSABI_SYSV && ident[EI_OSABI] != ELFOSABI_GNU)
        return fmt::format("it is built for OS ABI {}, not System V or GNU/Linux", ident[EI_OSABI]);
    // word_class equals the file's class by now, so the instantiation chosen fits the file's
    // layout.
    if (machine.word_class == ELFCLASS64)
        return not_a_whole_executable<Elf64_Ehdr, Elf64_Phdr, Elf64_Shdr, Elf64_Dyn>(file, machine);
    return not_a_whole_executable<Elf32_Ehdr, Elf32_Phdr, Elf32_Shdr, Elf32_Dyn>(file, machine);
}

}  // namespace odb::vcam
