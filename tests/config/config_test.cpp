/*
 * Tests loading, saving and the JSON form of the main config record against config.toml in a
 * temporary home folder. load_config gives the defaults with a warning when the file is missing,
 * lays a partly written file over the defaults, and wraps reader or system failures under a fixed
 * message with the underlying cause. save_config writes a fixed layout of every section, drops
 * keys that are not fields, keeps an existing file's mode and leaves neither a partial file nor a
 * temporary. config_to_json and config_from_json carry every field in a fixed key order and also
 * take sections and fields as positional arrays. Each test runs in a temporary folder given by
 * TempHomeTest, and capture_ collects the log records.
 */
#include "config/config.h"

#include <sys/stat.h>

#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "config/config_toml.h"
#include "core/log.h"
#include "core/record_toml.h"
#include "support/temp_home.h"

namespace odb::config {
namespace {

using odb::testing::read_file;
using odb::testing::write_file;

// The log target under which every config message is checked.
constexpr std::string_view kTarget = "app_lib::config";

// The exact text saved for default_config(): a section with no set field still gets its header,
// and unset optional keys are left out.
const std::string kDefaultFile =
    "[homeassistant]\n"
    "\n"
    "[mqtt]\n"
    "broker = \"homeassistant.local\"\n"
    "port = 1883\n"
    "\n"
    "[triggers]\n"
    "monitor_idle = true\n"
    "idle_timeout = 300\n"
    "monitor_screen_lock = true\n"
    "\n"
    "[actions]\n"
    "allow_shutdown = true\n"
    "allow_restart = true\n"
    "allow_lock = true\n"
    "allow_sleep = true\n"
    "confirm_shutdown = true\n"
    "confirm_restart = true\n"
    "\n"
    "[camera]\n"
    "\n"
    "[virtual_cameras]\n"
    "\n"
    "[now_playing]\n"
    "enabled = false\n"
    "snippet_duration = 5\n"
    "check_interval = 30\n";

// Unlike the file form, the JSON form lists every optional field, as null when it is unset.
const std::string kDefaultJson =
    R"({"homeassistant":{"url":null,"access_token":null},)"
    R"("mqtt":{"broker":"homeassistant.local","port":1883,"username":null,"password":null},)"
    R"("triggers":{"monitor_idle":true,"idle_timeout":300,"monitor_screen_lock":true},)"
    R"("actions":{"allow_shutdown":true,"allow_restart":true,"allow_lock":true,"allow_sleep":true,)"
    R"("confirm_shutdown":true,"confirm_restart":true},)"
    R"("camera":{"stream_url":null},"virtual_cameras":{"placeholder_image":null},)"
    R"("now_playing":{"enabled":false,"audio_device":null,"acoustid_api_key":null,"discord_app_id":null,)"
    R"("snippet_duration":5,"check_interval":30}})";

// Fills every field with values that test escaping (quotes, a backslash, a newline), non-ASCII
// text, limits (port 0, the largest u32 for idle_timeout, snippet_duration 0) and an empty string,
// so the round trips cover each kind of value.
Config every_field_set() {
    Config config;
    config.homeassistant = {"http://ha.local:8123", ""};  // an empty text stays a text
    config.mqtt = {"10.0.0.2", 0, "user \"quoted\"", "pa\\ss\nword"};
    config.triggers = {false, 4294967295u, false};
    config.actions = {false, true, false, true, false, true};
    config.camera = {"rtsp://cam/stream?a=1&b=2"};
    config.virtual_cameras = {"/home/me/Pictures/ünïcødé.png"};
    config.now_playing = {true, "Line In (USB)", "key", "1234567890", 0, 1};
    return config;
}

class ConfigTest : public odb::testing::TempHomeTest {
protected:
    // Console output is off; records still reach capture_.
    ConfigTest() { log::set_console_output(false); }
    log::ScopedCapture capture_;
};

TEST_F(ConfigTest, MissingFileGivesDefaultsAndLogsOnEveryCall) {
    // Two loads: the warning and the hint are logged on each call, not only the first, so the
    // expected records are the pair twice.
    for (int call = 0; call < 2; ++call) {
        auto config = load_config();
        ASSERT_TRUE(config) << config.error().full_text();
        EXPECT_EQ(*config, default_config());
    }
    const std::vector<log::Record> once = {
        {log::Level::warn, std::string(kTarget), "config.toml not found, using default configuration"},
        {log::Level::info, std::string(kTarget),
         "Create a config.toml file (see config.example.toml) to customize settings"}};
    auto expected = once;
    expected.insert(expected.end(), once.begin(), once.end());
    EXPECT_EQ(capture_->records(), expected);
    // Loading never creates the missing file.
    EXPECT_FALSE(std::filesystem::exists("config.toml"));
}

TEST_F(ConfigTest, DefaultsAreTheDocumentedValues) {
    Config config = default_config();
    EXPECT_EQ(default_broker(), "homeassistant.local");
    EXPECT_EQ(default_mqtt_config(), config.mqtt);
    EXPECT_EQ(config.mqtt.port, 1883);
    EXPECT_FALSE(config.mqtt.username || config.mqtt.password || config.homeassistant.url);
    EXPECT_EQ(config.triggers, (TriggersConfig{true, 300, true}));
    EXPECT_EQ(config.actions, (ActionsConfig{true, true, true, true, true, true}));
    // The fields in order are enabled, audio_device, acoustid_api_key, discord_app_id,
    // snippet_duration and check_interval; the three texts are unset.
    EXPECT_EQ(config.now_playing, (NowPlayingConfig{false, {}, {}, {}, 5, 30}));
}

TEST_F(ConfigTest, ReadableFilesMapToTheRecord) {
    struct Case {
        std::string file;
        std::function<void(Config&)> change;  // applied to the defaults
    };
    // Each case is laid over the defaults: missing keys keep them, comments and unknown tables or
    // keys are ignored, and key order inside a table does not matter. A section may also be a
    // table, an inline table, dotted keys or a positional array, e.g. [false] sets only
    // monitor_idle and the camera array's second element is ignored.
    const Case cases[] = {
        {"", [](Config&) {}},
        {"[mqtt]\nport = 8883\n", [](Config& c) { c.mqtt.port = 8883; }},
        {"[triggers]\n", [](Config&) {}},
        {"# comment\n[unknown]\nx = [1, {a = 2}]\n[mqtt]\nbroker = \"b\" # trailing\nextra = 1\n",
         [](Config& c) { c.mqtt.broker = "b"; }},
        {"triggers = [false]\n", [](Config& c) { c.triggers.monitor_idle = false; }},
        {"camera = [\"rtsp://x\", \"ignored\"]\n", [](Config& c) { c.camera.stream_url = "rtsp://x"; }},
        {"mqtt = { username = \"\", port = 0 }\n",
         [](Config& c) {
             c.mqtt.username = "";
             c.mqtt.port = 0;
         }},
        {"now_playing.enabled = true\nnow_playing.check_interval = 4294967295\n",
         [](Config& c) {
             c.now_playing.enabled = true;
             c.now_playing.check_interval = 4294967295u;
         }},
        {"[now_playing]\ncheck_interval = 1\nenabled = true\n[actions]\nallow_lock = false\n",
         [](Config& c) {
             c.now_playing.check_interval = 1;
             c.now_playing.enabled = true;
             c.actions.allow_lock = false;
         }},
        {"now_playing = [true, \"dev\", \"key\", \"app\"]\n",
         [](Config& c) { c.now_playing = {true, "dev", "key", "app", 5, 30}; }},
    };
    for (const auto& c : cases) {
        // config.toml is overwritten for each case, so each load sees only that case's text.
        write_file("config.toml", c.file);
        Config expected = default_config();
        c.change(expected);
        auto config = load_config();
        ASSERT_TRUE(config) << c.file << config.error().full_text();
        EXPECT_EQ(*config, expected) << c.file;
    }
    // A successful load logs at info which file it read.
    EXPECT_TRUE(capture_->contains(log::Level::info, kTarget, "Loaded configuration from config.toml"));
}

TEST_F(ConfigTest, UnparsableFilesFailWithTheReadersCause) {
    struct Case {
        std::string file;
        std::string cause;
    };
    // Each cause names the expected type, the key and the position, e.g. port 70000 is above the
    // u16 limit of 65535, and idle_timeout 4294967296 is one past the largest u32.
    const Case cases[] = {
        {"[mqtt]\nport = 70000\n", "invalid value: integer `70000`, expected u16 for key `mqtt.port` at line 2 column 8"},
        {"[mqtt]\nport = -1\n", "invalid value: integer `-1`, expected u16 for key `mqtt.port` at line 2 column 8"},
        {"[mqtt]\nport = 1883.0\n",
         "invalid type: floating point `1883.0`, expected u16 for key `mqtt.port` at line 2 column 8"},
        {"[mqtt]\nport = \"1883\"\n",
         "invalid type: string \"1883\", expected u16 for key `mqtt.port` at line 2 column 8"},
        {"[triggers]\nidle_timeout = 4294967296\n",
         "invalid value: integer `4294967296`, expected u32 for key `triggers.idle_timeout` at line 2 column 16"},
        {"[now_playing]\nenabled = \"true\"\n",
         "invalid type: string \"true\", expected a boolean for key `now_playing.enabled` at line 2 column 11"},
        {"mqtt = []\n", "invalid length 2, expected struct MqttConfig with 4 elements for key `mqtt` at line 1 column 8"},
        {"camera = []\n", "invalid length 0, expected struct CameraConfig with 1 element for key `camera` at line 1 column 10"},
        {"now_playing = [true, \"d\"]\n",
         "invalid length 2, expected struct NowPlayingConfig with 6 elements for key `now_playing` at line 1 column 15"},
        {"homeassistant = \"x\"\n",
         "invalid type: string \"x\", expected struct HomeAssistantConfig for key `homeassistant` at line 1 column 17"},
        {"[homeassistant]\nurl = 5\n",
         "invalid type: integer `5`, expected a string for key `homeassistant.url` at line 2 column 7"},
        {"[mqtt\n", "Error while parsing table header: expected ']', saw '\\n' at line 1 column 6"},
    };
    for (const auto& c : cases) {
        write_file("config.toml", c.file);
        // Cleared per case so the check below sees only this load's records.
        capture_->clear();
        auto config = load_config();
        ASSERT_FALSE(config) << c.file;
        EXPECT_EQ(config.error().message(), "Failed to parse config.toml") << c.file;
        ASSERT_NE(config.error().cause(), nullptr);
        EXPECT_EQ(config.error().cause()->message(), c.cause) << c.file;
        // A parse failure logs nothing; the caller gets it only as the error.
        EXPECT_TRUE(capture_->records().empty()) << c.file;
    }
}

// A folder at the path and bytes that are not valid UTF-8 both fail as read errors, not parse
// errors, carrying the system's or the decoder's text.
TEST_F(ConfigTest, UnreadableFilesFailWithTheSystemsCause) {
    std::filesystem::create_directory("config.toml");
    auto directory = load_config();
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().full_text(), "Failed to read config.toml: Is a directory (os error 21)");
    std::filesystem::remove("config.toml");

    write_file("config.toml", "[mqtt]\nbroker = \"\xff\xfe\"\n");
    auto not_utf8 = load_config();
    ASSERT_FALSE(not_utf8);
    EXPECT_EQ(not_utf8.error().full_text(), "Failed to read config.toml: stream did not contain valid UTF-8");
    // Read failures log nothing either.
    EXPECT_TRUE(capture_->records().empty());
}

TEST_F(ConfigTest, SaveWritesTheExactLayout) {
    ASSERT_TRUE(save_config(default_config()));
    EXPECT_EQ(read_file("config.toml"), kDefaultFile);
    // A save logs exactly one record under the target.
    EXPECT_EQ(capture_->texts(kTarget), std::vector<std::string>{"Saved configuration to config.toml"});

    ASSERT_TRUE(save_config(every_field_set()));
    EXPECT_EQ(read_file("config.toml"),
              "[homeassistant]\n"
              "url = \"http://ha.local:8123\"\n"
              "access_token = \"\"\n"
              "\n"
              "[mqtt]\n"
              "broker = \"10.0.0.2\"\n"
              "port = 0\n"
              "username = \"user \\\"quoted\\\"\"\n"
              "password = \"pa\\\\ss\\nword\"\n"
              "\n"
              "[triggers]\n"
              "monitor_idle = false\n"
              "idle_timeout = 4294967295\n"
              "monitor_screen_lock = false\n"
              "\n"
              "[actions]\n"
              "allow_shutdown = false\n"
              "allow_restart = true\n"
              "allow_lock = false\n"
              "allow_sleep = true\n"
              "confirm_shutdown = false\n"
              "confirm_restart = true\n"
              "\n"
              "[camera]\n"
              "stream_url = \"rtsp://cam/stream?a=1&b=2\"\n"
              "\n"
              "[virtual_cameras]\n"
              "placeholder_image = \"/home/me/Pictures/ünïcødé.png\"\n"
              "\n"
              "[now_playing]\n"
              "enabled = true\n"
              "audio_device = \"Line In (USB)\"\n"
              "acoustid_api_key = \"key\"\n"
              "discord_app_id = \"1234567890\"\n"
              "snippet_duration = 0\n"
              "check_interval = 1\n");
}

TEST_F(ConfigTest, SaveAndLoadGiveAnEqualRecord) {
    ASSERT_TRUE(save_config(every_field_set()));
    auto loaded = load_config();
    ASSERT_TRUE(loaded) << loaded.error().full_text();
    EXPECT_EQ(*loaded, every_field_set());
    // An empty token comes back as an empty text, not as unset.
    EXPECT_EQ(loaded->homeassistant.access_token, std::optional<std::string>(""));
}

TEST_F(ConfigTest, WhatIsNoFieldIsGoneAfterASave) {
    // A comment, an unknown table and an unknown key in a known section.
    write_file("config.toml", "# mine\n[extra]\na = 1\n[mqtt]\nport = 1\nmore = true\n");
    auto config = load_config();
    ASSERT_TRUE(config);
    ASSERT_TRUE(save_config(*config));
    Config expected = default_config();
    expected.mqtt.port = 1;
    // After one load and save the file equals the plain form of the fields alone, so nothing that
    // is not a field survives.
    EXPECT_EQ(read_file("config.toml"), config_to_toml(expected));
}

TEST_F(ConfigTest, NewFileIsPrivateAndAnExistingOneKeepsItsMode) {
    ASSERT_TRUE(save_config(default_config()));
    struct stat info{};
    ASSERT_EQ(::stat("config.toml", &info), 0);
    // The mask drops the file type bits and keeps the permission bits.
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    // An existing file's mode is kept when it is overwritten, not reset to 0600.
    ASSERT_EQ(::chmod("config.toml", 0640), 0);
    ASSERT_TRUE(save_config(every_field_set()));
    ASSERT_EQ(::stat("config.toml", &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
}

// With a folder at the path the save fails under a fixed message, leaves the folder in place and
// logs nothing.
TEST_F(ConfigTest, FailedWriteKeepsTheOldContent) {
    std::filesystem::create_directory("config.toml");
    auto saved = save_config(default_config());
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), "Failed to write config.toml");
    EXPECT_EQ(saved.error().full_text(), "Failed to write config.toml: Is a directory (os error 21)");
    EXPECT_TRUE(std::filesystem::is_directory("config.toml"));
    EXPECT_TRUE(capture_->texts(kTarget).empty());
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator("."), std::filesystem::directory_iterator()), 1);
}

// Eight writers save 20 times each with different ports while this thread loads 200 times; every
// load must read and match the now_playing section they all share, so a torn or half-written file
// would fail.
TEST_F(ConfigTest, OverlappingSavesNeverShowAPartialFile) {
    ASSERT_TRUE(save_config(every_field_set()));
    std::vector<std::thread> writers;
    for (std::uint16_t port = 1; port <= 8; ++port)
        writers.emplace_back([port] {
            Config config = every_field_set();
            config.mqtt.port = port;
            for (int i = 0; i < 20; ++i)
                ASSERT_TRUE(save_config(config));
        });
    for (int i = 0; i < 200; ++i) {
        auto loaded = load_config();
        ASSERT_TRUE(loaded) << loaded.error().full_text();
        EXPECT_EQ(loaded->now_playing, every_field_set().now_playing);
    }
    // Joined only after the loads, so the loads overlap the saves.
    for (auto& writer : writers)
        writer.join();
}

TEST_F(ConfigTest, JsonFormHasEveryKeyInOrder) {
    // Compared as a whole string, so the key order must match kDefaultJson exactly.
    EXPECT_EQ(config_to_json(default_config()), kDefaultJson);
    auto back = config_from_json(nlohmann::json::parse(config_to_json(every_field_set())));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, every_field_set());
}

TEST_F(ConfigTest, JsonReadingRules) {
    struct Case {
        std::string json;
        std::string error;  // empty: accepted
    };
    // Missing keys take defaults, unknown keys are ignored, null is taken only for optional
    // fields, and an array fills sections in order. Config has seven sections, so eight elements
    // are too many, while the empty array is accepted; a five-element mqtt array is too long for
    // its 4 fields and a two-element one too short.
    const Case cases[] = {
        {"{}", ""},
        {R"({"mqtt":{"port":8883},"unknown":null})", ""},
        {R"({"homeassistant":{"url":null}})", ""},
        {R"([{}, ["b", 1, null, "p"]])", ""},
        {"[]", ""},
        {"null", "invalid type: null, expected struct Config"},
        {"5", "invalid type: integer `5`, expected struct Config"},
        {"\"{}\"", "invalid type: string \"{}\", expected struct Config"},
        {R"({"mqtt":null})", "invalid type: null, expected struct MqttConfig"},
        {R"({"mqtt":{"port":null}})", "invalid type: null, expected u16"},
        {R"({"mqtt":{"port":1883.5}})", "invalid type: floating point `1883.5`, expected u16"},
        {R"({"triggers":{"monitor_idle":"true"}})", "invalid type: string \"true\", expected a boolean"},
        {R"({"mqtt":{"broker":null}})", "invalid type: null, expected a string"},
        {R"([{},{},{},{},{},{},{},{}])", "invalid length 8, expected fewer elements in array"},
        {R"({"mqtt":["h",1,null,null,"surplus"]})", "invalid length 5, expected fewer elements in array"},
        {R"({"mqtt":["h",1]})", "invalid length 2, expected struct MqttConfig with 4 elements"},
    };
    for (const auto& c : cases) {
        auto config = config_from_json(nlohmann::json::parse(c.json));
        // An empty error text marks a case that must be accepted.
        if (c.error.empty())
            EXPECT_TRUE(config) << c.json << ": " << config.error().message();
        else
            EXPECT_EQ(config ? "accepted" : config.error().message(), c.error) << c.json;
    }
    // A partial object keeps the defaults for everything it does not name.
    auto partial = config_from_json(nlohmann::json::parse(R"({"mqtt":{"port":8883}})"));
    ASSERT_TRUE(partial);
    Config expected = default_config();
    expected.mqtt.port = 8883;
    EXPECT_EQ(*partial, expected);
}

TEST_F(ConfigTest, TheExampleFileHoldsEveryKeyAtItsDefault) {
    // The example file is read from the path the build gives as ODB_CONFIG_EXAMPLE.
    auto example = read_file(ODB_CONFIG_EXAMPLE);
    write_file("config.toml", example);
    auto loaded = load_config();
    ASSERT_TRUE(loaded) << loaded.error().full_text();
    EXPECT_EQ(*loaded, default_config());

    // With the commented optional keys switched on it still reads.
    std::string switched_on;
    std::istringstream lines(example);
    // A line starting "# " and holding " = " is taken as a commented-out key and has its marker
    // stripped; every other line is kept as it is.
    for (std::string line; std::getline(lines, line);)
        switched_on += (line.starts_with("# ") && line.find(" = ") != std::string::npos ? line.substr(2) : line) + "\n";
    write_file("config.toml", switched_on);
    loaded = load_config();
    ASSERT_TRUE(loaded) << loaded.error().full_text();
    auto json = nlohmann::json::parse(config_to_json(*loaded));
    // Once switched on, no field may still be null, so the example must hold every optional key,
    // and each key must appear there as "key = ".
    for (const auto& [section, fields] : json.items())
        for (const auto& [key, value] : fields.items()) {
            EXPECT_FALSE(value.is_null()) << section << "." << key << " is missing from the example";
            EXPECT_NE(example.find(key + " = "), std::string::npos) << key;
        }
}

TEST_F(ConfigTest, FromTomlMapsAParsedDocument) {
    // config_from_toml takes a document already parsed by the shared TOML reader instead of a
    // file.
    auto document = record::parse_toml("[camera]\nstream_url = \"rtsp://c\"\n");
    ASSERT_TRUE(document);
    auto config = config_from_toml(*document);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->camera.stream_url, std::optional<std::string>("rtsp://c"));
}

}  // namespace
}  // namespace odb::config
