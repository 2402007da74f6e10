/*
 * Tests the window-state store inside a temporary home: load_window_state, write_window_state,
 * saved_window_state and window_state_path. Checks cover the returned values, the file text and
 * the log lines captured under the window-state target. A missing file gives fixed defaults
 * without writing anything. Writes produce two-space indented JSON without unknown keys, and
 * maximized is written only when true. JSON faults are reported with a line and column, and file
 * system errors as the bare system message.
 */
#include "config/window_state.h"

#include <gtest/gtest.h>

#include "core/log.h"
#include "support/temp_home.h"

namespace odb::config {
namespace {

using odb::testing::read_file;
using odb::testing::write_file;

constexpr std::string_view kTarget = "app_lib::window_state";

class WindowStateTest : public odb::testing::TempHomeTest {
protected:
    WindowStateTest() { log::set_console_output(false); }
    std::filesystem::path folder() const { return temp_home_.config_home() / "lanternpost-app"; }
    std::filesystem::path file() const { return folder() / "window_state.json"; }
    log::ScopedCapture capture_;
};

TEST_F(WindowStateTest, MissingFileGivesDefaultsWithoutWriting) {
    auto state = load_window_state();
    ASSERT_TRUE(state) << state.error().message();
    // Defaults: x 100, y 100, width 900, height 700.
    EXPECT_EQ(*state, (WindowState{100, 100, 900, 700}));
    // Nothing is written on a missing file, but the folder is created.
    EXPECT_FALSE(std::filesystem::exists(file()));
    EXPECT_TRUE(std::filesystem::is_directory(folder()));
    EXPECT_EQ(capture_->texts(kTarget), std::vector<std::string>{"No window state file found, using defaults"});
}

TEST_F(WindowStateTest, WriteGivesTheIndentedFormAndLoadsBack) {
    ASSERT_TRUE(write_window_state({10, 20, 1024, 768}));
    // Keys in field order, two-space indent, no trailing newline.
    EXPECT_EQ(read_file(file()), "{\n  \"x\": 10,\n  \"y\": 20,\n  \"width\": 1024,\n  \"height\": 768\n}");
    // Left of or above the primary monitor.
    ASSERT_TRUE(write_window_state({-1920, -5, 4294967295u, 0}));
    EXPECT_EQ(load_window_state(), (WindowState{-1920, -5, 4294967295u, 0}));
    EXPECT_EQ(capture_->texts(kTarget),
              (std::vector<std::string>{"Saved window state: WindowState { x: 10, y: 20, width: 1024, height: 768 }",
                                        "Saved window state: WindowState { x: -1920, y: -5, width: 4294967295, "
                                        "height: 0 }",
                                        "Loaded window state: WindowState { x: -1920, y: -5, width: 4294967295, "
                                        "height: 0 }"}));
}

TEST_F(WindowStateTest, FileContentsAndTheirOutcomes) {
    struct Case {
        std::string file;
        std::string outcome;
    };
    const Case cases[] = {
        {R"({"height": 2, "width": 1, "extra": [true], "y": -3, "x": 4})",
         "WindowState { x: 4, y: -3, width: 1, height: 2 }"},
        {"[1, 2, 3, 4]", "WindowState { x: 1, y: 2, width: 3, height: 4 }"},
        {R"({"x": 1, "y": 2, "width": -1, "height": 4})", "invalid value: integer `-1`, expected u32 at line 1 column 28"},
        {R"({"x": 1, "y": 2, "width": 800.5, "height": 4})", "invalid type: floating point `800.5`, expected u32 at line 1 column 31"},
        {R"({"x": 2147483648, "y": 2, "width": 3, "height": 4})", "invalid value: integer `2147483648`, expected i32 at line 1 column 16"},
        {R"({"x": 1, "y": 2, "width": 3})", "missing field `height` at line 1 column 28"},
        // Data errors in the file as the program writes it.
        {"{\n  \"x\": 1,\n  \"y\": 2,\n  \"width\": -1,\n  \"height\": 4\n}",
         "invalid value: integer `-1`, expected u32 at line 4 column 13"},
        {"{\n  \"x\": 1,\n  \"y\": 2,\n  \"width\": 3\n}", "missing field `height` at line 5 column 1"},
        {R"({"x": "1", "y": 2, "width": 3, "height": 4})", "invalid type: string \"1\", expected i32 at line 1 column 9"},
        {"[1, 2, 3]", "invalid length 3, expected struct WindowState with 4 elements at line 1 column 9"},
        {R"({"\u0078": "1", "y": 2, "width": 3, "height": 4})",
         "invalid type: string \"1\", expected i32 at line 1 column 14"},
        {"null", "invalid type: null, expected struct WindowState at line 1 column 4"},
        {"{\n  \"x\": 1,\n  \"y\": }", "syntax error while parsing value - unexpected '}'; expected '[', '{', or "
                                       "a literal at line 3 column 8"},
    };
    std::filesystem::create_directories(folder());
    for (const auto& c : cases) {
        write_file(file(), c.file);
        auto state = load_window_state();
        // A success is compared through its debug form and a failure through its message.
        EXPECT_EQ(state ? record::debug_form(*state) : state.error().message(), c.outcome) << c.file;
    }
}

TEST_F(WindowStateTest, UnknownKeysAreGoneAfterTheNextWrite) {
    std::filesystem::create_directories(folder());
    write_file(file(), R"({"x": 1, "y": 2, "width": 3, "height": 4, "minimized": true})");
    auto state = load_window_state();
    ASSERT_TRUE(state);
    // The write serialises only the struct's fields, so the unknown key read in is not kept.
    ASSERT_TRUE(write_window_state(*state));
    EXPECT_EQ(read_file(file()), "{\n  \"x\": 1,\n  \"y\": 2,\n  \"width\": 3,\n  \"height\": 4\n}");
}

// A maximised window keeps its place and size from before in the four keys
// every reader requires, and "maximized" after them (a reader of the four
// ignores it); written only when true, read only as true or false.
TEST_F(WindowStateTest, AMaximisedWindowIsSavedBesideItsPlaceFromBefore) {
    ASSERT_TRUE(write_window_state({10, 20, 1024, 768, true}));
    EXPECT_EQ(read_file(file()),
              "{\n  \"x\": 10,\n  \"y\": 20,\n  \"width\": 1024,\n  \"height\": 768,\n  \"maximized\": true\n}");
    EXPECT_EQ(load_window_state(), (WindowState{10, 20, 1024, 768, true}));
    // The debug form stays at four fields; the log appends "(maximized)" when the flag is set.
    EXPECT_EQ(capture_->texts(kTarget),
              (std::vector<std::string>{
                  "Saved window state: WindowState { x: 10, y: 20, width: 1024, height: 768 } (maximized)",
                  "Loaded window state: WindowState { x: 10, y: 20, width: 1024, height: 768 } (maximized)"}));
    // Only a JSON true sets the flag; false, a string, a number or the array form all load as not
    // maximized without an error, and key order does not matter.
    const std::pair<const char*, bool> cases[] = {
        {R"({"x": 1, "y": 2, "width": 3, "height": 4, "maximized": false})", false},
        {R"({"x": 1, "y": 2, "width": 3, "height": 4, "maximized": "yes"})", false},
        {R"({"x": 1, "y": 2, "width": 3, "height": 4, "maximized": 1})", false},
        {"[1, 2, 3, 4]", false},
        {R"({"maximized": true, "x": 1, "y": 2, "width": 3, "height": 4})", true},
    };
    for (const auto& [text, maximized] : cases) {
        write_file(file(), text);
        auto state = load_window_state();
        ASSERT_TRUE(state) << text;
        EXPECT_EQ(state->maximized, maximized) << text;
        auto quiet = saved_window_state();
        ASSERT_TRUE(quiet) << text;
        // saved_window_state must agree with load_window_state on every case.
        EXPECT_EQ(*quiet, *state) << text;
    }
}

TEST_F(WindowStateTest, FileSystemErrorsAreReportedAsTheyAre) {
    // A directory at the file's path: load and write both report EISDIR bare, with no prefix,
    // unlike the settings store.
    std::filesystem::create_directories(file());
    EXPECT_EQ(load_window_state().error().message(), "Is a directory (os error 21)");
    EXPECT_EQ(write_window_state({}).error().message(), "Is a directory (os error 21)");
    std::filesystem::remove_all(folder());

    // A file where the folder belongs makes folder creation fail with EEXIST, reported by
    // window_state_path as well as by load.
    write_file(folder(), "a file where the folder belongs");
    EXPECT_EQ(window_state_path().error().message(), "File exists (os error 17)");
    EXPECT_EQ(load_window_state().error().message(), "File exists (os error 17)");

    temp_home_.unset_env("XDG_CONFIG_HOME");
    temp_home_.unset_env("HOME");
    // With no config directory the message differs in wording from the settings store's.
    EXPECT_EQ(load_window_state().error().message(), "Could not determine config directory");
    EXPECT_EQ(write_window_state({}).error().message(), "Could not determine config directory");
    // None of these failures logs under the window-state target.
    EXPECT_TRUE(capture_->texts(kTarget).empty());
}

}  // namespace
}  // namespace odb::config
