#include "platform/autostart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <glib.h>

#include "core/atomic_file.h"
#include "core/os_error.h"
#include "core/regular_file.h"
#include "core/utf8.h"
#include "platform/folders.h"

namespace odb::platform {
namespace {

constexpr std::string_view kEntryName = "LanternpostApp.desktop";
// $0 is the program, $1 the folder autostart was turned on from.
constexpr std::string_view kStartScript = "cd -- \"$1\" 2>/dev/null; exec \"$0\"";
// Far more than any entry we write or a desktop adds to.
constexpr std::size_t kMaxEntryBytes = 64 * 1024;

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

namespace {

// The Exec value: the shell, its script, then the program and the folder.
Result<std::string> exec_value(const std::filesystem::path& executable, const std::filesystem::path& working_folder) {
    auto program = desktop_exec_argument(executable.string());
    if (!program)
        return fail(fmt::format("the path cannot stand in a desktop entry: {}", program.error().message()));
    auto folder = desktop_exec_argument(working_folder.string());
    if (!folder)
        return fail(fmt::format("the working folder cannot stand in a desktop entry: {}", folder.error().message()));
    auto script = TRY(desktop_exec_argument(kStartScript));
    return fmt::format("/bin/sh -c {} {} {}", script, *program, *folder);
}

// The program and the folder an entry names, read as a launcher reads them:
// ours, or the older form of a program run in its Path= folder. None for an
// entry of another form.
struct NamedStart {
    std::string program;
    std::string folder;
    bool older_form = false;
};

std::optional<NamedStart> named_start(const std::string& text) {
    g_autoptr(GKeyFile) file = g_key_file_new();
    if (!g_key_file_load_from_data(file, text.data(), text.size(), G_KEY_FILE_NONE, nullptr))
        return std::nullopt;
    g_autofree gchar* exec = g_key_file_get_string(file, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_EXEC, nullptr);
    if (!exec)
        return std::nullopt;
    std::string expanded;  // the only field code we write: %% for a percent sign
    for (const char* at = exec; *at; ++at) {
        if (at[0] == '%' && at[1] == '%')
            ++at;
        expanded += *at;
    }
    gchar** parsed = nullptr;
    if (!g_shell_parse_argv(expanded.c_str(), nullptr, &parsed, nullptr))
        return std::nullopt;
    std::vector<std::string> argv(parsed, parsed + g_strv_length(parsed));
    g_strfreev(parsed);
    if (argv.size() == 5 && argv[0] == "/bin/sh" && argv[1] == "-c" && argv[2] == kStartScript)
        return NamedStart{argv[3], argv[4]};
    g_autofree gchar* path = g_key_file_get_string(file, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_PATH, nullptr);
    if (argv.size() == 1 && path)
        return NamedStart{argv[0], path, true};
    return std::nullopt;
}

// The key of a "key=value" line, without the blanks around it.
std::string_view line_key(std::string_view line) {
    auto equals = line.find('=');
    if (equals == std::string_view::npos)
        return {};
    auto key = line.substr(0, equals);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t'))
        key.remove_suffix(1);
    return key;
}

// The entry with its Exec line put in `exec_line` (and, for the older form,
// its Path= line gone); every other line as it was.
std::string with_exec_line(const std::string& text, const std::string& exec_line, bool drop_path) {
    std::string out;
    bool in_entry_group = false;
    std::size_t at = 0;
    while (at < text.size()) {
        auto end = text.find('\n', at);
        auto line = std::string_view(text).substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        if (line.starts_with('['))
            in_entry_group = line == "[" G_KEY_FILE_DESKTOP_GROUP "]";
        if (in_entry_group && line_key(line) == G_KEY_FILE_DESKTOP_KEY_EXEC) {
            out += exec_line;
        } else if (in_entry_group && drop_path && line_key(line) == G_KEY_FILE_DESKTOP_KEY_PATH) {
            continue;
        } else {
            out += line;
        }
        out += '\n';
    }
    return out;
}

}  // namespace

Result<std::string> autostart_entry_text(const std::filesystem::path& executable,
                                         const std::filesystem::path& working_folder) {
    // Not Path=: a launcher refuses an entry whose Path= folder is gone (a
    // moved checkout, a tidied download), and the program would silently
    // never start at login. The shell changes to the folder when it is
    // there and starts the program in the session's folder otherwise.
    auto exec = TRY(exec_value(executable, working_folder));
    return fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=LanternpostApp\n"
        "Exec={}\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n",
        exec);
}

Result<bool> follow_program_in_autostart(const std::filesystem::path& executable) {
    auto path = TRY(autostart_entry_path());
    PathLock lock(path);
    // Deleted by the desktop's own settings: off, and so it stays.
    if (struct stat entry{}; ::lstat(path.c_str(), &entry) != 0 && errno == ENOENT)
        return false;
    auto text = read_regular_file(path, kMaxEntryBytes, Links::follow, "the entry is larger than any entry of ours");
    if (!text)
        return fail(fmt::format("Failed to set autostart registry value: {}", text.error().message()));
    auto named = named_start(*text);
    if (!named)
        return fail(fmt::format("Failed to set autostart registry value: {} is not an entry of the form this program "
                                "writes; it is left as it is",
                                path.string()));
    if (!named->older_form && named->program == executable.string())
        return false;
    auto exec = exec_value(executable, named->folder);
    if (!exec)
        return fail(fmt::format("Failed to set autostart registry value: {}", exec.error().message()));
    auto written = replace_file_atomically(path, with_exec_line(*text, "Exec=" + *exec, named->older_form), 0644);
    if (!written)
        return fail(fmt::format("Failed to set autostart registry value: {}", written.error().message()));
    return true;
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
