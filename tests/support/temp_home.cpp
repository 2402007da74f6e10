/*
 * Builds a throwaway home for one test. The constructor makes a unique folder with mkdtemp,
 * creates work, home and runtime folders in it, points HOME and the XDG variables there and
 * changes into work. set_env and unset_env go through remember, which saves each variable's value
 * before the first change. The destructor then puts back what stood before the test, unsetting
 * variables that were absent, and removes the folder.
 */
#include "support/temp_home.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace odb::testing {

TempHome::TempHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "odb-test-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in the buffer itself, so afterwards pattern holds the
    // created path.
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    previous_directory_ = std::filesystem::current_path();
    std::filesystem::create_directories(work());
    std::filesystem::create_directories(home());
    std::filesystem::create_directories(runtime_dir());
    // The runtime folder is made owner-only.
    std::filesystem::permissions(runtime_dir(), std::filesystem::perms::owner_all);
    set_env("HOME", home().string());
    set_env("XDG_CONFIG_HOME", config_home().string());
    set_env("XDG_DATA_HOME", data_home().string());
    set_env("XDG_RUNTIME_DIR", runtime_dir().string());
    std::filesystem::current_path(work());
}

TempHome::~TempHome() {
    std::error_code ignored;
    // The directory is restored before remove_all, since the current directory lies inside root_.
    std::filesystem::current_path(previous_directory_, ignored);
    for (const auto& [name, value] : saved_env_) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
    std::filesystem::remove_all(root_, ignored);
}

void TempHome::remember(const std::string& name) {
    // Only the first value is saved, so later changes never overwrite the value from before the
    // test.
    if (saved_env_.contains(name))
        return;
    const char* value = std::getenv(name.c_str());
    // An unset variable is saved as nullopt, so the destructor unsets it rather than setting it to
    // an empty string.
    saved_env_[name] = value ? std::optional<std::string>(value) : std::nullopt;
}

void TempHome::unset_env(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
}

void TempHome::set_env(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::filesystem::path& path, const std::string& content) {
    if (path.has_parent_path())
        std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

}  // namespace odb::testing
