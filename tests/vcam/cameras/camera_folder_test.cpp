// The names of a camera's files: the sweep finds a camera's key in exactly
// the names the camera is made with, and in what was set aside in their place.

#include "vcam/cameras/camera_folder.h"

#include <string>

#include <gtest/gtest.h>

#include "vcam/cameras/media_source_identity.h"
#include "vcam/frames/odd_file.h"

namespace odb::vcam {
namespace {

// For each of three keys, every name from camera_file_names maps back to that key, both bare and
// with kSetAsideMark plus a number appended; only the appended form counts as set aside, and it
// counts as set aside for the exact bare name it was built from.
TEST(CameraFileNamesTest, EveryNameOfACameraGivesItsKeyBack) {
    for (const std::string key : {"k", "scene-1", "a_3f9c"}) {
        const auto names = camera_file_names(key);
        for (const auto& name : {names.frame_file, names.record, names.log_file, names.former_record_temporary}) {
            EXPECT_EQ(camera_file_key(name), key) << name;
            const auto aside = name + std::string(kSetAsideMark) + "17";
            EXPECT_EQ(camera_file_key(aside), key) << aside;
            EXPECT_TRUE(is_set_aside(aside)) << aside;
            EXPECT_TRUE(is_set_aside_for(aside, name)) << aside;
            EXPECT_FALSE(is_set_aside(name)) << name;
        }
    }
}

// camera_of_key and camera_files must agree on one folder: the list is the frame file, record and
// log in that order, then the record's name with ".new" appended. With key "k" that gives node
// "orvanta-vcam.k" and frame-k.bin, camera-k.pid and camera-k.log.
TEST(CameraFileNamesTest, TheFilesAndTheMediaSourceNameTheSameFiles) {
    const std::filesystem::path folder = "/run/user/1000/OrvantaVCam";
    const auto camera = camera_of_key("/usr/bin/orvanta-vcam-source", folder, "k");
    EXPECT_EQ(camera.node_name, "orvanta-vcam.k");
    EXPECT_EQ(camera_files(folder, "k"),
              (std::vector<std::filesystem::path>{camera.frame_file, camera.record, camera.log_file,
                                                  camera.record.string() + ".new"}));
    EXPECT_EQ(camera.frame_file, folder / "frame-k.bin");
    EXPECT_EQ(camera.record, folder / "camera-k.pid");
    EXPECT_EQ(camera.log_file, folder / "camera-k.log");
}

// An empty key, a wrong extension, a missing prefix or a suffix after the extension gives no key.
// A set-aside name belongs only to the exact name before its mark, so "frame-k.bin2" does not
// match "frame-k.bin", and a bare name is not set aside for itself.
TEST(CameraFileNamesTest, OtherNamesBelongToNoCamera) {
    for (const std::string name : {"frame.bin", "frame-.bin", "camera-.pid", "frame-k.png", "camera-k.txt", "go2rtc.pid",
                                   "frame-k.bin.tmp", "notes"})
        EXPECT_EQ(camera_file_key(name), std::nullopt) << name;
    EXPECT_FALSE(is_set_aside_for("frame-k.bin2.set-aside-1", "frame-k.bin"));
    EXPECT_FALSE(is_set_aside_for("frame-k.bin", "frame-k.bin"));
}

}  // namespace
}  // namespace odb::vcam
