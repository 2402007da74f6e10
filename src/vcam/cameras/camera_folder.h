#pragma once

// The camera folder as the folder rule allows it to be used: a real folder
// of this user, never a link, opened once; every name in it is then read
// and removed through that descriptor, so a link at the folder (or put
// there in its place meanwhile) never leads anything of ours elsewhere.

#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/file_descriptor.h"

namespace odb::vcam {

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
