/*
 * Opens a library file, checks that its ELF header fits this process, finds the first dynamic
 * symbol table through the section headers, and collects those of the asked names that the table
 * defines. ElfFile bounds each read by the size taken at opening, so the later steps work on
 * copies in memory. A step that cannot go on throws ReadFailure, which readElfExports turns into
 * the error text.
 */
#include "elf_exports.hpp"

#include "file_descriptor_io.hpp"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>

namespace ek {

namespace {

// The class of ELF file this process loads.
#if UINTPTR_MAX == UINT64_MAX
using Header = Elf64_Ehdr;
using Section = Elf64_Shdr;
using Symbol = Elf64_Sym;
constexpr unsigned char NATIVE_CLASS = ELFCLASS64;
#else
using Header = Elf32_Ehdr;
using Section = Elf32_Shdr;
using Symbol = Elf32_Sym;
constexpr unsigned char NATIVE_CLASS = ELFCLASS32;
#endif

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr unsigned char NATIVE_DATA = ELFDATA2LSB;
#else
constexpr unsigned char NATIVE_DATA = ELFDATA2MSB;
#endif

// Not derived from std::exception, so a handler for that type does not catch it. Other exceptions,
// such as std::bad_alloc, pass through readElfExports to its caller.
class ReadFailure {
public:
    explicit ReadFailure(std::string reason) : reason_(std::move(reason)) {}
    const std::string &reason() const noexcept { return reason_; }

private:
    std::string reason_;
};

class ElfFile {
public:
    explicit ElfFile(const std::string &path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        struct stat status {};
        if (fd_ < 0 || ::fstat(fd_, &status) != 0) {
            throw ReadFailure(std::strerror(errno));
        }
        size_ = static_cast<uint64_t>(status.st_size);
    }
    ~ElfFile() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    // The object owns the descriptor; a copy would close it a second time.
    ElfFile(const ElfFile &) = delete;
    ElfFile &operator=(const ElfFile &) = delete;

    // `size` bytes at `offset`, which must lie inside the file as it was when opened.
    std::unique_ptr<char[]> read(const uint64_t offset, const uint64_t size, const char *what) const {
        // Compared by subtraction because offset + size could wrap around for values taken from
        // the file. With a size of 100, offset 90 and size 20 fail since 20 > 10; testing the
        // offset first keeps the subtraction from going below zero.
        if (offset > size_ || size > size_ - offset) {
            throw ReadFailure(std::string(what) + " lies outside the file");
        }
        auto bytes = std::make_unique<char[]>(size);
        uint64_t done = 0;
        // A read may return fewer bytes than asked. A result of 0, as when the file was shortened
        // after opening, has to end the loop, which would otherwise never finish.
        while (done < size) {
            const ssize_t got = readAt(fd_, bytes.get() + done, size - done, static_cast<off_t>(offset + done));
            if (got <= 0) {
                throw ReadFailure(std::string(what) + " cannot be read");
            }
            done += static_cast<uint64_t>(got);
        }
        return bytes;
    }

    // T must be trivially copyable, since its bytes are filled straight from the file.
    template <typename T>
    T readRecord(const uint64_t offset, const char *what) const {
        T record;
        std::memcpy(&record, read(offset, sizeof(T), what).get(), sizeof(T));
        return record;
    }

    uint64_t size() const noexcept { return size_; }

private:
    int fd_;
    uint64_t size_ = 0;
};

Header readHeader(const ElfFile &file) {
    if (file.size() < sizeof(Header)) {
        throw ReadFailure("file too short");
    }
    const auto header = file.readRecord<Header>(0, "ELF header");
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) {
        throw ReadFailure("invalid ELF header");
    }
    // e_ident is a byte array at the same place in both classes, so class and byte order are
    // settled before the wider fields are trusted.
    if (header.e_ident[EI_CLASS] != NATIVE_CLASS) {
        throw ReadFailure("wrong ELF class");
    }
    if (header.e_ident[EI_DATA] != NATIVE_DATA) {
        throw ReadFailure("ELF file data encoding not native");
    }
    if (header.e_type != ET_DYN) {
        throw ReadFailure("not a shared object");
    }
    // The section table is stepped through in units of sizeof(Section), so another entry size
    // would misplace each entry after the first.
    if (header.e_shentsize != sizeof(Section)) {
        throw ReadFailure("ELF section header size not supported");
    }
    return header;
}

// The dynamic symbol table and the names it points into, both checked to lie inside the file.
struct SymbolTable {
    std::unique_ptr<char[]> symbols;
    uint64_t count = 0;
    std::unique_ptr<char[]> names;
    uint64_t namesSize = 0;
};

SymbolTable readDynamicSymbols(const ElfFile &file, const Header &header) {
    // Section 0 is always null; a count of 0 (or one held in section 0, for huge tables) leaves nothing to read.
    const uint64_t sectionCount = header.e_shnum;
    if (header.e_shoff == 0 || sectionCount == 0) {
        throw ReadFailure("no section headers");
    }
    const auto sections = file.read(header.e_shoff, sectionCount * sizeof(Section), "section header table");
    // Does not check the index: callers keep it below sectionCount.
    const auto section = [&sections](const uint64_t index) {
        Section record;
        std::memcpy(&record, sections.get() + index * sizeof(Section), sizeof(Section));
        return record;
    };

    for (uint64_t index = 1; index < sectionCount; index++) {
        const Section symbols = section(index);
        if (symbols.sh_type != SHT_DYNSYM) {
            continue;
        }
        // sh_link is the index of the section holding the names; 0 would be the null section.
        if (symbols.sh_entsize != sizeof(Symbol) || symbols.sh_link == 0 || symbols.sh_link >= sectionCount) {
            throw ReadFailure("malformed dynamic symbol table");
        }
        const Section names = section(symbols.sh_link);
        if (names.sh_type != SHT_STRTAB || names.sh_size == 0) {
            throw ReadFailure("malformed dynamic symbol names");
        }

        SymbolTable table;
        // Rounds down, so a trailing partial entry is ignored: with 24-byte symbols, 100 bytes
        // give 4 entries and 96 bytes are read.
        table.count = symbols.sh_size / sizeof(Symbol);
        table.symbols = file.read(symbols.sh_offset, table.count * sizeof(Symbol), "dynamic symbol table");
        table.namesSize = names.sh_size;
        table.names = file.read(names.sh_offset, names.sh_size, "dynamic symbol names");
        return table;
    }
    throw ReadFailure("no dynamic symbol table");
}

} // namespace

ElfExports readElfExports(const std::string &path, const std::vector<std::string_view> &names) {
    ElfExports exports;
    try {
        const ElfFile file(path);
        const Header header = readHeader(file);
        const SymbolTable table = readDynamicSymbols(file, header);

        for (uint64_t index = 0; index < table.count; index++) {
            Symbol symbol;
            std::memcpy(&symbol, table.symbols.get() + index * sizeof(Symbol), sizeof(Symbol));
            const unsigned binding = ELF64_ST_BIND(symbol.st_info);
            // Undefined symbols are imports, and local ones cannot be looked up from outside. The
            // name offset must be below namesSize or the subtraction for `room` would wrap.
            if (symbol.st_shndx == SHN_UNDEF || (binding != STB_GLOBAL && binding != STB_WEAK) ||
                symbol.st_name >= table.namesSize) {
                continue;
            }
            const char *name = table.names.get() + symbol.st_name;
            const size_t room = table.namesSize - symbol.st_name;
            // With 10 bytes of names and st_name 7, room is 3; a length of 3 means no terminator
            // was found.
            const size_t length = strnlen(name, room);
            if (length == room) {
                continue; // not terminated inside the table
            }
            for (const std::string_view wanted : names) {
                if (wanted == std::string_view(name, length)) {
                    exports.defined.emplace(wanted);
                }
            }
        }
    } catch (const ReadFailure &failure) {
        exports.error = failure.reason();
        exports.defined.clear();
    }
    return exports;
}

} // namespace ek
