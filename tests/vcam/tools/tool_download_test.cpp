// Tool downloads from a loopback HTTPS server serving archives the tests
// build: every compression the reader takes, the failures of each step and
// what each leaves in the tools folder, and the ensure_dependencies command.
#include <archive.h>
#include <elf.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstring>

#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/application.h"
#include "core/atomic_file.h"
#include "core/log.h"
#include "support/headless_shell_test.h"
#include "support/http_server.h"
#include "support/process.h"
#include "support/wait.h"
#include "vcam/tools/test_archives.h"
#include "vcam/tools/tool_build_settings.h"
#include "vcam/tools/tool_commands.h"
#include "vcam/tools/tool_download.h"

namespace odb::vcam {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveMember;
using testing::ZipMethod;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A copy of one of Debian's programs: a whole executable for this machine.
const std::string kProgram = testing::read_file("/usr/bin/true");

// The program with one field of its ELF header changed.
template <class T>
std::string program_with(std::size_t offset, T value) {
    auto program = kProgram;
    std::memcpy(program.data() + offset, &value, sizeof value);
    return program;
}

std::vector<ArchiveMember> ffmpeg_release() {
    return {{"ffmpeg-master/", "", true},
            {"ffmpeg-master/doc/ffmpeg.html", "<html></html>"},
            {"ffmpeg-master/bin/ffprobe", "probe"},
            {"ffmpeg-master/bin/ffmpeg", kProgram},
            {"ffmpeg-master/bin/later/ffmpeg", "a second match"}};
}

std::vector<std::string> folder_listing(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(folder, error))
        names.push_back(fs::relative(entry.path(), folder).string());
    std::sort(names.begin(), names.end());
    return names;
}

testing::HttpReply reply(std::string body, int status = 200,
                         std::vector<std::pair<std::string, std::string>> headers = {}) {
    testing::HttpReply answer;
    answer.status = status;
    answer.headers = std::move(headers);
    answer.body = std::move(body);
    return answer;
}

class ToolDownloadTest : public testing::HeadlessShellTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(server_.started()) << server_.error();
        options_.http.ca_file = server_.certificate_file();
        fs::create_directories(tools());
    }
    fs::path root() const { return temp_home_.root(); }
    fs::path tools() const { return root() / "tools"; }
    Result<void> download(const std::string& path, const std::string& suffix = "/ffmpeg") {
        return download_and_extract(tools() / "ffmpeg", server_.url(path), suffix, options_);
    }
    std::string error_of(const Result<void>& result) { return result ? "success" : result.error().message(); }
    // A program gcc builds here from a main that returns 0 (empty when it cannot).
    std::string built_by_gcc(const std::string& name, std::vector<std::string> flags) {
        testing::write_file(root() / "main.c", "int main(void) { return 0; }\n");
        flags.insert(flags.begin(), "gcc");
        flags.insert(flags.end(), {"-o", (root() / name).string(), (root() / "main.c").string()});
        int exit_code = -1;
        if (!testing::run_and_capture(flags, &exit_code) || exit_code != 0)
            return {};
        return testing::read_file(root() / name);
    }
    std::string shared_library() {
        testing::write_file(root() / "library.c", "int answer(void) { return 42; }\n");
        int exit_code = -1;
        auto built = testing::run_and_capture({"gcc", "-shared", "-fPIC", "-o", (root() / "library.so").string(),
                                               (root() / "library.c").string()},
                                              &exit_code);
        EXPECT_TRUE(built && exit_code == 0) << "gcc -shared";
        return testing::read_file(root() / "library.so");
    }

    log::ScopedCapture capture_;
    testing::HttpServer server_{testing::HttpServer::Scheme::https};
    DownloadOptions options_;
};

TEST_F(ToolDownloadTest, EveryCompressionGivesTheProgram) {
    struct Case {
        const char* name;
        std::string archive;
    };
    const Case cases[] = {
        {"tar", testing::tar_archive(ARCHIVE_FILTER_NONE, ffmpeg_release())},
        {"tar.gz", testing::tar_archive(ARCHIVE_FILTER_GZIP, ffmpeg_release())},
        {"tar.bz2", testing::tar_archive(ARCHIVE_FILTER_BZIP2, ffmpeg_release())},
        {"tar.xz", testing::tar_archive(ARCHIVE_FILTER_XZ, ffmpeg_release())},
        {"tar.lzma", testing::tar_archive(ARCHIVE_FILTER_LZMA, ffmpeg_release())},
        {"tar.zst", testing::tar_archive(ARCHIVE_FILTER_ZSTD, ffmpeg_release())},
        {"zip stored", testing::zip_archive("store", ffmpeg_release())},
        {"zip deflated", testing::zip_archive("deflate", ffmpeg_release())},
        {"zip bzip2", testing::hand_zip(ZipMethod::bzip2, ffmpeg_release())},
        {"zip lzma", testing::hand_zip(ZipMethod::lzma, ffmpeg_release())},
        {"zip xz", testing::hand_zip(ZipMethod::xz, ffmpeg_release())},
        {"zip zstd", testing::hand_zip(ZipMethod::zstd, ffmpeg_release())},
    };
    for (const auto& c : cases) {
        fs::remove_all(tools());
        fs::create_directories(tools());
        capture_->clear();
        server_.route("/release", reply(c.archive));
        ASSERT_EQ(error_of(download("/release")), "success") << c.name;
        EXPECT_EQ(testing::read_file(tools() / "ffmpeg"), kProgram) << c.name;
        EXPECT_EQ(fs::status(tools() / "ffmpeg").permissions() & fs::perms::all, static_cast<fs::perms>(0755)) << c.name;
        EXPECT_THAT(folder_listing(tools()), ElementsAre("ffmpeg")) << c.name;
        EXPECT_THAT(capture_->texts("app_lib"),
                    ElementsAre("Downloading /ffmpeg from " + server_.url("/release"),
                                fmt::format("Downloaded {} bytes, extracting /ffmpeg", c.archive.size()),
                                "Extracted /ffmpeg to " + (tools() / "ffmpeg").string()))
            << c.name;
    }
}

TEST_F(ToolDownloadTest, BackslashedNamesMatchAndOnlyRegularFilesCount) {
    server_.route("/release", reply(testing::hand_zip(ZipMethod::deflate, {
                                                     {"ffmpeg\\", "", true},
                                                     {"build\\bin\\ffmpeg", kProgram},
                                                 })));
    ASSERT_EQ(error_of(download("/release")), "success");
    EXPECT_EQ(testing::read_file(tools() / "ffmpeg"), kProgram);
}

TEST_F(ToolDownloadTest, EachFailureSaysWhereAndWritesNothing) {
    auto archive = testing::zip_archive("deflate", ffmpeg_release());
    auto truncated = reply(archive.substr(0, archive.size() / 2), 200, {{"Content-Length", std::to_string(archive.size())}});
    truncated.framing = testing::BodyFraming::close;
    server_.route("/missing", reply("gone", 404));
    server_.route("/unknown", reply("?", 599));
    auto made_up = reply("?", 499);
    made_up.reason = "Fine Really";
    server_.route("/made-up", made_up);
    server_.route("/truncated", truncated);
    server_.route("/no-entry", reply(testing::zip_archive("deflate", {{"bin/ffprobe", "probe"}})));
    server_.route("/not-an-archive", testing::HttpReply::text("<html>sign in first</html>"));
    server_.route("/directory-only", reply(testing::tar_archive(ARCHIVE_FILTER_GZIP, {
                                                            {"bin/ffmpeg", "", true}})));
    server_.route("/loop", reply("", 302, {{"Location", "/loop"}}));
    const std::pair<const char*, std::string> cases[] = {
        {"/missing", "Download returned HTTP 404 Not Found"},
        {"/unknown", "Download returned HTTP 599 <unknown status code>"},
        {"/made-up", "Download returned HTTP 499 <unknown status code>"},
        {"/truncated", "Failed to read download: "},
        {"/no-entry", "'/ffmpeg' not found in zip archive"},
        {"/not-an-archive", "Failed to open zip: Unrecognized archive format"},
        {"/directory-only", "'/ffmpeg' not found in zip archive"},
        {"/loop", "Download failed: the request to " + server_.url("/loop") + " was redirected too often"},
    };
    for (const auto& [path, expected] : cases) {
        auto result = download(path);
        ASSERT_FALSE(result) << path;
        EXPECT_THAT(result.error().message(), ::testing::StartsWith(expected)) << path;
        EXPECT_THAT(folder_listing(tools()), IsEmpty()) << path;
    }
    // A status is told apart by its kind and number, not by its text.
    for (const auto& [path, status] : {std::pair{"/missing", 404L}, std::pair{"/made-up", 499L}}) {
        auto result = download(path);
        ASSERT_FALSE(result) << path;
        EXPECT_EQ(result.error().kind(), ErrorKind::http_status) << path;
        EXPECT_EQ(result.error().code(), status) << path;
    }
    EXPECT_EQ(download("/truncated").error().kind(), ErrorKind::unspecified);
    // Nothing listens: the request itself fails.
    auto closed = download_and_extract(tools() / "ffmpeg", "https://127.0.0.1:1/release", "/ffmpeg", options_);
    EXPECT_THAT(error_of(closed), ::testing::StartsWith("Download failed: the request to https://127.0.0.1:1/release failed: "));
}

TEST_F(ToolDownloadTest, TheDownloadIsBoundedAndPlainHttpRefused) {
    auto archive = testing::zip_archive("store", ffmpeg_release());
    server_.route("/release", reply(archive));
    options_.size_limit = archive.size() - 1;
    EXPECT_THAT(error_of(download("/release")), HasSubstr("is larger than the limit of"));
    options_.size_limit = archive.size();
    auto plain = download_and_extract(tools() / "ffmpeg", "http://example.org/release.zip", "/ffmpeg", options_);
    EXPECT_EQ(error_of(plain), "Download failed: the address http://example.org/release.zip is not https");
    EXPECT_THAT(folder_listing(tools()), IsEmpty());
    EXPECT_EQ(error_of(download("/release")), "success");
    // The program's own setting follows the updater's.
    EXPECT_EQ(build_tool_sources().http.allow_loopback_http, kToolsAllowLoopbackHttp);
}

TEST_F(ToolDownloadTest, RedirectsAreFollowed) {
    server_.route("/latest", reply("", 302, {{"Location", "/v2/release.tar.xz"}}));
    server_.route("/v2/release.tar.xz",
                  reply(testing::tar_archive(ARCHIVE_FILTER_XZ, ffmpeg_release())));
    ASSERT_EQ(error_of(download("/latest")), "success");
    EXPECT_EQ(testing::read_file(tools() / "ffmpeg"), kProgram);
}

TEST_F(ToolDownloadTest, APinnedHashIsCheckedBeforeAnythingIsWritten) {
    auto archive = testing::zip_archive("deflate", ffmpeg_release());
    server_.route("/release", reply(archive));
    options_.sha256 = std::string(64, '0');
    auto refused = download("/release");
    EXPECT_THAT(error_of(refused), ::testing::MatchesRegex("Download has SHA-256 [0-9a-f]{64}, expected 0{64}"));
    EXPECT_THAT(folder_listing(tools()), IsEmpty());
    // The hash the refusal named is the archive's: pinned (in either case), it passes.
    std::string actual = error_of(refused).substr(std::string("Download has SHA-256 ").size(), 64);
    std::transform(actual.begin(), actual.end(), actual.begin(), [](unsigned char c) { return std::toupper(c); });
    options_.sha256 = actual;
    EXPECT_EQ(error_of(download("/release")), "success");
}

TEST_F(ToolDownloadTest, NoArchiveNameBecomesAPath) {
    server_.route("/release", reply(testing::tar_archive(ARCHIVE_FILTER_NONE, {
                                                     {"../../escape.txt", "outside"},
                                                     {"/tmp/absolute/ffmpeg-decoy.txt", "outside"},
                                                     {"../../escape/ffmpeg", kProgram},
                                                 })));
    ASSERT_EQ(error_of(download("/release")), "success");
    EXPECT_EQ(testing::read_file(tools() / "ffmpeg"), kProgram);
    EXPECT_THAT(folder_listing(tools()), ElementsAre("ffmpeg"));
    EXPECT_FALSE(fs::exists(root() / "escape.txt"));
    EXPECT_FALSE(fs::exists(root() / "escape"));
    EXPECT_FALSE(fs::exists(tools().parent_path().parent_path() / "escape"));
}

TEST_F(ToolDownloadTest, AnExistingDestinationNeedsNoNetwork) {
    testing::write_file(tools() / "empty-file", "");
    fs::create_directories(tools() / "a-folder");
    fs::create_symlink(root() / "nowhere", tools() / "dangling");
    for (const char* name : {"empty-file", "a-folder", "dangling"})
        EXPECT_EQ(error_of(download_and_extract(tools() / name, server_.url("/release"), "/ffmpeg", options_)), "success")
            << name;
    EXPECT_THAT(server_.requests(), IsEmpty());
    EXPECT_THAT(capture_->records(), IsEmpty());
}

TEST_F(ToolDownloadTest, AFailedCopyLeavesTheTempFileAndTheNextCallDownloadsAgain) {
    server_.route("/release", reply(testing::hand_zip(ZipMethod::store, ffmpeg_release(), true)));
    EXPECT_THAT(error_of(download("/release")), ::testing::StartsWith("Failed to extract: "));
    EXPECT_THAT(folder_listing(tools()), ElementsAre("ffmpeg.tmp"));
    // Never made executable before its entry checked out.
    EXPECT_EQ(fs::status(tools() / "ffmpeg.tmp").permissions() & fs::perms::owner_exec, fs::perms::none);

    server_.route("/release", reply(testing::hand_zip(ZipMethod::store, ffmpeg_release())));
    ASSERT_EQ(error_of(download("/release")), "success");
    EXPECT_EQ(server_.request_count("/release"), 2u);
    EXPECT_THAT(folder_listing(tools()), ElementsAre("ffmpeg"));
}

TEST_F(ToolDownloadTest, ATempFileThatCannotBeMadeIsReported) {
    server_.route("/release", reply(testing::zip_archive("store", ffmpeg_release())));
    fs::create_directories(tools() / "ffmpeg.tmp");
    EXPECT_EQ(error_of(download("/release")), "Failed to create temp file: Is a directory (os error 21)");
    EXPECT_FALSE(fs::exists(tools() / "ffmpeg"));
}

TEST_F(ToolDownloadTest, ADownloadNamedAsTheProgramIsTheProgram) {
    server_.route("/releases/latest/download/go2rtc_linux_amd64", reply(kProgram));
    auto result = download_and_extract(tools() / "go2rtc", server_.url("/releases/latest/download/go2rtc_linux_amd64"),
                                       "go2rtc_linux_amd64", options_);
    ASSERT_EQ(error_of(result), "success");
    EXPECT_EQ(testing::read_file(tools() / "go2rtc"), kProgram);
    EXPECT_EQ(fs::status(tools() / "go2rtc").permissions() & fs::perms::all, static_cast<fs::perms>(0755));
}

TEST_F(ToolDownloadTest, OnlyAWholeProgramForThisMachineGetsTheProgramsName) {
    auto own_machine = static_cast<unsigned char>(kProgram[offsetof(Elf64_Ehdr, e_machine)]);
    auto foreign_machine = static_cast<std::uint16_t>(own_machine == EM_AARCH64 ? EM_X86_64 : EM_AARCH64);
    auto other_class = kProgram;
    other_class[EI_CLASS] = other_class[EI_CLASS] == ELFCLASS64 ? ELFCLASS32 : ELFCLASS64;
    struct Case {
        const char* name;
        std::string content;
        const char* reason;
    };
    const Case cases[] = {
        {"a rate limit's page", "<html><body>429 Too Many Requests</body></html>", "it is no ELF program"},
        {"a script", "#!/bin/sh\necho not what was asked for\n", "it is no ELF program"},
        {"nothing", "", "it is no ELF program"},
        {"half a header", kProgram.substr(0, 10), "it is no ELF program"},
        {"its first 20 bytes", kProgram.substr(0, 20), "it ends inside its ELF header"},
        {"its first 64 bytes", kProgram.substr(0, 64), "its program headers end past the end of the file"},
        {"its first 8 KB", kProgram.substr(0, 8192), "ends past the end of the file"},
        {"a section header table past its end", program_with(offsetof(Elf64_Ehdr, e_shnum), std::uint16_t{0xfff0}),
         "its section header table ends past the end of the file"},
        {"a shared library", shared_library(), "it is a shared library, not an executable"},
        {"another machine's program", program_with(offsetof(Elf64_Ehdr, e_machine), foreign_machine),
         "it is built for machine"},
        {"an object file", program_with(offsetof(Elf64_Ehdr, e_type), std::uint16_t{ET_REL}), "of type 1"},
        {"a program of the other word size", other_class, "it is built for another kind of machine"},
        {"a FreeBSD program", program_with(EI_OSABI, static_cast<unsigned char>(ELFOSABI_FREEBSD)),
         "it is built for OS ABI 9, not System V or GNU/Linux"},
    };
    for (const auto& [name, content, reason] : cases) {
        // In an archive, and as the download itself (go2rtc's own file),
        // from a server that gives no length: the body ends where it is cut.
        server_.route("/release", reply(testing::tar_archive(ARCHIVE_FILTER_GZIP, {{"build/bin/ffmpeg", content}})));
        EXPECT_THAT(error_of(download("/release")),
                    ::testing::AllOf(::testing::StartsWith("'/ffmpeg' is not a program for this machine: "),
                                     HasSubstr(reason)))
            << name;
        auto unframed = reply(content);
        unframed.framing = testing::BodyFraming::close;
        server_.route("/download/go2rtc_linux_amd64", unframed);
        auto direct = download_and_extract(tools() / "go2rtc", server_.url("/download/go2rtc_linux_amd64"),
                                           "go2rtc_linux_amd64", options_);
        EXPECT_THAT(error_of(direct),
                    ::testing::AllOf(::testing::StartsWith("'go2rtc_linux_amd64' is not a program for this machine: "),
                                     HasSubstr(reason)))
            << name;
        EXPECT_THAT(folder_listing(tools()), IsEmpty()) << name;
    }
    // Nothing was installed, so the next call tries again and gets the program.
    server_.route("/release", reply(testing::tar_archive(ARCHIVE_FILTER_GZIP, {{"build/bin/ffmpeg", kProgram}})));
    ASSERT_EQ(error_of(download("/release")), "success");
    EXPECT_EQ(testing::read_file(tools() / "ffmpeg"), kProgram);
    EXPECT_EQ(fs::status(tools() / "ffmpeg").permissions() & fs::perms::all, static_cast<fs::perms>(0755));
}

TEST_F(ToolDownloadTest, EveryKindOfExecutableIsTaken) {
    const std::pair<const char*, std::string> cases[] = {
        {"Debian's true: position-independent, with an interpreter", kProgram},
        {"a fixed-address executable", built_by_gcc("no-pie", {"-no-pie"})},
        {"a static position-independent executable", built_by_gcc("static-pie", {"-static-pie"})},
    };
    for (const auto& [name, program] : cases) {
        ASSERT_FALSE(program.empty()) << name;
        fs::remove_all(tools());
        fs::create_directories(tools());
        auto unframed = reply(program);
        unframed.framing = testing::BodyFraming::close;
        server_.route("/download/go2rtc_linux_amd64", unframed);
        EXPECT_EQ(error_of(download_and_extract(tools() / "go2rtc", server_.url("/download/go2rtc_linux_amd64"),
                                                "go2rtc_linux_amd64", options_)),
                  "success")
            << name;
        EXPECT_EQ(testing::read_file(tools() / "go2rtc"), program) << name;
        // It runs.
        int exit_code = -1;
        EXPECT_TRUE(testing::run_and_capture({(tools() / "go2rtc").string()}, &exit_code)) << name;
        EXPECT_EQ(exit_code, 0) << name;
    }
}

TEST_F(ToolDownloadTest, TheUnpackedProgramIsBoundedToo) {
    // A small download that unpacks to more than the bound.
    options_.size_limit = 1024 * 1024;
    auto bomb = kProgram + std::string(4 * options_.size_limit, '\0');
    for (const auto& archive : {testing::tar_archive(ARCHIVE_FILTER_ZSTD, {{"bin/ffmpeg", bomb}}),
                                testing::zip_archive("deflate", {{"bin/ffmpeg", bomb}})}) {
        ASSERT_LT(archive.size(), options_.size_limit);
        server_.route("/release", reply(archive));
        EXPECT_EQ(error_of(download("/release")), "Failed to extract: the program is larger than the limit of 1048576 bytes");
        EXPECT_THAT(folder_listing(tools()), IsEmpty()) << "neither the program nor its cut temp file";
    }
    // At the bound exactly it is still the program.
    options_.size_limit = bomb.size();
    EXPECT_EQ(error_of(download("/release")), "success");
    EXPECT_EQ(fs::file_size(tools() / "ffmpeg"), bomb.size());
}

// The command over a headless shell whose app-data folder is the test's.
class EnsureDependenciesTest : public ToolDownloadTest {
protected:
    void start(platform::HeadlessOptions options) {
        ASSERT_NO_FATAL_FAILURE(start_shell(std::move(options)));
        app_ = std::make_unique<app::Application>(*shell_, runtime_);
        ToolSources sources;
        sources.ffmpeg = {server_.url("/ffmpeg-linux64.tar.xz"), "", "/ffmpeg"};
        sources.go2rtc = {server_.url("/download/go2rtc_linux_amd64"), "", "go2rtc_linux_amd64"};
        sources.http.ca_file = server_.certificate_file();
        register_tool_commands(registry_, sources);
    }
    std::string ensure() {
        auto reply = registry_.find("ensure_dependencies")->body(*app_, app::Arguments("{}", "ensure_dependencies"));
        return reply ? *reply : "error: " + reply.error().message();
    }
    fs::path bin() const { return root() / "data" / "bin"; }

    Runtime runtime_{2};
    app::CommandRegistry registry_;
    std::unique_ptr<app::Application> app_;
};

TEST_F(EnsureDependenciesTest, BothToolsLandInTheToolsFolderOnce) {
    ASSERT_NO_FATAL_FAILURE(start(headless_options()));
    EXPECT_EQ(registry_.find("ensure_dependencies")->dispatch, app::Dispatch::blocking);
    server_.route("/ffmpeg-linux64.tar.xz",
                  reply(testing::tar_archive(ARCHIVE_FILTER_XZ, ffmpeg_release())));
    EXPECT_EQ(ensure(), R"({"ffmpeg":true,"go2rtc":false})");
    EXPECT_TRUE(capture_->contains(log::Level::error, "app_lib", "Failed to ensure go2rtc: Download returned HTTP 404 Not Found"));
    EXPECT_FALSE(capture_->contains(log::Level::error, "app_lib", "Failed to ensure ffmpeg: Download returned HTTP 404 Not Found"));

    server_.route("/download/go2rtc_linux_amd64", reply(kProgram));
    EXPECT_EQ(ensure(), R"({"ffmpeg":true,"go2rtc":true})");
    EXPECT_THAT(folder_listing(bin()), ElementsAre("ffmpeg", "go2rtc"));
    auto requests = server_.requests().size();
    EXPECT_EQ(ensure(), R"({"ffmpeg":true,"go2rtc":true})");
    EXPECT_EQ(server_.requests().size(), requests);
}

TEST_F(EnsureDependenciesTest, AnAppDataFolderThatCannotBeMadeFailsBoth) {
    auto options = headless_options();
    options.app_data_dir = root() / "plain-file" / "data";
    testing::write_file(root() / "plain-file", "");
    ASSERT_NO_FATAL_FAILURE(start(std::move(options)));
    EXPECT_EQ(ensure(), R"({"ffmpeg":false,"go2rtc":false})");
    for (const char* tool : {"ffmpeg", "go2rtc"})
        EXPECT_TRUE(capture_->contains(log::Level::error, "app_lib",
                                       fmt::format("Failed to ensure {}: Failed to create app data dir: Not a directory (os error 20)", tool)))
            << tool;
    EXPECT_THAT(server_.requests(), IsEmpty());
}

TEST_F(EnsureDependenciesTest, OverlappingCallsDownloadOnce) {
    ASSERT_NO_FATAL_FAILURE(start(headless_options()));
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto archive = testing::tar_archive(ARCHIVE_FILTER_GZIP, ffmpeg_release());
    server_.route("/ffmpeg-linux64.tar.xz", [released, archive](const testing::HttpRequestSeen&) {
        released.wait();
        return reply(archive);
    });
    server_.route("/download/go2rtc_linux_amd64", reply(kProgram));
    auto first = std::async(std::launch::async, [this] { return ensure(); });
    ASSERT_TRUE(server_.wait_for_requests("/ffmpeg-linux64.tar.xz", 1));
    auto second = std::async(std::launch::async, [this] { return ensure(); });
    // The second waits for the first's program rather than writing the same temp file.
    ASSERT_TRUE(testing::wait_until([&] { return PathLock::in_line(bin() / "ffmpeg") == 2; }, std::chrono::seconds(30)));
    release.set_value();
    EXPECT_EQ(first.get(), R"({"ffmpeg":true,"go2rtc":true})");
    EXPECT_EQ(second.get(), R"({"ffmpeg":true,"go2rtc":true})");
    EXPECT_EQ(server_.request_count("/ffmpeg-linux64.tar.xz"), 1u);
    EXPECT_EQ(testing::read_file(bin() / "ffmpeg"), kProgram);
}

}  // namespace
}  // namespace odb::vcam
