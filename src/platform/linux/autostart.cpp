#include "platform/autostart.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "core/atomic_file.h"
#include "core/os_error.h"
#include "platform/folders.h"

namespace odb::platform {
namespace {

constexpr std::string_view kEntryName = "LanternpostApp.desktop";

Result<std::filesystem::path> autostart_folder() {
    auto home = config_home();
    if (!home)
        return fail(fmt::format("Failed to open registry key: {}", home.error().message()));
    return *home / "autostart";
}

}  // namespace

Result<std::filesystem::path> autostart_entry_path() { return TRY(autostart_folder()) / kEntryName; }

Result<std::string> desktop_exec_argument(std::string_view argument) {
    std::string out = "\"";
    for (unsigned char c : argument) {
        switch (c) {
        // Quoting rule, then the key-file escape of the backslash it adds.
        case '"': out += "\\\\\""; break;
        case '`': out += "\\\\`"; break;
        case '$': out += "\\\\$"; break;
        case '\\': out += "\\\\\\\\"; break;
        // Field codes: a literal percent sign is doubled.
        case '%': out += "%%"; break;
        // Key-file escapes for the blanks a value cannot hold as they are.
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c < 0x20 || c == 0x7f)
                return fail("the path holds a control character that a desktop entry cannot hold");
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

Result<std::string> autostart_entry_text(const std::filesystem::path& executable) {
    auto exec = TRY(desktop_exec_argument(executable.string()));
    return fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=LanternpostApp\n"
        "Exec={}\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n",
        exec);
}

Result<void> enable_autostart(const std::filesystem::path& executable) {
    auto folder = TRY(autostart_folder());
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error)
        return fail(fmt::format("Failed to open registry key: {}", os_error_text(error.value())));
    auto text = autostart_entry_text(executable);
    if (!text)
        return fail(fmt::format("Failed to set autostart registry value: {}", text.error().message()));
    auto path = folder / kEntryName;
    PathLock lock(path);
    auto written = replace_file_atomically(path, *text, 0644);
    if (!written)
        return fail(fmt::format("Failed to set autostart registry value: {}", written.error().message()));
    return {};
}

Result<void> disable_autostart() {
    auto path = TRY(autostart_entry_path());
    PathLock lock(path);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR)
        return fail(fmt::format("Failed to delete autostart registry value: {}", os_error_text(errno)));
    return {};
}

}  // namespace odb::platform
