// The update commands' bodies against a real update server on loopback.
#include "shell/updater/update_flow.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "shell/updater/install.h"
#include "minisign_signer.h"
#include "support/http_server.h"
#include "support/temp_home.h"

namespace odb::updater {
namespace {

using testing::BodyFraming;
using testing::HttpReply;
using testing::HttpServer;
using testing::SigningKey;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The log target the update flow writes under; texts() reads only the records of this target.
constexpr char kTarget[] = "app_lib";

// Deterministic bytes: (i*131+7) mod 256 runs through all 256 values because 131 is odd, so a byte
// flipped or misplaced changes the content. Bytes 0, 1 and 2 are 7, 138 and 13.
std::string make_package(std::size_t size) {
    std::string package(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        package[i] = static_cast<char>((i * 131 + 7) % 256);
    return package;
}

class UpdaterTest : public testing::TempHomeTest {
protected:
    // Keeps the updater's log lines off the console; the capture still records them.
    UpdaterTest() { log::set_console_output(false); }

    void SetUp() override {
        // A server that failed to start would make every request fail, so the fixture stops here
        // with the server's own error.
        ASSERT_TRUE(server_.started()) << server_.error();
        executable_ = temp_home_.root() / "app" / "orvanta-desk-bridge";
        std::filesystem::create_directories(executable_.parent_path());
        // Each test starts from the old program with mode 0750; the install test checks that this
        // mode survives the replacement.
        testing::write_file(executable_, kOldProgram);
        ::chmod(executable_.c_str(), 0750);
    }

    // Settings that point at this fixture's server. Its certificate file is the CA file so that
    // https works on loopback, the signer's key line is the update key, and 1.0.0 is the running
    // version that published versions are compared against.
    UpdaterSettings settings() const {
        UpdaterSettings settings;
        settings.endpoint = server_.url("/manifest.json");
        settings.public_key = signer_.public_key_line();
        settings.current_version = "1.0.0";
        settings.executable = executable_;
        settings.http.ca_file = server_.certificate_file();
        settings.http.user_agent = "updater-test/1";
        return settings;
    }

    // Publishes `version` with `package`, signed by `signer` (the update key unless told).
    void publish(const std::string& version, std::optional<std::string> notes = "Bug fixes",
                 const std::string& package = make_package(1000), const SigningKey* signer = nullptr,
                 std::optional<std::string> url = std::nullopt) {
        // Builds a manifest in the shape parse_manifest reads. The signature is the base64 of the
        // whole .minisig text, in the prehashed form unless legacy_signature_ is set. Each call
        // replaces both routes, so the last publish decides what the server serves.
        nlohmann::json manifest = {{"version", version},
                                   {"pub_date", "2026-12-15T08:00:00Z"},
                                   {"platforms",
                                    {{"linux-x86_64",
                                      {{"url", url.value_or(server_.url("/package"))},
                                       {"signature", testing::base64((signer ? *signer : signer_)
                                                                         .sign(package, !legacy_signature_))}}}}}};
        if (notes)
            manifest["notes"] = *notes;
        server_.route("/manifest.json", HttpReply::text(manifest.dump(), "application/json"));
        HttpReply download;
        download.body = package;
        download.headers.emplace_back("Content-Type", "application/octet-stream");
        server_.route("/package", download);
    }

    // Counts restarts instead of restarting and reports success, so tests can tell whether the
    // flow reached the restart.
    RestartHook recorded_restart() {
        return [this]() -> Result<void> {
            ++restarts_;
            return {};
        };
    }

    std::vector<std::string> texts() { return capture_->texts(kTarget); }

    // What lies beside the executable: an install leaves no temporary file behind.
    std::vector<std::string> folder_entries() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(executable_.parent_path()))
            names.push_back(entry.path().filename().string());
        return names;
    }

    // The content every executable is reset to; comparing against it proves that nothing was
    // installed.
    static constexpr char kOldProgram[] = "#!/bin/sh\necho old program\n";
    HttpServer server_{HttpServer::Scheme::https};
    SigningKey signer_ = SigningKey::generate();
    std::filesystem::path executable_;
    log::ScopedCapture capture_;
    int restarts_ = 0;
    bool legacy_signature_ = false;  // publish() signs in minisign's legacy form
};

TEST_F(UpdaterTest, CheckRepliesTheNewerVersionOrNull) {
    struct Case {
        const char* version;  // null: the server answers 204
        std::optional<std::string> notes;
        std::string reply;
        std::string log;
    };
    // Each case republishes the manifest, and the reply JSON and the single info line depend on
    // whether the published version outranks 1.0.0. Build metadata carries no weight, so
    // 1.0.0+rebuilt is no update, and 1.0.0-rc.2 is a pre-release that ranks below 1.0.0.
    const Case cases[] = {
        {"1.1.0", "Bug fixes", R"({"current_version":"1.0.0","new_version":"1.1.0","body":"Bug fixes"})",
         "Update available: 1.0.0 -> 1.1.0"},
        {"v2.0.0-beta.1", std::nullopt, R"({"current_version":"1.0.0","new_version":"2.0.0-beta.1","body":null})",
         "Update available: 1.0.0 -> 2.0.0-beta.1"},
        {"1.0.0", "Same", "null", "No update available"},
        {"1.0.0+rebuilt", "Same", "null", "No update available"},
        {"1.0.0-rc.2", "Older", "null", "No update available"},
        {"0.9.9", "Older", "null", "No update available"},
        {nullptr, std::nullopt, "null", "No update available"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version ? c.version : "204");
        capture_->clear();
        if (c.version) {
            publish(c.version, c.notes);
        } else {
            // A 204 answer carries no manifest and is read as no update, with the same reply and
            // log line as an older version.
            HttpReply no_content;
            no_content.status = 204;
            server_.route("/manifest.json", no_content);
        }
        auto reply = check_for_updates(settings());
        ASSERT_TRUE(reply) << reply.error().message();
        EXPECT_EQ(*reply, c.reply);
        EXPECT_EQ(capture_->records(), std::vector<log::Record>({{log::Level::info, kTarget, c.log}}));
    }
    // Only the last request is checked: the manifest request asks for JSON.
    EXPECT_EQ(server_.requests().back().header("Accept"), "application/json");
}

TEST_F(UpdaterTest, AFailedCheckIsLoggedByTheCheckAndOnlyRepliedByTheInstall) {
    int closed_port = 0;
    {
        // The port of a server that has already been destroyed, used as an address with nothing
        // behind it.
        HttpServer gone;
        closed_port = gone.port();
    }

    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string endpoint;
        std::string error;
    };
    // Every failure here happens during the check, before any download. check_for_updates logs it
    // once as an error, while install_update, which checks first, only returns it without logging.
    const Case cases[] = {
        {"server error",
         [&] {
             HttpReply error = HttpReply::text("oops");
             error.status = 500;
             server_.route("/manifest.json", error);
         },
         "", "the update server answered 500 Internal Server Error"},
        {"not JSON", [&] { server_.route("/manifest.json", HttpReply::text("<html>")); }, "",
         "the update manifest is not valid JSON"},
        {"no entry for this platform",
         [&] { server_.route("/manifest.json", HttpReply::text(R"({"version":"1.1.0","platforms":{}})")); }, "",
         "the update manifest has no entry for linux-x86_64"},
        {"a plain http download address",
         [&] { publish("1.1.0", "x", make_package(10), nullptr, "http://127.0.0.1:1/package"); }, "",
         "the download address is refused: the address http://127.0.0.1:1/package is not https"},
        {"nobody listening", [] {}, "https://127.0.0.1:" + std::to_string(closed_port) + "/manifest.json",
         "the request to https://127.0.0.1:" + std::to_string(closed_port) + "/manifest.json failed: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        UpdaterSettings s = settings();
        if (!c.endpoint.empty())
            s.endpoint = c.endpoint;

        capture_->clear();
        auto checked = check_for_updates(s);
        ASSERT_FALSE(checked);
        // Matched as a substring because the nobody-listening case ends in text from the transfer
        // library that is not fixed here.
        EXPECT_THAT(checked.error().message(), HasSubstr("Failed to check for updates: " + c.error));
        EXPECT_EQ(capture_->records(),
                  std::vector<log::Record>({{log::Level::error, kTarget, checked.error().message()}}));

        capture_->clear();
        auto installed = install_update(s, recorded_restart());
        ASSERT_FALSE(installed);
        EXPECT_THAT(installed.error().message(), HasSubstr("Failed to check for updates: " + c.error));
        // The install returns the same failure but leaves the log empty.
        EXPECT_TRUE(capture_->records().empty());
    }
    EXPECT_EQ(restarts_, 0);
    EXPECT_EQ(testing::read_file(executable_), kOldProgram);
}

TEST_F(UpdaterTest, SettingsThatMakeNoUpdaterAreRepliedAndNotLogged) {
    publish("1.1.0");
    struct Case {
        std::function<void(UpdaterSettings&)> change;
        std::string error;
    };
    const Case cases[] = {
        {[](UpdaterSettings& s) { s.endpoint.clear(); }, "no update endpoint is configured"},
        {[](UpdaterSettings& s) { s.public_key.clear(); }, "no update public key is configured"},
        {[](UpdaterSettings& s) { s.public_key = "RWQ!"; },
         "the update public key is invalid: the public key is not valid base64"},
        {[](UpdaterSettings& s) { s.endpoint = "ftp://127.0.0.1/manifest.json"; },
         "the update endpoint is refused: the address ftp://127.0.0.1/manifest.json is not https"},
    };
    for (const Case& c : cases) {
        UpdaterSettings s = settings();
        c.change(s);
        auto checked = check_for_updates(s);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().message(), "Failed to get updater: " + c.error);
        auto installed = install_update(s, recorded_restart());
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error().message(), "Failed to get updater: " + c.error);
    }
    EXPECT_TRUE(capture_->records().empty());
    // No request reached the server even though a manifest was published: each setting was refused
    // before any connection.
    EXPECT_EQ(server_.requests().size(), 0u);
}

// The size of each piece is the transfer's business; the running total and
// the announced total are ours.
// At most one line per percent of the announced total (of the limit when
// none was announced), the running total growing to the whole package, whose
// last piece always has its line.
void expect_progress(const std::vector<std::string>& lines, std::size_t size, const std::string& total,
                     std::uint64_t whole) {
    // At least two progress lines, since the package arrives in more than one piece. At most 102:
    // one per percent from 0 to 100, plus the always-logged last piece.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_LE(lines.size(), 102u);
    std::regex progress("Downloaded ([0-9]+) of (.*)");
    std::size_t previous = 0;
    std::optional<std::uint64_t> previous_percent;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(lines[i], match, progress)) << lines[i];
        std::size_t received = std::stoull(match[1].str());
        EXPECT_GT(received, previous) << lines[i];
        EXPECT_EQ(match[2].str(), total) << lines[i];
        // Percent is taken of whole, the announced total or the package limit when none was
        // announced. For example, 16384 bytes of 1000000 is 1 percent.
        std::uint64_t percent = received * 100 / whole;
        // Every line but the last must reach a new percent; the last may repeat one because it is
        // always logged.
        if (i + 1 < lines.size() && previous_percent) {
            EXPECT_GT(percent, *previous_percent) << lines[i];
        }
        previous_percent = percent;
        previous = received;
    }
    // The final running total must be the whole package.
    EXPECT_EQ(previous, size);
}

TEST_F(UpdaterTest, InstallDownloadsVerifiesReplacesTheExecutableAndRestarts) {
    const std::string package = make_package(1000000);
    struct Case {
        BodyFraming framing;
        std::size_t piece_size;
        std::string total;
    };
    // With Content-Length framing, the announced total is printed as Some(n). A body ended by
    // closing the connection, or sent chunked, announces nothing and prints None, and its
    // percentages are then taken of settings().package_limit.
    const Case cases[] = {
        {BodyFraming::content_length, 16384, "Some(1000000)"},
        {BodyFraming::content_length, 1000, "Some(1000000)"},
        {BodyFraming::close, 16384, "None"},
        {BodyFraming::chunked, 1000, "None"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.total + " in pieces of " + std::to_string(c.piece_size));
        // The executable is reset each round so that a new replacement is visible again.
        testing::write_file(executable_, kOldProgram);
        capture_->clear();
        publish("1.1.0", "Bug fixes", package);
        HttpReply download;
        download.body = package;
        download.framing = c.framing;
        download.piece_size = c.piece_size;
        server_.route("/package", download);
        int restarts_before = restarts_;

        auto installed = install_update(settings(), recorded_restart());
        ASSERT_TRUE(installed) << installed.error().message();

        auto lines = texts();
        ASSERT_GE(lines.size(), 5u);
        EXPECT_EQ(lines.front(), "Installing update: 1.1.0");
        EXPECT_THAT(std::vector<std::string>(lines.end() - 2, lines.end()),
                    ElementsAre("Download finished, installing...", "Update installed, restarting..."));
        // The lines between the first and the last two must all be progress lines.
        expect_progress(std::vector<std::string>(lines.begin() + 1, lines.end() - 2), package.size(), c.total,
                        c.total == "None" ? settings().package_limit : package.size());
        EXPECT_EQ(restarts_, restarts_before + 1);
        EXPECT_TRUE(testing::read_file(executable_) == package);
        struct stat info{};
        ASSERT_EQ(::stat(executable_.c_str(), &info), 0);
        // The installed file keeps the 0750 mode of the program it replaced.
        EXPECT_EQ(info.st_mode & 07777, 0750u);
        // Only the executable remains; no temporary package file is left beside it.
        EXPECT_THAT(folder_entries(), ElementsAre("orvanta-desk-bridge"));
    }
    auto download = server_.requests().back();
    EXPECT_EQ(download.path, "/package");
    // The download asks for octet-stream and carries the configured user agent.
    EXPECT_EQ(download.header("Accept"), "application/octet-stream");
    EXPECT_EQ(download.header("User-Agent"), "updater-test/1");
}

TEST_F(UpdaterTest, ABadDownloadOrSignatureInstallsNothing) {
    const std::string package = make_package(50000);
    SigningKey other = SigningKey::generate();
    std::string flipped = package;
    flipped[25000] ^= 0x20;

    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string error;
        bool downloaded;
    };
    // downloaded tells whether the failure comes after the whole body arrived. Of these cases,
    // only the 404 fails before "Download finished" is logged.
    const Case cases[] = {
        {"download 404",
         [&] {
             publish("1.1.0", "x", package);
             // Removing the route makes the server answer 404 for the package while the manifest
             // stays published.
             server_.remove_route("/package");
         },
         "Download request failed with status: 404 Not Found", false},
        {"one byte flipped",
         [&] {
             publish("1.1.0", "x", package);
             HttpReply tampered;
             tampered.body = flipped;
             server_.route("/package", tampered);
         },
         "the signature does not match the update package", true},
        {"signed by another key", [&] { publish("1.1.0", "x", package, &other); },
         "the signature was made with key " + key_id_text(other.key_id) + ", not with the update key " +
             key_id_text(signer_.key_id),
         true},
        {"the executable cannot be replaced",
         [&] {
             publish("1.1.0", "x", package);
             // A directory in the executable's place lets download and verification pass. Only the
             // final replacement then fails, with the system's error text and number in the
             // message.
             std::filesystem::remove(executable_);
             std::filesystem::create_directory(executable_);
         },
         "could not replace " + executable_.string() + ": Is a directory (os error 21)", true},
        // It would need the whole package in memory.
        {"signed in minisign's legacy form",
         [&] {
             legacy_signature_ = true;
             publish("1.1.0", "x", package);
         },
         "the signature is of minisign's legacy form (Ed), which update packages may not use: sign them in the "
         "default, prehashed form",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        capture_->clear();
        // Reset before arrange, so only the legacy case signs in the legacy form.
        legacy_signature_ = false;
        c.arrange();
        auto installed = install_update(settings(), recorded_restart());
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error().message(), "Failed to install update: " + c.error);

        auto lines = texts();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), "Installing update: 1.1.0");
        bool finished = std::find(lines.begin(), lines.end(), "Download finished, installing...") != lines.end();
        EXPECT_EQ(finished, c.downloaded);
        EXPECT_EQ(std::find(lines.begin(), lines.end(), "Update installed, restarting..."), lines.end());
        if (!c.downloaded) {
            // When the download itself failed, the first line is the only one: no progress was
            // logged.
            EXPECT_EQ(lines.size(), 1u) << lines.back();
        }
        EXPECT_THAT(folder_entries(), ElementsAre("orvanta-desk-bridge"));
        // Checked only where the executable is still a file; in the directory case the directory
        // remains.
        if (std::filesystem::is_regular_file(executable_)) {
            EXPECT_EQ(testing::read_file(executable_), kOldProgram);
        }
    }
    EXPECT_EQ(restarts_, 0);
}

TEST_F(UpdaterTest, AnAnswerOverItsLimitIsRefusedAndInstallsNothing) {
    UpdaterSettings limited = settings();
    // Small limits so that test bodies can exceed them: 4096 bytes for the manifest and 100000 for
    // the package.
    limited.manifest_limit = 4096;
    limited.package_limit = 100000;
    auto over = [](std::string body, BodyFraming framing, std::optional<std::string> announced = std::nullopt) {
        HttpReply reply;
        reply.body = std::move(body);
        reply.framing = framing;
        reply.piece_size = 1000;
        // An explicit Content-Length lets a close-framed body announce a size it never sends; the
        // 1.5 GB case sends only 3000 bytes.
        if (announced)
            reply.headers.emplace_back("Content-Length", *announced);
        return reply;
    };
    struct Case {
        const char* name;
        std::string path;
        HttpReply reply;
        std::string error;  // empty: installed
    };
    const std::string manifest_error = "Failed to check for updates: the answer from " +
                                       server_.url("/manifest.json") + " is larger than the limit of 4096 bytes";
    const std::string package_error = "Failed to install update: the answer from " + server_.url("/package") +
                                      " is larger than the limit of 100000 bytes";
    const Case cases[] = {
        // A length announced beyond the limit is refused at its first piece.
        {"a manifest announced as 1.5 GB", "/manifest.json",
         over(std::string(3000, ' '), BodyFraming::close, "1500000000"), manifest_error},
        {"a manifest that grows past the limit", "/manifest.json", over(std::string(5000, ' '), BodyFraming::chunked),
         manifest_error},
        {"a package announced larger", "/package", over(make_package(100001), BodyFraming::content_length),
         package_error},
        {"a package that grows past the limit", "/package", over(make_package(100001), BodyFraming::chunked),
         package_error},
        {"a package of the limit itself", "/package", over(make_package(100000), BodyFraming::chunked), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::write_file(executable_, kOldProgram);
        // A package case publishes the very body its route will serve, so the signature holds and
        // only the limit decides. A manifest case publishes a 10-byte package, then has its
        // manifest route replaced by the oversized reply.
        publish("1.1.0", "x", c.path == "/package" ? c.reply.body : make_package(10));
        server_.route(c.path, c.reply);
        capture_->clear();
        auto installed = install_update(limited, recorded_restart());
        // A package of exactly 100000 bytes is installed, so a body at the limit is within it.
        if (c.error.empty()) {
            ASSERT_TRUE(installed) << installed.error().message();
            EXPECT_TRUE(testing::read_file(executable_) == c.reply.body);
            continue;
        }
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error().message(), c.error);
        // Refused before the download finished, so no install step began.
        EXPECT_EQ(std::ranges::count(texts(), std::string("Download finished, installing...")), 0);
        EXPECT_EQ(testing::read_file(executable_), kOldProgram);
        EXPECT_THAT(folder_entries(), ElementsAre("orvanta-desk-bridge"));
    }
}

TEST_F(UpdaterTest, ThePackageGoesToAFileBesideTheExecutableAsItArrives) {
    const std::string package = make_package(200000);
    publish("1.1.0", "x", package);
    HttpReply download;
    download.body = package;
    download.piece_size = 20000;
    server_.route("/package", download);
    // Drives Updater directly instead of install_update, so that a callback can inspect the folder
    // after each piece.
    auto updater = Updater::create(settings());
    ASSERT_TRUE(updater) << updater.error().message();
    auto update = updater->check();
    // check yields an optional update, which must be present because 1.1.0 outranks 1.0.0.
    ASSERT_TRUE(update && *update);

    // At each piece, what has arrived is already in the file and nowhere else.
    std::uint64_t received = 0;
    std::vector<std::string> mismatches;
    // Called for each piece with its length and the announced total, which is unused here. It
    // expects exactly one other entry beside the executable holding exactly the bytes received so
    // far. For example, once 40000 bytes have arrived, that file must be 40000 bytes long and
    // equal the package's first 40000 bytes.
    auto on_piece = [&](std::size_t length, std::optional<std::uint64_t>) {
        received += length;
        std::vector<std::filesystem::path> partial;
        for (const auto& entry : std::filesystem::directory_iterator(executable_.parent_path()))
            if (entry.path() != executable_)
                partial.push_back(entry.path());
        if (partial.size() != 1 || std::filesystem::file_size(partial[0]) != received ||
            testing::read_file(partial[0]) != package.substr(0, received))
            mismatches.push_back(std::to_string(received));
    };
    ASSERT_TRUE(updater->download_and_install(**update, on_piece, {}));
    EXPECT_EQ(received, package.size());
    EXPECT_THAT(mismatches, ::testing::IsEmpty());
    EXPECT_TRUE(testing::read_file(executable_) == package);
    EXPECT_THAT(folder_entries(), ElementsAre("orvanta-desk-bridge"));
}

// Another process of the user may write into the package once its signature
// held: only the bytes that were checked are put in place.
TEST_F(UpdaterTest, APackageChangedAfterItsCheckIsRefusedAndTheExecutableKeepsItsBytes) {
    const std::string package = make_package(100000);
    std::string rewritten = package;
    rewritten[50000] ^= 0x20;
    auto key = parse_public_key(signer_.public_key_line());
    ASSERT_TRUE(key);
    // Finds the one entry beside the executable, the package file being written, or returns an
    // empty path if there is none.
    auto temporary = [&] {
        for (const auto& entry : std::filesystem::directory_iterator(executable_.parent_path()))
            if (entry.path() != executable_)
                return entry.path();
        return std::filesystem::path();
    };
    struct Case {
        const char* name;
        // Done to the package by name after the check; what it leaves open.
        std::function<FileDescriptor(const std::filesystem::path&)> change;
    };
    const Case cases[] = {
        {"rewritten with the same size, its modification time set back",
         [&](const std::filesystem::path& path) {
             // Rewrites the file in place with one byte changed, then restores its access and
             // modification times. Size and modification time alone then cannot show the change,
             // as the two checks below confirm.
             struct stat before{};
             ::stat(path.c_str(), &before);
             testing::write_file(path, rewritten);
             const timespec times[2] = {before.st_atim, before.st_mtim};
             EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
             struct stat after{};
             ::stat(path.c_str(), &after);
             EXPECT_EQ(after.st_size, before.st_size);
             EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
             return FileDescriptor();
         }},
        // Unchanged yet, but it could be written the moment after any look.
        {"held open for writing",
         [&](const std::filesystem::path& path) { return FileDescriptor(::open(path.c_str(), O_WRONLY | O_CLOEXEC)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            auto file = PackageFile::create(executable_);
            ASSERT_TRUE(file) << file.error().message();
            ASSERT_TRUE(file->append(package));
            auto hash = file->written_hash();
            // The signature is checked against the hash the file computed while it was written.
            // The later change cannot alter that hash; install has to notice the change by itself.
            ASSERT_TRUE(verify_signature(*key, signer_.sign(package), hash));

            // held keeps any descriptor the change opened alive through the install call; it
            // closes when the scope ends.
            FileDescriptor held = c.change(temporary());
            auto installed = file->install(hash);
            ASSERT_FALSE(installed);
            EXPECT_EQ(installed.error().message(), "the package changed while it was checked");
            EXPECT_EQ(testing::read_file(executable_), kOldProgram);
        }
        // Checked after the PackageFile left scope: the refused package file is gone and only the
        // executable remains.
        EXPECT_THAT(folder_entries(), ElementsAre("orvanta-desk-bridge"));
    }
}

TEST_F(UpdaterTest, AServerThatTricklesIsLeftAtTheLowSpeedLimit) {
    UpdaterSettings s = settings();
    // One 2-byte piece per second would take about 50000 seconds for 100000 bytes, so the 2-second
    // low-speed time must end the transfer first.
    s.http.low_speed_time = std::chrono::seconds(2);
    HttpReply trickle;
    trickle.body = std::string(100000, ' ');
    trickle.piece_size = 2;
    trickle.piece_pause = std::chrono::milliseconds(1000);
    struct Case {
        const char* path;
        std::string error;
    };
    const Case cases[] = {
        {"/manifest.json", "Failed to check for updates: the request to " + server_.url("/manifest.json") + " failed: "},
        {"/package", "Failed to install update: the request to " + server_.url("/package") + " failed: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // The trickling body is also what the signature covers, so in the package case only the
        // speed can cause the failure.
        publish("1.1.0", "x", trickle.body);
        server_.route(c.path, trickle);
        auto installed = install_update(s, recorded_restart());
        ASSERT_FALSE(installed);
        EXPECT_THAT(installed.error().message(), ::testing::StartsWith(c.error));
        // The tail of the error comes from the transfer library and is matched only on "too slow".
        EXPECT_THAT(installed.error().message(), HasSubstr("too slow"));
        EXPECT_EQ(testing::read_file(executable_), kOldProgram);
        EXPECT_THAT(folder_entries(), ElementsAre("orvanta-desk-bridge"));
    }
    EXPECT_EQ(restarts_, 0);
}

TEST_F(UpdaterTest, InstallChecksAgainAndSeesWhatWasPublishedOrWithdrawnSince) {
    publish("1.0.0");
    // Publishing 1.0.0, the running version itself, gives no update, so the check replies null.
    EXPECT_EQ(check_for_updates(settings()).value_or("?"), "null");
    publish("1.2.0", "New", make_package(3000));
    // install_update checks again by itself and finds 1.2.0 without a separate check call.
    EXPECT_TRUE(install_update(settings(), recorded_restart()));
    EXPECT_EQ(restarts_, 1);

    testing::write_file(executable_, kOldProgram);
    // A check still sees 1.2.0 here; republishing 1.0.0 below withdraws it before the install.
    EXPECT_NE(check_for_updates(settings()).value_or("null"), "null");
    publish("1.0.0");
    auto withdrawn = install_update(settings(), recorded_restart());
    ASSERT_FALSE(withdrawn);
    // The install's own check finds nothing and returns that as its error, and nothing is
    // downloaded or restarted.
    EXPECT_EQ(withdrawn.error().message(), "No update available");
    EXPECT_EQ(restarts_, 1);
    EXPECT_EQ(testing::read_file(executable_), kOldProgram);
}

TEST_F(UpdaterTest, AFailedRestartIsRepliedAfterTheInstall) {
    publish("1.1.0", "x", make_package(100));
    // A restart hook that fails. The install has already taken place, and the failure is returned
    // under its own prefix.
    auto installed = install_update(settings(), [] { return Result<void>(fail("exec: Permission denied")); });
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().message(), "Failed to restart: exec: Permission denied");
    // No line of this target follows the pre-restart line, and the new package stays installed.
    EXPECT_EQ(texts().back(), "Update installed, restarting...");
    EXPECT_EQ(testing::read_file(executable_), make_package(100));
}

// The manifest names the package, so both requests must reach the server the
// certificate file vouches for, under the name it is made out to.
TEST_F(UpdaterTest, EveryRequestVerifiesTheServersCertificateAndName) {
    const std::string package = make_package(5000);
    // A second https server whose certificate is made out to updates.example.org and is signed
    // under its own certificate file.
    HttpServer elsewhere{HttpServer::Scheme::https, "DNS:updates.example.org"};
    ASSERT_TRUE(elsewhere.started()) << elsewhere.error();
    HttpReply download;
    download.body = package;
    elsewhere.route("/package", download);

    struct Case {
        const char* name;
        std::function<void(UpdaterSettings&)> arrange;
        std::string failed_request;  // the address whose request fails
        std::string check_error;     // empty: the check succeeds
        std::string install_error;
    };
    // In the first case, the fixture's server is checked against a CA file that vouches only for
    // elsewhere. In the second, elsewhere's own CA file is used, but its certificate's name is not
    // the address requested. In the third, the check passes and the package address points to
    // elsewhere, which the fixture's CA file does not vouch for.
    const Case cases[] = {
        {"a certificate the updater does not trust",
         [&](UpdaterSettings& s) {
             publish("1.1.0", "x", package);
             s.http.ca_file = elsewhere.certificate_file();
         },
         server_.url("/manifest.json"), "Failed to check for updates: ", "Failed to check for updates: "},
        {"a trusted certificate made out to another name",
         [&](UpdaterSettings& s) {
             elsewhere.route("/manifest.json", HttpReply::text(R"({"version":"1.1.0","platforms":{}})"));
             s.endpoint = elsewhere.url("/manifest.json");
             s.http.ca_file = elsewhere.certificate_file();
         },
         elsewhere.url("/manifest.json"), "Failed to check for updates: ", "Failed to check for updates: "},
        {"a package on a server the certificate file does not vouch for",
         [&](UpdaterSettings&) { publish("1.1.0", "x", package, nullptr, elsewhere.url("/package")); },
         elsewhere.url("/package"), "", "Failed to install update: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UpdaterSettings s = settings();
        c.arrange(s);
        const std::string failure = "the request to " + c.failed_request + " failed: ";
        auto checked = check_for_updates(s);
        // An empty check_error means the check must succeed; that happens only where the failing
        // request is the download.
        if (c.check_error.empty()) {
            EXPECT_TRUE(checked) << checked.error().message();
        } else {
            ASSERT_FALSE(checked);
            EXPECT_THAT(checked.error().message(), ::testing::StartsWith(c.check_error + failure));
        }
        auto installed = install_update(s, recorded_restart());
        ASSERT_FALSE(installed);
        EXPECT_THAT(installed.error().message(), ::testing::StartsWith(c.install_error + failure));
        // The tail comes from the TLS verification: either an untrusted certificate or a name that
        // does not match.
        EXPECT_THAT(installed.error().message(),
                    ::testing::AnyOf(HasSubstr("certificate problem"), HasSubstr("subject name")));
    }
    // No request got through the handshake to the server that is not vouched for.
    EXPECT_EQ(elsewhere.requests().size(), 0u);
    EXPECT_EQ(restarts_, 0);
    EXPECT_EQ(testing::read_file(executable_), kOldProgram);
}

// Plain http is for tests on loopback only, and only when the setting allows it.
TEST_F(UpdaterTest, PlainHttpOnlyToLoopbackAndOnlyWhenAllowed) {
    // A plain http server on loopback that serves both the manifest and the package.
    HttpServer plain;
    ASSERT_TRUE(plain.started()) << plain.error();
    const std::string package = make_package(20000);
    nlohmann::json manifest = {{"version", "1.1.0"},
                               {"platforms",
                                {{"linux-x86_64",
                                  {{"url", plain.url("/package")}, {"signature", testing::base64(signer_.sign(package))}}}}}};
    plain.route("/manifest.json", HttpReply::text(manifest.dump(), "application/json"));
    HttpReply download;
    download.body = package;
    plain.route("/package", download);

    UpdaterSettings s = settings();
    s.endpoint = plain.url("/manifest.json");
    auto refused = check_for_updates(s);
    ASSERT_FALSE(refused);
    // Refused by default, before any request is made.
    EXPECT_EQ(refused.error().message(),
              "Failed to get updater: the update endpoint is refused: the address " + s.endpoint + " is not https");

    s.http.allow_loopback_http = true;
    // With the setting on, plain http to addresses other than loopback is still refused, whether
    // given as an IP address or as a host name.
    for (const char* elsewhere : {"http://192.0.2.1/manifest.json", "http://example.com/manifest.json"}) {
        UpdaterSettings far = s;
        far.endpoint = elsewhere;
        EXPECT_EQ(check_for_updates(far).error().message(),
                  std::string("Failed to get updater: the update endpoint is refused: the address ") + elsewhere +
                      " is not https");
    }
    // On loopback with the setting on, both the check and the install succeed; the manifest has no
    // notes, so body is null.
    EXPECT_EQ(check_for_updates(s).value_or("?"), R"({"current_version":"1.0.0","new_version":"1.1.0","body":null})");
    ASSERT_TRUE(install_update(s, recorded_restart()));
    EXPECT_TRUE(testing::read_file(executable_) == package);
    EXPECT_EQ(restarts_, 1);

    // A redirect may not lead out of the rule either.
    HttpReply redirect;
    redirect.status = 302;
    // The redirect points to a plain http address that is not loopback. The check fails with the
    // same refusal text, now under the check prefix because the updater itself was made.
    redirect.headers.emplace_back("Location", "http://192.0.2.1/manifest.json");
    plain.route("/manifest.json", redirect);
    auto redirected = check_for_updates(s);
    ASSERT_FALSE(redirected);
    EXPECT_EQ(redirected.error().message(),
              "Failed to check for updates: the address http://192.0.2.1/manifest.json is not https");
}

}  // namespace
}  // namespace odb::updater
