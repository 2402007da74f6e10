/*
 * Exercises replace_file_atomically, remove_stale_temporaries, place_file_exclusively and PathLock
 * against real files in a scratch folder. The fixture makes a fresh folder with mkdtemp before
 * each test and deletes it afterwards. Its helpers read a file's text, its permission bits and the
 * number of entries in the folder. Failures are checked through error().message(), whose text is
 * expected as the system's message followed by the errno in parentheses. Several tests count
 * entries to prove no temporary is left beside the target.
 */
#include "core/atomic_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/file_descriptor.h"
#include "support/wait.h"

namespace odb {
namespace {

class AtomicFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the trailing XXXXXX in place, so it needs the writable buffer of
        // pattern; on success pattern then names the folder it created.
        std::string pattern = (std::filesystem::temp_directory_path() / "odb-atomic-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
    }
    // remove_all also clears any temporaries a failing test leaves behind, so each test starts
    // from an empty folder.
    void TearDown() override { std::filesystem::remove_all(folder_); }

    static std::string read(const std::filesystem::path& path) {
        std::ifstream file(path);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }
    static mode_t mode_of(const std::filesystem::path& path) {
        struct stat info{};
        ::stat(path.c_str(), &info);
        // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type,
        // so a regular file made with 0600 compares equal to 0600; a failed stat leaves info
        // zeroed and gives 0.
        return info.st_mode & 07777;
    }
    std::size_t entries() const {
        // Counts only the folder's direct entries; the tests expect 1 when the target alone
        // remains.
        return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder_), {}));
    }

    std::filesystem::path folder_;
};

TEST_F(AtomicFileTest, CreatesWithTheNewFileModeAndKeepsAnExistingMode) {
    auto path = folder_ / "config.toml";
    ASSERT_TRUE(replace_file_atomically(path, "first", 0600));
    EXPECT_EQ(read(path), "first");
    EXPECT_EQ(mode_of(path), 0600u);

    ::chmod(path.c_str(), 0640);
    // The mode argument applies only to a file being created: after chmod to 0640, a replace
    // asking for 0600 still leaves 0640.
    ASSERT_TRUE(replace_file_atomically(path, "second", 0600));
    EXPECT_EQ(read(path), "second");
    EXPECT_EQ(mode_of(path), 0640u);
    EXPECT_EQ(entries(), 1u) << "no temporary file may be left behind";
}

TEST_F(AtomicFileTest, ADirectoryAtTheTargetFailsWithTheSystemText) {
    auto path = folder_ / "settings.toml";
    std::filesystem::create_directory(path);
    auto result = replace_file_atomically(path, "content");
    ASSERT_FALSE(result);
    // The replace fails on the directory itself, which must survive untouched with no temporary
    // left next to it.
    EXPECT_EQ(result.error().message(), "Is a directory (os error 21)");
    EXPECT_TRUE(std::filesystem::is_directory(path));
    EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicFileTest, AMissingFolderFailsAndWritesNothing) {
    // The parent folder does not exist, so nothing can be written beside the target and the call
    // fails with the system's not-found text.
    auto result = replace_file_atomically(folder_ / "missing" / "file.json", "content");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "No such file or directory (os error 2)");
}

TEST_F(AtomicFileTest, ALinkedFileKeepsItsLinkAndTheTargetChanges) {
    std::filesystem::create_directory(folder_ / "dotfiles");
    auto real = folder_ / "dotfiles" / "settings.toml";
    std::ofstream(real) << "old";
    auto link = folder_ / "settings.toml";
    std::filesystem::create_symlink(real, link);
    // Replacing through a symlink writes the new text into the file it points to, while the link
    // itself stays a link.
    ASSERT_TRUE(replace_file_atomically(link, "new"));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(read(real), "new");
}

// Also as root, whom the access check would let write anything.
TEST_F(AtomicFileTest, AReadOnlyFileIsNotReplaced) {
    auto path = folder_ / "config.toml";
    std::ofstream(path) << "old";
    ::chmod(path.c_str(), 0444);
    // Only the file's own mode 0444 forbids the write here; the replace must fail with the
    // permission error and leave the old text in place.
    auto result = replace_file_atomically(path, "new");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "Permission denied (os error 13)");
    EXPECT_EQ(read(path), "old");
}

TEST_F(AtomicFileTest, AnOldUnlockedTemporaryOfThePathIsRemovedAndOthersStay) {
    auto path = folder_ / "config.toml";
    std::ofstream(path) << "old";
    // Writes a file that looks like a temporary; when old is set, both its access and modification
    // times are moved an hour back with utimensat, so only these count as aged.
    auto make = [&](const std::string& name, bool old) {
        std::ofstream(folder_ / name) << "password = \"secret\"";
        if (old) {
            timespec times[2] = {{std::time(nullptr) - 3600, 0}, {std::time(nullptr) - 3600, 0}};
            ::utimensat(AT_FDCWD, (folder_ / name).c_str(), times, 0);
        }
        return folder_ / name;
    };
    // Only crashed should go: it is old, unlocked and named as a temporary of config.toml, that is
    // a dot, the name, sixteen hex digits and .tmp. fresh is too recent, locked is held under
    // flock, other_file belongs to settings.toml, and look_alike has a word where the digits
    // stand.
    auto crashed = make(".config.toml.0123456789abcdef.tmp", true);
    auto fresh = make(".config.toml.fedcba9876543210.tmp", false);      // a save just begun
    auto locked = make(".config.toml.00000000000000aa.tmp", true);      // a slow save, still writing
    auto other_file = make(".settings.toml.0123456789abcdef.tmp", true);
    auto look_alike = make(".config.toml.backup.tmp", true);
    // An exclusive flock on a separate descriptor marks the file as still being written; it is
    // released only after the cleanup has run.
    FileDescriptor holder(::open(locked.c_str(), O_RDONLY));
    ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);

    remove_stale_temporaries(path);
    holder.reset();

    EXPECT_FALSE(std::filesystem::exists(crashed));
    for (const auto& kept : {fresh, locked, other_file, look_alike})
        EXPECT_TRUE(std::filesystem::exists(kept)) << kept;
    // The cleanup leaves the target itself alone.
    EXPECT_EQ(read(path), "old");
}

TEST_F(AtomicFileTest, AFileIsPutInPlaceByLinkOrByRenameButNeverOverAnother) {
    // Both ways of placing are run, by hard link when try_link is true and by rename otherwise,
    // and they must behave alike.
    for (bool try_link : {true, false}) {
        auto from = folder_ / ".placeholder.png.partial";
        auto to = folder_ / "placeholder.png";
        std::ofstream(from) << "first";
        ASSERT_TRUE(place_file_exclusively(from, to, try_link)) << try_link;
        EXPECT_EQ(read(to), "first");
        EXPECT_FALSE(std::filesystem::exists(from));

        std::ofstream(from) << "second";
        // A second placement onto an existing target is refused with the exists error, keeps the
        // first content and still removes the source.
        auto refused = place_file_exclusively(from, to, try_link);
        ASSERT_FALSE(refused) << try_link;
        EXPECT_EQ(refused.error().message(), "File exists (os error 17)");
        EXPECT_EQ(read(to), "first");
        EXPECT_FALSE(std::filesystem::exists(from));
        // Removing the target lets the next round start from the same state.
        std::filesystem::remove(to);
    }
}

TEST_F(AtomicFileTest, ANewFileHonoursTheUmask) {
    // A umask of 077 clears the group and other bits, so asking for 0644 yields 0600; the old
    // umask is restored before any assert can end the test early.
    mode_t previous = ::umask(077);
    auto result = replace_file_atomically(folder_ / "window_state.json", "{}", 0644);
    ::umask(previous);
    ASSERT_TRUE(result);
    EXPECT_EQ(mode_of(folder_ / "window_state.json"), 0600u);
}

TEST_F(AtomicFileTest, PathLockServesWaitersInTheOrderTheyAsked) {
    auto path = folder_ / "notifications.toml";
    std::vector<int> order;
    std::mutex order_mutex;
    std::vector<std::thread> writers;
    {
        PathLock first(path);  // holds the file while the others line up
        // Each writer blocks on the same path until first is released at the end of this block.
        // in_line counts the holder and every waiter: once writer i has queued, first plus writers
        // 0 to i make i + 2, so the wait for writer 0 is for 2.
        for (int i = 0; i < 8; ++i) {
            writers.emplace_back([&, i] {
                PathLock lock(path);
                std::lock_guard guard(order_mutex);
                order.push_back(i);
            });
            // Each writer asks before the next one starts.
            EXPECT_TRUE(testing::wait_until([&] { return PathLock::in_line(path) == std::size_t(i) + 2; }));
        }
    }
    for (auto& writer : writers)
        writer.join();
    // Once first is dropped, the writers take the lock one by one in the order they queued.
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST_F(AtomicFileTest, PathLockTreatsTwoSpellingsOfOnePathAsOneFile) {
    std::filesystem::create_directory(folder_ / "sub");
    // Held in an optional so the lock can be dropped at a chosen moment with reset.
    std::optional<PathLock> lock;
    // The file itself is never created; sub exists, so this spelling through sub/.. resolves to
    // folder_/file.
    lock.emplace(folder_ / "sub" / ".." / "file");
    std::atomic<bool> acquired = false;
    std::thread other([&] {
        PathLock second(folder_ / "file");
        acquired = true;
    });
    // Either spelling counts the holder and the one waiting behind it.
    EXPECT_TRUE(testing::wait_until([&] { return PathLock::in_line(folder_ / "file") == 2; }));
    EXPECT_EQ(PathLock::in_line(folder_ / "sub" / ".." / "file"), 2u);
    // The second thread stays blocked while the other spelling holds the lock.
    EXPECT_FALSE(acquired);
    lock.reset();
    other.join();
    // Releasing the first lock lets the waiter through.
    EXPECT_TRUE(acquired);
}

}  // namespace
}  // namespace odb
