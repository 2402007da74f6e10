/*
 * Derives each camera's key from its scene id, builds the camera's four file names from that key,
 * maps folder entries back to their key, and opens the camera folder under the folder rule.
 * camera_key makes the key. camera_file_names and camera_files put it between each pattern's head
 * and tail. camera_file_key reverses that, first cutting away whatever follows the set-aside mark.
 * CameraFolder::open checks the folder once, and after that names, remove and remove_whole work
 * only relative to its descriptor through openat and unlinkat, never through a path.
 */
#include "vcam/cameras/camera_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "core/os_error.h"
#include "vcam/frames/frame_file.h"
#include "vcam/frames/odd_file.h"

namespace odb::vcam {
namespace {

// A camera's file: what stands before its key and after it.
struct FileNamePattern {
    std::string_view head;
    std::string_view tail;
    std::string of(const std::string& key) const { return std::string(head) + key + std::string(tail); }
};

constexpr FileNamePattern kFrameFile{"frame-", ".bin"};
constexpr FileNamePattern kRecord{"camera-", ".pid"};
constexpr FileNamePattern kLogFile{"camera-", ".log"};
constexpr FileNamePattern kFormerRecordTemporary{"camera-", ".pid.new"};

// On any failure to reopen or read the folder, the result is an empty list, the same as for an
// empty folder. fdopendir takes over `listed` and closedir closes it, so it is closed by hand only
// when fdopendir fails.
std::vector<std::string> names_in(int folder) {
    std::vector<std::string> names;
    // The listing reads its own descriptor: the folder's stays where it is.
    int listed = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0)
        return names;
    DIR* directory = ::fdopendir(listed);
    if (!directory) {
        ::close(listed);
        return names;
    }
    while (dirent* entry = ::readdir(directory))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    ::closedir(directory);
    return names;
}

// A plain unlink is tried first, and an entry that is already gone counts as removed. Anything
// else is opened as a folder with O_NOFOLLOW; if that fails, the attempt ends silently. Its
// contents are removed one by one through the new descriptor, and then the emptied folder is
// removed. No failure is reported.
void remove_whole_at(int folder, const std::string& name) {
    if (::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT)
        return;
    // A folder: emptied through its own descriptor, a link in it removed
    // as a link.
    FileDescriptor inner(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!inner)
        return;
    for (const auto& entry : names_in(inner.get()))
        remove_whole_at(inner.get(), entry);
    (void)::unlinkat(folder, name.c_str(), AT_REMOVEDIR);
}

// Ids of this length and alphabet are their own key.
constexpr std::size_t kPlainKeyLimit = 64;

}  // namespace

std::string camera_key(const std::string& scene_id) {
    // For example, "scene-12" is plain and is returned as it is. "Scene 12" holds an upper-case
    // letter and a space, so it gets a slug and a hash.
    const bool plain = !scene_id.empty() && scene_id.size() <= kPlainKeyLimit &&
                       std::ranges::all_of(scene_id, [](unsigned char c) {
                           return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
                       });
    if (plain)
        return scene_id;
    std::string slug;
    // Letters and digits are lowered, and each run of other bytes becomes a single "-" (never a
    // leading one), up to 40 bytes. For example, "My Scene!" gives "my-scene-", and the loop below
    // trims that to "my-scene". An empty id gives an empty slug, so its key is "_" and the hash.
    for (unsigned char c : scene_id) {
        if (std::isalnum(c))
            slug += static_cast<char>(std::tolower(c));
        else if (!slug.empty() && slug.back() != '-')
            slug += '-';
        if (slug.size() >= 40)
            break;
    }
    while (!slug.empty() && slug.back() == '-')
        slug.pop_back();
    // Ids that differ only in what the slug drops still get keys of their own.
    std::uint32_t hash = 2166136261u;
    // Every byte of the whole id goes into the hash, xor then multiply. The unsigned arithmetic
    // wraps modulo 2^32.
    for (unsigned char c : scene_id)
        hash = (hash ^ c) * 16777619u;
    // {:08x} pads the hash to eight hex digits, so every key of this kind ends in "_" followed by
    // exactly eight hex digits.
    return fmt::format("{}_{:08x}", slug, hash);
}

// TRY passes on the error of default_frame_file_path. Otherwise the folder is the frame file's
// parent.
Result<std::filesystem::path> default_camera_folder() { return TRY(default_frame_file_path()).parent_path(); }

CameraFileNames camera_file_names(const std::string& key) {
    return {kFrameFile.of(key), kRecord.of(key), kLogFile.of(key), kFormerRecordTemporary.of(key)};
}

std::vector<std::filesystem::path> camera_files(const std::filesystem::path& folder, const std::string& key) {
    const auto names = camera_file_names(key);
    return {folder / names.frame_file, folder / names.record, folder / names.log_file,
            folder / names.former_record_temporary};
}

// The name is taken by value so it can be cut at the set-aside mark. For example, "frame-abc.bin"
// followed by the mark yields "abc". The strict ">" check rejects an empty key such as
// "frame-.bin". "camera-abc.pid.new" does not end in ".pid", so it matches only the fourth
// pattern.
std::optional<std::string> camera_file_key(std::string name) {
    if (auto aside = name.find(kSetAsideMark); aside != std::string::npos)
        name.resize(aside);
    auto between = [&](std::string_view head, std::string_view tail) -> std::optional<std::string> {
        if (name.size() > head.size() + tail.size() && name.starts_with(head) && name.ends_with(tail))
            return name.substr(head.size(), name.size() - head.size() - tail.size());
        return std::nullopt;
    };
    for (const auto& pattern : {kFrameFile, kRecord, kLogFile, kFormerRecordTemporary})
        if (auto key = between(pattern.head, pattern.tail))
            return key;
    return std::nullopt;
}

bool is_set_aside(const std::string& name) { return name.find(kSetAsideMark) != std::string::npos; }

// The mark must follow the whole name directly. So for the name "camera-a.pid", an entry
// "camera-a.pid.new" followed by the mark does not match.
bool is_set_aside_for(const std::string& entry, const std::string& name) {
    return entry.size() > name.size() && entry.starts_with(name) &&
           std::string_view(entry).substr(name.size()).starts_with(kSetAsideMark);
}

Result<CameraFolder> CameraFolder::open(const std::filesystem::path& path) {
    // With O_NOFOLLOW, a link at the path fails with ELOOP. That error is reported like ENOTDIR,
    // as not a folder.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOTDIR || errno == ELOOP)
            return fail(fmt::format("{} is not a folder", path.string()));
        return std::unexpected(call_error("open", errno));
    }
    struct stat info{};
    // fstat runs on the descriptor just opened, so the owner check and every later use concern the
    // same folder.
    if (::fstat(fd.get(), &info) != 0)
        return std::unexpected(call_error("fstat", errno));
    if (info.st_uid != ::geteuid())
        return fail(fmt::format("{} belongs to another user", path.string()));
    // fchmod is called only when some group or other bit is set, and then it clears all of them.
    if ((info.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0)
        return std::unexpected(call_error("fchmod", errno));
    return CameraFolder(std::move(fd), path);
}

std::vector<std::string> CameraFolder::names() const { return names_in(fd_.get()); }

void CameraFolder::remove(const std::string& name) const {
    // Unlink without flags refuses a folder, with EISDIR on Linux or EPERM elsewhere. The retry
    // removes only an empty folder, and errors are ignored.
    if (::unlinkat(fd_.get(), name.c_str(), 0) != 0 && (errno == EISDIR || errno == EPERM))
        (void)::unlinkat(fd_.get(), name.c_str(), AT_REMOVEDIR);
}

void CameraFolder::remove_whole(const std::string& name) const { remove_whole_at(fd_.get(), name); }

}  // namespace odb::vcam
