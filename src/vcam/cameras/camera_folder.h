#pragma once

// The camera folder as the folder rule allows it to be used: a real folder
// of this user, never a link, opened once; every name in it is then read
// and removed through that descriptor, so a link at the folder (or put
// there in its place meanwhile) never leads anything of ours elsewhere.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/file_descriptor.h"

namespace odb::vcam {

// The private folder of the cameras: the frame file's folder.
Result<std::filesystem::path> default_camera_folder();

// A stable name for a scene's camera, from the scene's id: the key of its
// node name, frame file, record and log. An id of at most 64 lower-case
// letters, digits and "-" (every id the program makes) is its own key;
// any other gets its letters and digits and a hash of the whole id after a
// "_", which no id of the first kind has.
std::string camera_key(const std::string& scene_id);

// A camera's files in the folder, all named by the camera's key.
struct CameraFileNames {
    std::string frame_file;  // frame-KEY.bin
    std::string record;      // camera-KEY.pid
    std::string log_file;    // camera-KEY.log
    // camera-KEY.pid.new, the record's fixed temporary an earlier version
    // may have left.
    std::string former_record_temporary;
};
CameraFileNames camera_file_names(const std::string& key);

// Every file of the camera of `key` in `folder`.
std::vector<std::filesystem::path> camera_files(const std::filesystem::path& folder, const std::string& key);

// The key a name in the folder belongs to: one of a camera's files, or what
// clear_odd_file set aside in place of one. None for any other name.
std::optional<std::string> camera_file_key(std::string name);

// What clear_odd_file set aside in place of a file.
bool is_set_aside(const std::string& name);
// What it set aside in place of `name` itself.
bool is_set_aside_for(const std::string& entry, const std::string& name);

class CameraFolder {
public:
    // Refused: anything but a folder at the path (a link to one included),
    // and another user's folder. Group and other bits are taken away.
    static Result<CameraFolder> open(const std::filesystem::path& path);

    const std::filesystem::path& path() const { return path_; }
    int descriptor() const { return fd_.get(); }

    // Every name in it but "." and "..".
    std::vector<std::string> names() const;
    // Removes the entry: a file, a link (never what it names) or an empty
    // folder.
    void remove(const std::string& name) const;
    // The same, and a folder (one set aside in a file's place) with all it
    // holds, no link in it followed.
    void remove_whole(const std::string& name) const;

private:
    CameraFolder(FileDescriptor fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}

    FileDescriptor fd_;
    std::filesystem::path path_;
};

}  // namespace odb::vcam
