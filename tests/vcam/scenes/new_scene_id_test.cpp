/*
 * Checks how new scene ids are drawn. A nanosecond value below one second maps to a fixed
 * UUID-shaped id, and new_scene_id starts at the given value and steps forward past ids already
 * used by any input or output, wrapping after the last nanosecond.
 */
#include "vcam/scenes/new_scene_id.h"

#include <gtest/gtest.h>

namespace odb::vcam {
namespace {

// Each id is 36 characters long, with '4' at index 14 and one of 8, 9, a or b at index 19, which
// are the version and variant places of a version-4 UUID.
TEST(NewSceneIdTest, TheIdComesFromTheSubSecondClockValue) {
    EXPECT_EQ(scene_id_for(0), "14057b7e-f767-414f-9405-54541923c0e2");
    EXPECT_EQ(scene_id_for(1), "6c576fac-43fd-407c-ac57-c8ba96eadd18");
    for (std::uint32_t n : {0u, 1u, 123'456'789u, 999'999'999u}) {
        auto id = scene_id_for(n);
        ASSERT_EQ(id.size(), 36u);
        EXPECT_EQ(id[14], '4');
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    }
    // The clock value is always below 1,000,000,000, so it stays within the domain that
    // scene_id_for maps.
    EXPECT_LT(clock_subsecond_nanoseconds(), 1'000'000'000u);
}

TEST(NewSceneIdTest, AnIdTakenByAnInputOrOutputIsDrawnAgain) {
    VirtualCamerasData model;
    // Tracing the steps: with id 0 free the result is id 0. Once an input holds it, the result is
    // id 1. Once an output also holds 1, the result is id 2.
    EXPECT_EQ(new_scene_id(0, model), scene_id_for(0));
    model.inputs.push_back({scene_id_for(0), "a", VirtualCameraInputType::camera, std::nullopt});
    EXPECT_EQ(new_scene_id(0, model), scene_id_for(1));
    VirtualCameraOutput taken;
    taken.id = scene_id_for(1);
    model.outputs.push_back(taken);
    EXPECT_EQ(new_scene_id(0, model), scene_id_for(2));
    // The last nanosecond wraps to the first.
    model = {};
    model.outputs.push_back({});
    model.outputs.back().id = scene_id_for(999'999'999);
    // Starting at 999,999,999 with that id taken, the next value tried is 0, not 1,000,000,000.
    EXPECT_EQ(new_scene_id(999'999'999, model), scene_id_for(0));
}

}  // namespace
}  // namespace odb::vcam
