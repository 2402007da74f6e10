#include "platform/autostart.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "core/atomic_file.h"
#include "core/os_error.h"
#include "core/utf8.h"
#include "platform/folders.h"

namespace odb::platform {
namespace {

constexpr std::string_view kEntryName = "LanternpostApp.desktop";
// $0 is the program, $1 the folder autostart was turned on from.
constexpr std::string_view kStartScript = "cd -- \"$1\" 2>/dev/null; exec \"$0\"";

Result<std::filesystem::path> autostart_folder() {
    auto home = config_home();
    if (!home)
        return fail(fmt::format("Failed to open registry key: {}", home.error().message()));
    return *home / "autostart";
}

}  // namespace

Result<std::filesystem::path> autostart_entry_path() { return TRY(autostart_folder()) / kEntryName; }

Result<std::string> desktop_string_value(std::string_view text) {
    if (!utf8::is_valid(text))
        return fail("the text is not UTF-8, which a desktop entry must be");
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case ' ':
            // Blanks around the "=" are not part of the value.
            out += (i == 0 || i + 1 == text.size()) ? "\\s" : " ";
            break;
        default:
            if (c < 0x20 || c == 0x7f)
                return fail("the text holds a control character that a desktop entry cannot hold");
            out += static_cast<char>(c);
        }
    }
    return out;
}

Result<std::string> desktop_exec_argument(std::string_view argument) {
    // The quoting rule, and field codes (a literal percent sign is doubled);
    // the key-file escapes come on top.
    std::string quoted = "\"";
    for (char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        if (c == '%')
            quoted += '%';
        quoted += c;
    }
    quoted += '"';
    return desktop_string_value(quoted);
}

Result<std::string> autostart_entry_text(const std::filesystem::path& executable,
                                         const std::filesystem::path& working_folder) {
    auto program = desktop_exec_argument(executable.string());
    if (!program)
        return fail(fmt::format("the path cannot stand in a desktop entry: {}", program.error().message()));
    auto folder = desktop_exec_argument(working_folder.string());
    if (!folder)
        return fail(fmt::format("the working folder cannot stand in a desktop entry: {}", folder.error().message()));
    // Not Path=: a launcher refuses an entry whose Path= folder is gone (a
    // moved checkout, a tidied download), and the program would silently
    // never start at login. The shell changes to the folder when it is
    // there and starts the program in the session's folder otherwise.
    auto script = TRY(desktop_exec_argument(kStartScript));
    return fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=LanternpostApp\n"
        "Exec=/bin/sh -c {} {} {}\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n",
        script, *program, *folder);
}

Result<void> enable_autostart(const std::filesystem::path& executable) {
    auto folder = TRY(autostart_folder());
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error)
        return fail(fmt::format("Failed to open registry key: {}", os_error_text(error.value())));
    // The program never changes its working folder: the one it runs in now
    // is the one it reads its files from.
    std::error_code folder_error;
    auto working_folder = std::filesystem::current_path(folder_error);
    if (folder_error)
        return fail(fmt::format("Failed to set autostart registry value: {}", os_error_text(folder_error.value())));
    auto text = autostart_entry_text(executable, working_folder);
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
