/*
 * Pulls one file's content out of an in-memory zip or tar archive with libarchive. open_reader
 * sets up a reader limited to built-in formats and filters over the bytes. extract_archive_entry
 * walks the headers until a regular file's name ends with the suffix, calls the writer's open, and
 * hands reading to copy_content, which streams the data to write in 64 KiB pieces. Only the first
 * match is extracted.
 */
#include "vcam/tools/tool_archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <memory>
#include <string>

#include <fmt/format.h>

namespace odb::vcam {
namespace {

struct ArchiveDeleter {
    // Lets unique_ptr free the reader on every return path.
    void operator()(archive* reader) const { archive_read_free(reader); }
};

std::string archive_error(archive* reader) {
    const char* text = archive_error_string(reader);
    // The library may have no error text set, hence the fallback.
    return text ? text : "unknown archive error";
}

// Only the formats and decompressors built into libarchive: none of them
// starts an outside program.
Result<std::unique_ptr<archive, ArchiveDeleter>> open_reader(std::string_view bytes) {
    std::unique_ptr<archive, ArchiveDeleter> reader(archive_read_new());
    if (!reader)
        return fail("Failed to open zip: out of memory");
    archive* a = reader.get();
    archive_read_support_format_zip(a);
    archive_read_support_format_tar(a);
    archive_read_support_format_gnutar(a);
    archive_read_support_filter_gzip(a);
    archive_read_support_filter_bzip2(a);
    archive_read_support_filter_xz(a);
    archive_read_support_filter_lzma(a);
    archive_read_support_filter_zstd(a);
    if (archive_read_open_memory(a, bytes.data(), bytes.size()) != ARCHIVE_OK)
        return fail(fmt::format("Failed to open zip: {}", archive_error(a)));
    return reader;
}

std::string entry_name(archive_entry* entry) {
    const char* name = archive_entry_pathname(entry);
    // Falls back to the UTF-8 form of the name; an entry with neither gets an empty name, which
    // matches only an empty suffix.
    if (!name)
        name = archive_entry_pathname_utf8(entry);
    std::string text = name ? name : "";
    // Backslash separators become slashes, so a suffix written with slashes matches either style
    // of name.
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

Result<void> copy_content(archive* reader, const EntryWriter& writer) {
    char buffer[65536];
    while (true) {
        la_ssize_t got = archive_read_data(reader, buffer, sizeof buffer);
        if (got < 0)
            return fail(fmt::format("Failed to extract: {}", archive_error(reader)));
        // Zero means the entry's data is finished.
        if (got == 0)
            return {};
        // A writer failure is wrapped with the writer's own error kept as its cause.
        if (auto written = writer.write(std::string_view(buffer, static_cast<std::size_t>(got))); !written)
            return fail(fmt::format("Failed to extract: {}", written.error().message()), written.error());
    }
}

}  // namespace

Result<void> extract_archive_entry(std::string_view archive_bytes, std::string_view entry_suffix,
                                   const EntryWriter& writer) {
    auto reader = TRY(open_reader(archive_bytes));
    // `first` is true only while the first header is being read.
    for (bool first = true;; first = false) {
        archive_entry* entry = nullptr;
        int status = archive_read_next_header(reader.get(), &entry);
        // Reaching the end without a match falls to the not-found error below.
        if (status == ARCHIVE_EOF)
            break;
        // The format is only known once the first header is read.
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN)
            return fail(fmt::format("{}{}", first ? "Failed to open zip: " : "Failed to read zip entry: ",
                                    archive_error(reader.get())));
        // Directories, links and other non-regular entries are skipped even when their names
        // match.
        if (archive_entry_filetype(entry) != AE_IFREG || !entry_name(entry).ends_with(entry_suffix))
            continue;
        TRY(writer.open());
        // Returns on the first match; later entries are never read.
        return copy_content(reader.get(), writer);
    }
    return fail(fmt::format("'{}' not found in zip archive", entry_suffix));
}

}  // namespace odb::vcam
