// The install's rename against a swap made just before it: this program is
// linked with --wrap=rename, so a rename onto the executable can be preceded
// by another process's swap of the file it renames.
#include "shell/updater/install.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_home.h"

extern "C" int __real_rename(const char* from, const char* to);
extern "C" int __real_renameat2(int from_folder, const char* from, int to_folder, const char* to, unsigned flags);
extern "C" int __real_link(const char* from, const char* to);

namespace {

// Set by a test: the next rename (or exchange) onto this path first gets the
// file at its source replaced by `swap_in`.
std::filesystem::path swap_before_rename_onto;
std::filesystem::path swap_in;
// Set by a test: link() fails as on vfat or under protected_hardlinks, and
// renameat2() as where names cannot be exchanged.
bool refuse_links = false;
bool refuse_exchanges = false;

bool swap_first(const char* from, const char* to) {
    if (swap_before_rename_onto.empty() || to != swap_before_rename_onto)
        return true;
    swap_before_rename_onto.clear();
    return __real_rename(swap_in.c_str(), from) == 0;
}

}  // namespace

extern "C" int __wrap_rename(const char* from, const char* to) {
    if (!swap_first(from, to))
        return -1;
    return __real_rename(from, to);
}

extern "C" int __wrap_renameat2(int from_folder, const char* from, int to_folder, const char* to, unsigned flags) {
    if (refuse_exchanges) {
        errno = EINVAL;
        return -1;
    }
    if (!swap_first(from, to))
        return -1;
    return __real_renameat2(from_folder, from, to_folder, to, flags);
}

extern "C" int __wrap_link(const char* from, const char* to) {
    if (refuse_links) {
        errno = EPERM;
        return -1;
    }
    return __real_link(from, to);
}

namespace odb::updater {
namespace {

using ::testing::ElementsAre;
using testing::read_file;
using testing::write_file;

class InstallSwapTest : public testing::TempHomeTest {
protected:
    std::vector<std::string> folder_entries() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder_))
            names.push_back(entry.path().filename().string());
        return names;
    }

    std::filesystem::path folder_ = temp_home_.root() / "app";
    std::filesystem::path executable_ = folder_ / "orvanta-desk-bridge";
};

// The identity and lease checks have passed; the swap comes after them, in
// the last moment before the rename. The install is refused and the
// executable stays the old program (or stays absent).
TEST_F(InstallSwapTest, ASwapJustBeforeTheRenameIsRefusedAndTheOldProgramStays) {
    for (const bool had_program : {true, false}) {
        SCOPED_TRACE(had_program ? "over an old program" : "with no program there");
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
        if (had_program)
            write_file(executable_, "#!/bin/sh\necho old program\n");
        {
            auto file = PackageFile::create(executable_);
            ASSERT_TRUE(file) << file.error().message();
            ASSERT_TRUE(file->append("#!/bin/sh\necho verified program\n"));
            swap_in = temp_home_.root() / "other";
            write_file(swap_in, "#!/bin/sh\necho other bytes\n");
            swap_before_rename_onto = executable_;
            auto installed = file->install(file->written_hash());
            EXPECT_TRUE(swap_before_rename_onto.empty()) << "the install renamed nothing onto the executable";
            ASSERT_FALSE(installed);
            EXPECT_EQ(installed.error().message(), "the package changed while it was checked");
        }
        if (had_program) {
            EXPECT_EQ(read_file(executable_), "#!/bin/sh\necho old program\n");
            EXPECT_THAT(folder_entries(), ElementsAre("orvanta-desk-bridge"));
        } else {
            EXPECT_THAT(folder_entries(), ElementsAre());
        }
    }
}

// Where no hard link can be made, the old program is kept by exchanging the
// two names, and put back by exchanging them again; where that cannot be
// done either, nothing is installed. Either way nothing else is left beside
// the program.
TEST_F(InstallSwapTest, WithoutHardLinksTheOldProgramStillComesBackOrNothingIsInstalled) {
    const struct {
        const char* name;
        bool exchanges;
        bool swap;
        const char* refusal;  // none: installed
        const char* program;
    } cases[] = {
        {"a swap before the exchange", true, true, "the package changed while it was checked",
         "#!/bin/sh\necho old program\n"},
        {"no swap", true, false, nullptr, "#!/bin/sh\necho verified program\n"},
        {"no exchange either", false, false, "no way back to the old program can be kept here",
         "#!/bin/sh\necho old program\n"},
    };
    refuse_links = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
        write_file(executable_, "#!/bin/sh\necho old program\n");
        {
            auto file = PackageFile::create(executable_);
            ASSERT_TRUE(file) << file.error().message();
            ASSERT_TRUE(file->append("#!/bin/sh\necho verified program\n"));
            if (c.swap) {
                swap_in = temp_home_.root() / "other";
                write_file(swap_in, "#!/bin/sh\necho other bytes\n");
                swap_before_rename_onto = executable_;
            }
            refuse_exchanges = !c.exchanges;
            auto installed = file->install(file->written_hash());
            refuse_exchanges = false;
            EXPECT_TRUE(swap_before_rename_onto.empty()) << "the install renamed nothing onto the executable";
            swap_before_rename_onto.clear();
            if (c.refusal) {
                ASSERT_FALSE(installed);
                EXPECT_THAT(installed.error().message(), ::testing::HasSubstr(c.refusal));
            } else {
                EXPECT_TRUE(installed) << installed.error().message();
            }
        }
        EXPECT_EQ(read_file(executable_), c.program);
        EXPECT_THAT(folder_entries(), ElementsAre("orvanta-desk-bridge"));
    }
    refuse_links = false;
}

// Without a swap the same road installs the verified bytes and leaves
// nothing else beside them.
TEST_F(InstallSwapTest, WithoutASwapTheVerifiedBytesAreInstalled) {
    std::filesystem::create_directories(folder_);
    write_file(executable_, "#!/bin/sh\necho old program\n");
    auto file = PackageFile::create(executable_);
    ASSERT_TRUE(file) << file.error().message();
    ASSERT_TRUE(file->append("#!/bin/sh\necho verified program\n"));
    auto installed = file->install(file->written_hash());
    ASSERT_TRUE(installed) << installed.error().message();
    EXPECT_EQ(read_file(executable_), "#!/bin/sh\necho verified program\n");
    EXPECT_THAT(folder_entries(), ElementsAre("orvanta-desk-bridge"));
}

}  // namespace
}  // namespace odb::updater
