#pragma once

// The scene model and its one store, virtual_cameras.json in the app-data
// folder. Nothing is kept in memory between operations: every reader loads
// the whole file and every change saves it whole.
//
// Locking: a load-change-save sequence holds the model's lock across all
// three steps, so overlapping commands never lose each other's changes:
//
//   auto lock = lock_virtual_cameras(folder);
//   auto data = load_virtual_cameras(folder);
//   data.outputs.push_back(output);
//   TRY(save_virtual_cameras(folder, data, lock));
//
// Loads take no lock (a save replaces the file in one rename).

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/atomic_file.h"
#include "core/error.h"
#include "core/json.h"
#include "core/record.h"
#include "core/record_enum.h"

namespace odb::vcam {

enum class VirtualCameraInputType { camera, desktop };
enum class LayerType { camera_source, image, color, text };

// Placement of a layer in fractions of the frame.
struct LayerTransform {
    double x = 0;
    double y = 0;
    double width = 1;
    double height = 1;
    double rotation = 0;  // degrees, clockwise about the centre
    double opacity = 1;
    std::uint32_t z_index = 0;  // higher lies on top
    double crop_top = 0;
    double crop_right = 0;
    double crop_bottom = 0;
    double crop_left = 0;
    double border_radius = 0;     // pixels of a frame 960 wide
    double corner_smoothing = 0;  // 0..100
    bool operator==(const LayerTransform&) const = default;
};

// The interface draws layers; the core only stores them.
struct Layer {
    std::string id;
    std::string name;
    LayerType type = LayerType::camera_source;
    std::optional<std::string> source_id;
    bool visible = true;
    LayerTransform transform;
    std::optional<std::string> color;
    std::optional<std::string> image_path;
    std::optional<std::string> text;
    std::optional<std::string> font_family;
    std::optional<std::uint32_t> font_size;
    std::optional<std::string> text_color;
    bool operator==(const Layer&) const = default;
};

// The source side of a scene.
struct VirtualCameraInput {
    std::string id;
    std::string name;
    VirtualCameraInputType type = VirtualCameraInputType::camera;
    std::optional<std::string> device_id;
    bool operator==(const VirtualCameraInput&) const = default;
};

// The camera side of a scene: one virtual camera.
struct VirtualCameraOutput {
    std::string id;
    std::string name;
    std::uint32_t width = 1920;
    std::uint32_t height = 1080;
    std::uint32_t fps = 30;
    std::vector<Layer> layers;
    bool enabled = true;
    std::optional<std::string> source_guid;
    std::optional<std::string> placeholder_image;
    bool operator==(const VirtualCameraOutput&) const = default;
};

// The whole file; an input and an output with one id form a scene.
struct VirtualCamerasData {
    std::vector<VirtualCameraInput> inputs;
    std::vector<VirtualCameraOutput> outputs;
    bool operator==(const VirtualCamerasData&) const = default;
};

// The model file in `app_data_folder`.
std::filesystem::path virtual_cameras_path(const std::filesystem::path& app_data_folder);

// Holds the model's lock for a load-change-save sequence.
class VirtualCamerasLock {
public:
    explicit VirtualCamerasLock(const std::filesystem::path& app_data_folder);
    VirtualCamerasLock(const VirtualCamerasLock&) = delete;
    VirtualCamerasLock& operator=(const VirtualCamerasLock&) = delete;

private:
    PathLock lock_;
};

// Waits for the lock (first come, first served).
[[nodiscard]] VirtualCamerasLock lock_virtual_cameras(const std::filesystem::path& app_data_folder);

// Never fails: a missing, unreadable or invalid file gives the empty model.
// Only an unreadable one is logged ("Failed to read virtual_cameras.json: {}").
VirtualCamerasData load_virtual_cameras(const std::filesystem::path& app_data_folder);

// The same, and whether the file may hold scenes the model lacks: a file
// that cannot be read or parsed, or JSON with outputs the model's rules
// refuse. A file that loads, JSON without outputs ({}, null) and no file
// hold none besides the model's.
struct CheckedVirtualCameras {
    VirtualCamerasData model;
    bool scenes_unknown = false;
};
CheckedVirtualCameras load_virtual_cameras_checked(const std::filesystem::path& app_data_folder);

// Writes the pretty layout over the file. Errors: "Failed to serialize
// virtual cameras", "Failed to write virtual_cameras.json" (cause attached).
// A file there that does not load is first moved aside to
// virtual_cameras.json.invalid-<UTC time>, with a warning. The folder is not
// created. The first form takes the lock for the one save.
Result<void> save_virtual_cameras(const std::filesystem::path& app_data_folder, const VirtualCamerasData& data);
Result<void> save_virtual_cameras(const std::filesystem::path& app_data_folder, const VirtualCamerasData& data,
                                  const VirtualCamerasLock& held);

// A model whose file would be larger than its reader takes (4 MiB) is
// refused by the save, and by this check beforehand: "Failed to write
// virtual_cameras.json", with "the file would be larger than the 4 MiB its
// reader takes" as the cause, of kind too_large. A model that cannot be
// serialised passes the check (its save says why).
Result<void> check_virtual_cameras_size(const VirtualCamerasData& data);
// A refused save as the commands reply it: "Failed to save virtual
// cameras: {}" with the save's message and its reason after it (the
// system's, "Read-only file system (os error 30)", or the bound's).
Error save_refusal(const Error& save_error);

// The compact form: the reply of the scene commands.
std::string cameras_to_json(const VirtualCamerasData& data);

// The file's form, pretty, as a save writes it.
Result<std::string> cameras_to_file_text(const VirtualCamerasData& data);

// Reads the file's text by the model's rules (byte-order mark, duplicate
// key, trailing text and every type rule fail the whole read).
Result<VirtualCamerasData> parse_virtual_cameras(std::string_view text);

// A scene's layer list given as a command argument (same rules as the file,
// a duplicate key aside: the argument was parsed already).
Result<std::vector<Layer>> read_layers(const SortedJson& value);

}  // namespace odb::vcam

namespace odb::record {

template <>
struct EnumTraits<vcam::VirtualCameraInputType> {
    static constexpr std::string_view name = "VirtualCameraInputType";
    static constexpr std::array values = {
        std::pair{vcam::VirtualCameraInputType::camera, std::string_view("camera")},
        std::pair{vcam::VirtualCameraInputType::desktop, std::string_view("desktop")}};
};

template <>
struct EnumTraits<vcam::LayerType> {
    static constexpr std::string_view name = "LayerType";
    static constexpr std::array values = {std::pair{vcam::LayerType::camera_source, std::string_view("camera_source")},
                                          std::pair{vcam::LayerType::image, std::string_view("image")},
                                          std::pair{vcam::LayerType::color, std::string_view("color")},
                                          std::pair{vcam::LayerType::text, std::string_view("text")}};
};

template <>
struct RecordTraits<vcam::LayerTransform> {
    static constexpr std::string_view name = "LayerTransform";
    static const auto& fields() {
        using T = vcam::LayerTransform;
        static const auto list = std::tuple{required("x", &T::x),
                                            required("y", &T::y),
                                            required("width", &T::width),
                                            required("height", &T::height),
                                            required("rotation", &T::rotation),
                                            required("opacity", &T::opacity),
                                            required("z_index", &T::z_index),
                                            defaulted("crop_top", &T::crop_top, 0.0),
                                            defaulted("crop_right", &T::crop_right, 0.0),
                                            defaulted("crop_bottom", &T::crop_bottom, 0.0),
                                            defaulted("crop_left", &T::crop_left, 0.0),
                                            defaulted("border_radius", &T::border_radius, 0.0),
                                            defaulted("corner_smoothing", &T::corner_smoothing, 0.0)};
        return list;
    }
};

template <>
struct RecordTraits<vcam::Layer> {
    static constexpr std::string_view name = "Layer";
    static const auto& fields() {
        using T = vcam::Layer;
        static const auto list = std::tuple{defaulted("id", &T::id, ""),
                                            defaulted("name", &T::name, ""),
                                            defaulted("type", &T::type, vcam::LayerType::camera_source),
                                            defaulted("source_id", &T::source_id, std::nullopt),
                                            defaulted("visible", &T::visible, true),
                                            defaulted("transform", &T::transform, vcam::LayerTransform{}),
                                            defaulted("color", &T::color, std::nullopt),
                                            defaulted("image_path", &T::image_path, std::nullopt),
                                            defaulted("text", &T::text, std::nullopt),
                                            defaulted("font_family", &T::font_family, std::nullopt),
                                            defaulted("font_size", &T::font_size, std::nullopt),
                                            defaulted("text_color", &T::text_color, std::nullopt)};
        return list;
    }
};

template <>
struct RecordTraits<vcam::VirtualCameraInput> {
    static constexpr std::string_view name = "VirtualCameraInput";
    static const auto& fields() {
        using T = vcam::VirtualCameraInput;
        // The device id may be null or missing, but the array form needs all four.
        static const auto list = std::tuple{required("id", &T::id), required("name", &T::name),
                                            required("type", &T::type), optional("device_id", &T::device_id)};
        return list;
    }
};

template <>
struct RecordTraits<vcam::VirtualCameraOutput> {
    static constexpr std::string_view name = "VirtualCameraOutput";
    static const auto& fields() {
        using T = vcam::VirtualCameraOutput;
        static const auto list = std::tuple{required("id", &T::id),
                                            required("name", &T::name),
                                            defaulted("width", &T::width, 1920u),
                                            defaulted("height", &T::height, 1080u),
                                            defaulted("fps", &T::fps, 30u),
                                            defaulted("layers", &T::layers, {}),
                                            defaulted("enabled", &T::enabled, true),
                                            defaulted("source_guid", &T::source_guid, std::nullopt),
                                            defaulted("placeholder_image", &T::placeholder_image, std::nullopt)};
        return list;
    }
};

template <>
struct RecordTraits<vcam::VirtualCamerasData> {
    static constexpr std::string_view name = "VirtualCamerasData";
    static const auto& fields() {
        using T = vcam::VirtualCamerasData;
        static const auto list = std::tuple{required("inputs", &T::inputs), required("outputs", &T::outputs)};
        return list;
    }
};

}  // namespace odb::record
