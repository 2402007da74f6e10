/*
 * Checks the shell's small pure helpers against inline tables of inputs and literal expectations:
 * path and size conversions for the splash, window placement across monitors, color and address
 * formatting, the command registry, and typed argument reading. No test shares state with another.
 * Each builds its own monitors, registry or arguments. The expected texts pin the exact wording
 * callers receive, so a change to any message or format shows up here.
 */
#include <gtest/gtest.h>

#include <set>

#include "app/arguments.h"
#include "shell/commands/config_commands.h"
#include "shell/command_table.h"
#include "shell/setup.h"
#include "shell/splash.h"

namespace odb::shell {
namespace {

TEST(SplashTest, UrlFromResourcePath) {
    struct Case {
        std::string path;
        std::string url;
    };
    // Covers a Windows extended-length prefix, a plain drive path, a POSIX path, and a path with a
    // space and a '#'. The expected URL percent-encodes those two as %20 and %23, and turns
    // backslashes into forward slashes.
    for (const auto& [path, url] : std::vector<Case>{
             {R"(\\?\C:\Apps\assets\splash.html)", "file:///C:/Apps/assets/splash.html"},
             {R"(C:\Apps\assets\splash.html)", "file:///C:/Apps/assets/splash.html"},
             {"/opt/odb/assets/splash.html", "file:///opt/odb/assets/splash.html"},
             {"/home/me/my apps/#1/splash.html", "file:///home/me/my%20apps/%231/splash.html"},
         })
        EXPECT_EQ(splash_url(path), url) << path;
}

TEST(SplashTest, SizeIsThePrimaryMonitorInLogicalPixels) {
    platform::Monitor monitor;
    monitor.size = {2560, 1440};
    monitor.scale_factor = 1.25;
    // Scale factor 1.25 turns 2560x1440 physical pixels into 2560/1.25 = 2048 by 1440/1.25 = 1152
    // logical ones.
    auto size = splash_size(monitor);
    ASSERT_TRUE(size);
    EXPECT_DOUBLE_EQ(size->width, 2048);
    EXPECT_DOUBLE_EQ(size->height, 1152);
    // Without a primary monitor there is no size to give.
    EXPECT_FALSE(splash_size(std::nullopt));
}

TEST(WindowPlaceTest, ASavedPlaceThatNoMonitorShowsMovesToThePrimaryMonitor) {
    using platform::Monitor;
    // The primary's work area starts 32 pixels down and is 1048 tall, so windows that fall back to
    // it land inside that band, not the full screen.
    const Monitor primary{{0, 0}, {1920, 1080}, 1.0, {{0, 32}, {1920, 1048}}};
    // A second monitor lying wholly left of the primary, at negative x.
    const Monitor left{{-2560, 0}, {2560, 1440}, 1.0, {{-2560, 0}, {2560, 1440}}};
    struct Case {
        platform::PhysicalRect saved;
        std::vector<Monitor> monitors;
        std::optional<Monitor> primary;
        platform::PhysicalPosition placed;
    };
    // The expected fallbacks centre the window in the primary work area: a 900x700 window gets x =
    // (1920-900)/2 = 510 and y = 32 + (1048-700)/2 = 206, and an 800x600 one gets 560 and 256.
    const Case cases[] = {
        {{{100, 100}, {900, 700}}, {primary}, primary, {100, 100}},
        // Partly on the screen is enough.
        {{{1900, 1000}, {900, 700}}, {primary}, primary, {1900, 1000}},
        {{{-850, -650}, {900, 700}}, {primary}, primary, {-850, -650}},
        {{{-2000, 200}, {900, 700}}, {primary, left}, primary, {-2000, 200}},
        // The monitor on the left was unplugged.
        {{{-2000, 200}, {900, 700}}, {primary}, primary, {510, 206}},
        {{{5000, 4000}, {900, 700}}, {primary}, primary, {510, 206}},
        {{{1920, 0}, {800, 600}}, {primary}, primary, {560, 256}},
        // Larger than the work area: its top left corner stays in view.
        {{{5000, 4000}, {4000, 3000}}, {primary}, primary, {0, 32}},
        // Nothing to compare with: the saved place stands.
        {{{5000, 4000}, {900, 700}}, {}, std::nullopt, {5000, 4000}},
    };
    for (const auto& c : cases) {
        auto placed = place_on_a_monitor(c.saved, c.monitors, c.primary);
        EXPECT_EQ(placed, c.placed) << c.saved.position.x << "," << c.saved.position.y << " on "
                                    << c.monitors.size() << " monitors";
    }
}

// A saved size that takes a whole monitor is restored maximised: which
// monitor, if any, it covers.
TEST(WindowPlaceTest, ASavedSizeThatCoversAWholeMonitorIsFound) {
    using platform::Monitor;
    // The left monitor's work area is 40 pixels shorter than the monitor, which lets a case tell a
    // work-area-sized window from one that fills the monitor.
    const Monitor left{{0, 0}, {1920, 1080}, 1.0, {{0, 0}, {1920, 1040}}};
    const Monitor right{{1920, 0}, {2560, 1440}, 1.0, {{1920, 0}, {2560, 1440}}};
    struct Case {
        platform::PhysicalRect saved;
        std::optional<std::int32_t> covered;  // the covered monitor's left edge
    };
    // A rect 8 pixels larger on every side, 1936x1096 from (-8,-8), still counts as covering the
    // 1920x1080 monitor; one pixel too narrow does not.
    const Case cases[] = {
        {{{0, 0}, {1920, 1080}}, 0},
        {{{-8, -8}, {1936, 1096}}, 0},
        {{{1920, 0}, {2560, 1440}}, 1920},
        {{{0, 0}, {1920, 1040}}, std::nullopt},  // the work area only: a window that fits
        {{{0, 0}, {1919, 1080}}, std::nullopt},
        {{{200, 150}, {900, 700}}, std::nullopt},
        {{{1000, 0}, {1920, 1080}}, std::nullopt},  // half on each
    };
    for (const auto& c : cases) {
        auto covered = monitor_covered_by(c.saved, {left, right});
        // Compares only the covered monitor's left edge, which differs between the two monitors
        // and so identifies which one was found.
        EXPECT_EQ(covered ? std::optional(covered->position.x) : std::nullopt, c.covered)
            << c.saved.position.x << "," << c.saved.position.y << " " << c.saved.size.width << "x"
            << c.saved.size.height;
    }
}

TEST(AccentColorTest, BytesLowestFirstAreRedGreenBlue) {
    // 0xFF2D7AD9 read lowest byte first gives red d9, green 7a and blue 2d; the top byte is
    // dropped.
    EXPECT_EQ(accent_color_text(0xFF2D7AD9u), "#d97a2d");
    EXPECT_EQ(accent_color_text(0u), "#000000");
    EXPECT_EQ(accent_color_text(0xFFFFFFFFu), "#ffffff");
    EXPECT_EQ(accent_color_text(0x00000001u), "#010000") << "the alpha byte never shows";
}

TEST(OpenExternalTest, OnlyWebAddressesAreHandedOn) {
    EXPECT_TRUE(check_external_address("https://acoustid.org/new-application"));
    EXPECT_TRUE(check_external_address("http://example.com/a?b=1&c=\"2\""));
    // Refused are a file URL, a script scheme, a share scheme, plain words and a bare path.
    for (const char* refused : {"file:///etc/passwd", "javascript:alert(1)", "smb://host/share", "not an address",
                                "/usr/bin/xterm"})
        EXPECT_FALSE(check_external_address(refused)) << refused;

    // An address is checked as it will be opened: whole, and naming a host.
    struct Case {
        std::string url;
        std::string error;
    };
    const Case cases[] = {
        {std::string("https://x/\0file:///etc/passwd", 29), "the address holds control characters"},
        {"https://x/\r\nfile:///etc/passwd", "the address holds control characters"},
        {"https://x/\x7f", "the address holds control characters"},
        {"http:", "the address names no host: http:"},
        {"http:javascript:alert(1)", "the address names no host: http:javascript:alert(1)"},
        {"https:///path", "the address names no host: https:///path"},
    };
    for (const auto& c : cases) {
        auto checked = check_external_address(c.url);
        ASSERT_FALSE(checked) << c.url;
        // Messages are compared whole, so the no-host text must echo the address exactly as given.
        EXPECT_EQ(checked.error().message(), c.error) << c.url;
    }
}

TEST(RouterTest, TheTableHoldsEachNameOnceAndOnlyTheShortCommandsRunDirectly) {
    auto [sender, receiver] = make_channel<ha::HaCommand>(1);
    AppState state(std::move(sender));
    // Only the registry's table is inspected here; nothing is sent on the channel.
    auto registry = build_command_registry(state);
    std::set<std::string_view> names;
    for (const auto& command : registry.commands()) {
        // insert's second member is false when the name was already present, which flags a
        // duplicate.
        EXPECT_TRUE(names.insert(command.name).second) << command.name;
        // Exactly these three names are expected to run directly; every other command must use
        // another dispatch.
        bool direct = command.name == "get_system_accent_color" || command.name == "open_external" ||
                      command.name == "check_virtualcam_support_cmd";
        EXPECT_EQ(command.dispatch == app::Dispatch::direct, direct) << command.name;
        // find must return the address of this very table entry, not an equal copy.
        EXPECT_EQ(registry.find(command.name), &command);
    }
    EXPECT_FALSE(names.empty());
    // Lookup is exact: a changed letter case or a trailing space finds nothing.
    EXPECT_EQ(registry.find("Get_config"), nullptr);
    EXPECT_EQ(registry.find("get_config "), nullptr);
}

TEST(ArgumentsTest, KindsAndTheirInvalidArgumentTexts) {
    // One JSON object supplies each kind the checks need: a negative integer, a fraction, a whole
    // number, a number where a string is wanted, a null, an array with one byte out of range, and
    // a quoted boolean.
    std::string text = R"({"x": -50, "width": 800.5, "volume": 1, "name": 5, "sound": null,
                           "frame": [0, 255, 256], "muted": "true"})";
    // The command name given here is quoted in every error text below.
    app::Arguments arguments(text, "save_window_state");
    EXPECT_EQ(arguments.get<std::int32_t>("x"), -50);
    // The integer 1 reads as a float.
    EXPECT_EQ(arguments.get<float>("volume"), 1.0f);
    // A null and a missing key both read as an empty optional, while a missing non-optional key is
    // an error.
    EXPECT_EQ(arguments.get<std::optional<std::string>>("sound"), std::nullopt);
    EXPECT_EQ(arguments.get<std::optional<std::string>>("absent"), std::nullopt);

    struct Refusal {
        Result<void> result;
        std::string text;
    };
    // Reduces a Result of any value type to Result<void>, keeping only the error, so refusals of
    // different types fit one vector.
    auto refused = [&](auto result) -> Result<void> {
        if (result)
            return {};
        return std::unexpected(result.error());
    };
    // Reading u32 fails for 800.5, a fraction, and for -50, below zero. height is absent and not
    // optional. 256 is the first array element beyond u8's range of 0 to 255. The string "true" is
    // not a boolean.
    for (const auto& [result, text] : std::vector<Refusal>{
             {refused(arguments.get<std::uint32_t>("width")),
              "invalid args `width` for command `save_window_state`: invalid type: floating point `800.5`, expected u32"},
             {refused(arguments.get<std::uint32_t>("x")),
              "invalid args `x` for command `save_window_state`: invalid value: integer `-50`, expected u32"},
             {refused(arguments.get<std::uint32_t>("height")),
              "invalid args `height` for command `save_window_state`: command save_window_state missing required key "
              "height"},
             {refused(arguments.get<std::string>("name")),
              "invalid args `name` for command `save_window_state`: invalid type: integer `5`, expected a string"},
             {refused(arguments.get<std::vector<std::uint8_t>>("frame")),
              "invalid args `frame` for command `save_window_state`: invalid value: integer `256`, expected u8"},
             {refused(arguments.get<bool>("muted")),
              "invalid args `muted` for command `save_window_state`: invalid type: string \"true\", expected a "
              "boolean"},
         }) {
        // ASSERT stops the loop before error() could be called on a success.
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), text);
    }
}

}  // namespace
}  // namespace odb::shell
