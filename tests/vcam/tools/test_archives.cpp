#include "vcam/tools/test_archives.h"

#include <archive.h>
#include <archive_entry.h>
#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <stdexcept>

namespace odb::testing {
namespace {

la_ssize_t append_to(archive*, void* out, const void* data, std::size_t size) {
    static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
    return static_cast<la_ssize_t>(size);
}

std::string write_archive(archive* writer, const std::vector<ArchiveMember>& members) {
    std::string out;
    if (archive_write_open(writer, &out, nullptr, append_to, nullptr) != ARCHIVE_OK)
        throw std::runtime_error(archive_error_string(writer));
    for (const auto& member : members) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, member.name.c_str());
        archive_entry_set_filetype(entry, member.directory ? AE_IFDIR : AE_IFREG);
        archive_entry_set_perm(entry, 0755);
        archive_entry_set_size(entry, static_cast<la_int64_t>(member.content.size()));
        archive_write_header(writer, entry);
        if (!member.content.empty())
            archive_write_data(writer, member.content.data(), member.content.size());
        archive_entry_free(entry);
    }
    archive_write_close(writer);
    archive_write_free(writer);
    return out;
}

void put16(std::string& out, std::uint32_t value) {
    out += static_cast<char>(value & 0xff);
    out += static_cast<char>((value >> 8) & 0xff);
}
void put32(std::string& out, std::uint32_t value) {
    put16(out, value & 0xffff);
    put16(out, value >> 16);
}

std::string compress(ZipMethod method, const std::string& content) {
    switch (method) {
    case ZipMethod::store: return content;
    case ZipMethod::deflate: {
        z_stream stream{};
        deflateInit2(&stream, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
        std::string out(deflateBound(&stream, content.size()), '\0');
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
        stream.avail_in = static_cast<uInt>(content.size());
        stream.next_out = reinterpret_cast<Bytef*>(out.data());
        stream.avail_out = static_cast<uInt>(out.size());
        deflate(&stream, Z_FINISH);
        out.resize(stream.total_out);
        deflateEnd(&stream);
        return out;
    }
    case ZipMethod::bzip2: {
        std::string out(content.size() + content.size() / 100 + 600, '\0');
        unsigned length = static_cast<unsigned>(out.size());
        BZ2_bzBuffToBuffCompress(out.data(), &length, const_cast<char*>(content.data()),
                                 static_cast<unsigned>(content.size()), 9, 0, 0);
        out.resize(length);
        return out;
    }
    case ZipMethod::xz: {
        std::string out(lzma_stream_buffer_bound(content.size()), '\0');
        std::size_t used = 0;
        lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const std::uint8_t*>(content.data()),
                                content.size(), reinterpret_cast<std::uint8_t*>(out.data()), &used, out.size());
        out.resize(used);
        return out;
    }
    case ZipMethod::lzma: {
        // Version 9.20, five property bytes, then the raw LZMA stream with its end marker.
        lzma_options_lzma options{};
        lzma_lzma_preset(&options, 6);
        lzma_filter filters[] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
        std::uint32_t properties_size = 0;
        lzma_properties_size(&properties_size, &filters[0]);
        std::string properties(properties_size, '\0');
        lzma_properties_encode(&filters[0], reinterpret_cast<std::uint8_t*>(properties.data()));
        std::string out(content.size() * 2 + 1024, '\0');
        std::size_t used = 0;
        lzma_raw_buffer_encode(filters, nullptr, reinterpret_cast<const std::uint8_t*>(content.data()), content.size(),
                               reinterpret_cast<std::uint8_t*>(out.data()), &used, out.size());
        out.resize(used);
        std::string header;
        header += '\x09';
        header += '\x14';
        put16(header, properties_size);
        return header + properties + out;
    }
    case ZipMethod::zstd: {
        std::string out(ZSTD_compressBound(content.size()), '\0');
        out.resize(ZSTD_compress(out.data(), out.size(), content.data(), content.size(), 3));
        return out;
    }
    }
    return content;
}

}  // namespace

std::string tar_archive(int filter, const std::vector<ArchiveMember>& members) {
    // Debian's libarchive writes zstd only through an outside zstd program.
    if (filter == ARCHIVE_FILTER_ZSTD)
        return compress(ZipMethod::zstd, tar_archive(ARCHIVE_FILTER_NONE, members));
    archive* writer = archive_write_new();
    archive_write_set_format_pax_restricted(writer);
    archive_write_add_filter(writer, filter);
    return write_archive(writer, members);
}

std::string zip_archive(const std::string& compression, const std::vector<ArchiveMember>& members) {
    archive* writer = archive_write_new();
    archive_write_set_format_zip(writer);
    archive_write_set_options(writer, ("zip:compression=" + compression).c_str());
    return write_archive(writer, members);
}

std::string hand_zip(ZipMethod method, const std::vector<ArchiveMember>& members, bool bad_crc) {
    std::string out;
    std::string directory;
    for (const auto& member : members) {
        std::string data = compress(method, member.content);
        std::uint32_t crc = static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(member.content.data()), static_cast<uInt>(member.content.size())));
        if (bad_crc)
            crc ^= 0xffffffffu;
        std::uint16_t flags = method == ZipMethod::lzma ? 0x0002 : 0;  // LZMA: the stream has an end marker
        std::uint32_t offset = static_cast<std::uint32_t>(out.size());
        auto common = [&](std::string& header) {
            put16(header, 63);  // version needed
            put16(header, flags);
            put16(header, static_cast<std::uint16_t>(method));
            put16(header, 0);  // time
            put16(header, 0x21);  // date
            put32(header, crc);
            put32(header, static_cast<std::uint32_t>(data.size()));
            put32(header, static_cast<std::uint32_t>(member.content.size()));
            put16(header, static_cast<std::uint16_t>(member.name.size()));
            put16(header, 0);  // extra
        };
        put32(out, 0x04034b50);
        common(out);
        out += member.name;
        out += data;

        put32(directory, 0x02014b50);
        put16(directory, 0x0314);  // made by Unix
        common(directory);
        put16(directory, 0);  // comment
        put16(directory, 0);  // disk
        put16(directory, 0);  // internal attributes
        put32(directory, (member.directory ? 0040755u : 0100755u) << 16);
        put32(directory, offset);
        directory += member.name;
    }
    std::uint32_t directory_offset = static_cast<std::uint32_t>(out.size());
    out += directory;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<std::uint16_t>(members.size()));
    put16(out, static_cast<std::uint16_t>(members.size()));
    put32(out, static_cast<std::uint32_t>(directory.size()));
    put32(out, directory_offset);
    put16(out, 0);
    return out;
}

}  // namespace odb::testing
