/*
 * Fetches tool programs over HTTP into memory, checks a pinned SHA-256 and puts the program under
 * its destination name only once it passes the ELF check. download_and_extract holds a lock per
 * destination, skips all work when something is already there, then calls fetch, the hash check
 * and extract. extract either writes the body straight into a TempProgram or streams an archive
 * entry into it, and TempProgram::finish checks, makes executable, syncs and renames.
 * download_dependencies runs go2rtc on a second thread while ffmpeg runs on the caller's.
 */
#include "vcam/tools/tool_download.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>
#include <future>
#include <system_error>

#include <fmt/format.h>

#include "core/atomic_file.h"
#include "core/file_descriptor.h"
#include "core/log.h"
#include "core/os_error.h"
#include "core/version.h"
#include "vcam/tools/app_data.h"
#include "vcam/tools/elf_program.h"
#include "vcam/tools/tool_archive.h"
#include "vcam/tools/tool_build_settings.h"

namespace odb::vcam {
namespace {

constexpr const char* kTarget = "app_lib";
constexpr std::string_view kStatusError = "Download returned HTTP ";

// Needs libsodium initialised; download_and_extract calls sodium_init just before using this.
std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    std::string hex;
    for (unsigned char byte : digest)
        hex += fmt::format("{:02x}", byte);
    return hex;
}

// Both sides of the hash comparison are lowercased by the caller, so a pin written in uppercase
// hex still matches.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The last path segment of the address, without query or fragment.
std::string_view file_name_of(std::string_view url) {
    // Example: a path ending in /tool.tar.gz?x=1#top gives tool.tar.gz.
    url = url.substr(0, url.find_first_of("?#"));
    auto slash = url.rfind('/');
    // An address with no slash is returned whole.
    return slash == std::string_view::npos ? url : url.substr(slash + 1);
}

Result<std::string> fetch(std::string_view url, const DownloadOptions& options) {
    std::string body;
    // Set by the piece callback once any body has arrived, so a failure is told as a failed read
    // of the body rather than a failed download.
    bool body_started = false;
    platform::BodySink into_memory = [&body](std::string_view piece) -> Result<void> {
        body.append(piece);
        return {};
    };
    platform::PieceCallback on_piece = [&body_started](std::size_t, std::optional<std::uint64_t>) { body_started = true; };
    // options.size_limit is passed as the download's size bound; the body is gathered into `body`
    // piece by piece.
    auto response = platform::http_download(url, options.http, "*/*", options.size_limit, into_memory, on_piece, kStatusError);
    if (!response) {
        const Error& error = response.error();
        // For a status error the message is rebuilt from the numeric code alone.
        if (error.kind() == ErrorKind::http_status) {
            // Written as the standard phrase, never one the server made up.
            std::string_view phrase = platform::reason_phrase(error.code());
            return std::unexpected(Error(
                ErrorKind::http_status,
                fmt::format("{}{} {}", kStatusError, error.code(), phrase.empty() ? "<unknown status code>" : phrase),
                error.code()));
        }
        // The original error is kept as the cause.
        return fail(fmt::format("{}{}", body_started ? "Failed to read download: " : "Download failed: ", error.message()),
                    error);
    }
    return body;
}

// Why the file just written is not an executable for this machine; none
// when it is one. Read back through the descriptor it was written with.
std::optional<std::string> not_a_program_here(const FileDescriptor& file, std::uint64_t size) {
    auto own = own_elf_machine();
    if (!own)
        return "this program's own header could not be read";
    // Reads back through the descriptor that wrote the file, opened read-write, looping over short
    // reads; a read of 0 bytes before the range is filled counts as failure.
    ElfFile written{size, [&file](std::uint64_t offset, void* into, std::size_t length) {
                        auto* bytes = static_cast<char*>(into);
                        while (length > 0) {
                            ssize_t got = ::pread(file.get(), bytes, length, static_cast<off_t>(offset));
                            if (got < 0 && errno == EINTR)
                                continue;
                            if (got <= 0)
                                return false;
                            bytes += got;
                            offset += static_cast<std::uint64_t>(got);
                            length -= static_cast<std::size_t>(got);
                        }
                        return true;
                    }};
    return not_an_executable_for(written, *own);
}

// The temp file, written and made executable only once the whole entry is
// in it, bounded in size and checked to be a whole program for this machine.
class TempProgram {
public:
    TempProgram(std::filesystem::path path, std::uint64_t size_limit) : path_(std::move(path)), size_limit_(size_limit) {}

    Result<void> open() {
        // O_TRUNC lets a temp file left by an earlier try be written over; mode 0644 keeps it
        // non-executable until finish.
        file_.reset(::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!file_)
            return fail(fmt::format("Failed to create temp file: {}", os_error_text(errno)));
        return {};
    }
    Result<void> write(std::string_view piece) {
        // Compared with the room left rather than by adding, so written_ never passes size_limit_
        // and nothing wraps. Example: limit 100, written 90, piece 20 gives 20 > 10, refused.
        if (piece.size() > size_limit_ - written_) {
            oversized_ = true;
            return fail(fmt::format("the program is larger than the limit of {} bytes", size_limit_));
        }
        // Counted before the bytes are written.
        written_ += piece.size();
        while (!piece.empty()) {
            ssize_t written = ::write(file_.get(), piece.data(), piece.size());
            if (written < 0 && errno == EINTR)
                continue;
            if (written < 0)
                return std::unexpected(os_error(errno));
            piece.remove_prefix(static_cast<std::size_t>(written));
        }
        return {};
    }
    Result<void> finish(const std::filesystem::path& destination, std::string_view entry_suffix) {
        // The ELF check reads the written_ bytes back through file_.
        if (auto why = not_a_program_here(file_, written_)) {
            discard();
            return fail(fmt::format("'{}' is not a program for this machine: {}", entry_suffix, *why));
        }
        // On the disk before its name is: a crash never leaves part of it as the program.
        if (::fchmod(file_.get(), 0755) != 0 || ::fsync(file_.get()) != 0)
            return fail(fmt::format("Failed to extract: {}", os_error_text(errno)));
        // Closing can report a write error, so its result is checked.
        if (file_.close() != 0)
            return fail(fmt::format("Failed to extract: {}", os_error_text(errno)));
        // The temp file sits in the destination's folder, so rename gives the file its final name
        // in one step.
        if (::rename(path_.c_str(), destination.c_str()) != 0)
            return fail(fmt::format("Failed to rename: {}", os_error_text(errno)));
        return {};
    }
    // An entry cut at the size bound, or no program at all, is of no use to the next try.
    bool oversized() const { return oversized_; }
    void discard() {
        // Closes the descriptor before removing the name.
        file_.reset();
        ::unlink(path_.c_str());
    }

private:
    std::filesystem::path path_;
    std::uint64_t size_limit_;
    std::uint64_t written_ = 0;
    bool oversized_ = false;
    FileDescriptor file_;
};

Result<void> extract(std::string_view body, std::string_view url, std::string_view entry_suffix,
                     const std::filesystem::path& destination, std::uint64_t size_limit) {
    auto temp_path = destination;
    // Example: bin/ffmpeg becomes bin/ffmpeg.tmp; a name that has an extension has it replaced, so
    // tool.bin becomes tool.tmp.
    temp_path.replace_extension("tmp");
    TempProgram temp(temp_path, size_limit);
    Result<void> copied;
    // The download is the program itself: its body is written as it is, with no archive reading.
    if (file_name_of(url).ends_with(entry_suffix)) {
        TRY(temp.open());
        if (auto written = temp.write(body); !written)
            copied = fail(fmt::format("Failed to extract: {}", written.error().message()), written.error());
    } else {
        copied = extract_archive_entry(body, entry_suffix,
                                       {[&temp] { return temp.open(); },
                                        [&temp](std::string_view piece) { return temp.write(piece); }});
    }
    // On a failed copy the temp file is removed only when the size bound was hit.
    if (!copied) {
        if (temp.oversized())
            temp.discard();
        return copied;
    }
    // finish runs the ELF check, then the chmod, sync and rename.
    return temp.finish(destination, entry_suffix);
}

Result<std::filesystem::path> ensure_tool(app::Application& app, std::string_view program, const ToolSource& source,
                                          const ToolSources& sources) {
    // ensure_bin_dir creates the bin folder if needed; the program name is the destination file's
    // name.
    auto destination = TRY(ensure_bin_dir(app)) / program;
    // The HTTP settings and size limit come from the shared sources, the pin from this tool's own
    // source.
    DownloadOptions options{sources.http, source.sha256, sources.size_limit};
    TRY(download_and_extract(destination, source.url, source.entry_suffix, options));
    return destination;
}

}  // namespace

ToolSources build_tool_sources() {
    ToolSources sources;
    sources.ffmpeg = {kFfmpegArchiveUrl, kFfmpegArchiveSha256, kFfmpegEntry};
    sources.go2rtc = {kGo2rtcArchiveUrl, kGo2rtcArchiveSha256, kGo2rtcEntry};
    sources.http.allow_loopback_http = kToolsAllowLoopbackHttp;
    // The user agent carries this program's version.
    sources.http.user_agent = fmt::format("orvanta-desk-bridge/{}", kVersion);
    return sources;
}

Result<void> download_and_extract(const std::filesystem::path& destination, std::string_view url,
                                  std::string_view entry_suffix, const DownloadOptions& options) {
    // A second call for the same program waits here, then finds it in place.
    PathLock lock(destination);
    std::error_code error;
    // symlink_status does not follow links, so any entry at the path, a dangling symlink included,
    // counts as done and nothing is downloaded.
    if (std::filesystem::symlink_status(destination, error).type() != std::filesystem::file_type::not_found)
        return {};
    log::info(kTarget, "Downloading {} from {}", entry_suffix, url);
    auto body = TRY(fetch(url, options));
    // An empty pin skips the hash check.
    if (!options.sha256.empty()) {
        // sodium_init returns 0 the first time and 1 when already done; only a negative result is
        // a failure.
        if (::sodium_init() < 0)
            return fail("libsodium could not be initialised");
        auto actual = sha256_hex(body);
        if (actual != lower(options.sha256))
            return fail(fmt::format("Download has SHA-256 {}, expected {}", actual, lower(options.sha256)));
    }
    log::info(kTarget, "Downloaded {} bytes, extracting {}", body.size(), entry_suffix);
    // The same size limit bounds the extracted program as bounded the download.
    TRY(extract(body, url, entry_suffix, destination, options.size_limit));
    log::info(kTarget, "Extracted {} to {}", entry_suffix, destination.string());
    return {};
}

std::pair<Result<std::filesystem::path>, Result<std::filesystem::path>> download_dependencies(
    app::Application& app, const ToolSources& sources) {
    // Captures by reference; the job runs either on the second thread or inline below, both before
    // this function returns.
    auto go2rtc_job = [&app, &sources] { return ensure_tool(app, "go2rtc", sources.go2rtc, sources); };
    std::future<Result<std::filesystem::path>> go2rtc;
    try {
        // std::async with launch::async throws std::system_error when no thread can be started,
        // leaving the future invalid.
        go2rtc = std::async(std::launch::async, go2rtc_job);
    } catch (const std::system_error&) {
        // No thread to spare: one after the other.
    }
    auto ffmpeg = ensure_tool(app, "ffmpeg", sources.ffmpeg, sources);
    // get waits for the second thread; with an invalid future the go2rtc job runs now, after
    // ffmpeg.
    return {std::move(ffmpeg), go2rtc.valid() ? go2rtc.get() : go2rtc_job()};
}

}  // namespace odb::vcam
