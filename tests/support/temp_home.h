#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace odb::testing {

// A private folder for one test: a working folder that becomes the current
// directory, and HOME, XDG_CONFIG_HOME, XDG_DATA_HOME and XDG_RUNTIME_DIR
// pointing inside it. The destructor restores the directory and the
// variables and removes the folder.
class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path work() const { return root_ / "work"; }
    std::filesystem::path home() const { return root_ / "home"; }
    std::filesystem::path config_home() const { return root_ / "home/.config"; }
    std::filesystem::path data_home() const { return root_ / "home/.local/share"; }
    std::filesystem::path runtime_dir() const { return root_ / "runtime"; }

    // Unsets or sets one variable until the end of the test (restored too).
    void unset_env(const std::string& name);
    void set_env(const std::string& name, const std::string& value);

private:
    void remember(const std::string& name);

    std::filesystem::path root_;
    std::filesystem::path previous_directory_;
    std::map<std::string, std::optional<std::string>> saved_env_;
};

// A gtest fixture owning a TempHome.
class TempHomeTest : public ::testing::Test {
protected:
    TempHome temp_home_;
};

// Test helpers for files.
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);

}  // namespace odb::testing
