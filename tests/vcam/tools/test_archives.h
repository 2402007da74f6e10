#pragma once

// Archives built the way tool downloads come: zip and tar through libarchive's
// writer, and zip members in the methods its writer lacks (bzip2, LZMA, XZ,
// Zstandard) laid out by hand around the real compressors' output.

#include <cstdint>
#include <string>
#include <vector>

namespace odb::testing {

struct ArchiveMember {
    std::string name;
    std::string content;
    bool directory = false;
};

// ARCHIVE_FILTER_NONE, _GZIP, _BZIP2, _XZ, _LZMA or _ZSTD.
std::string tar_archive(int filter, const std::vector<ArchiveMember>& members);
// "store" or "deflate".
std::string zip_archive(const std::string& compression, const std::vector<ArchiveMember>& members);

// Zip compression methods.
enum class ZipMethod : std::uint16_t { store = 0, deflate = 8, bzip2 = 12, lzma = 14, zstd = 93, xz = 95 };
// One member per entry in `method`; `bad_crc` gives each a wrong checksum.
std::string hand_zip(ZipMethod method, const std::vector<ArchiveMember>& members, bool bad_crc = false);

}  // namespace odb::testing
