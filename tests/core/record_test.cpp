/*
 * Checks the record layer's reading and writing of plain structs through JSON and TOML against
 * exact expected text. Two test structs get RecordTraits specializations that list their fields as
 * tuples of key, member pointer and rule (required, defaulted or optional), and the readers and
 * writers walk those tuples in order. Each read is reduced to one string, either the value's debug
 * form or "error: " and the message, so a table of cases needs only one EXPECT_EQ per row. The
 * write tests feed what was written back through the readers to show that a round trip gives an
 * equal value.
 */
#include "core/record.h"

#include <cfloat>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "core/record_toml.h"

namespace odb::test_records {

// The member initializers agree with the defaults listed in its traits, so Job's endpoint,
// defaulted to {}, reads as host "localhost", port 7 and no user whichever default is applied.
struct Endpoint {
    std::string host = "localhost";
    std::uint16_t port = 7;
    std::optional<std::string> user;
    bool operator==(const Endpoint&) const = default;
};

// One struct that covers a renamed required flag, a nested record and a vector, so nesting,
// defaults and key renaming are all tested through Job.
struct Job {
    std::string name;
    bool active = false;
    Endpoint endpoint;
    std::vector<std::int32_t> counts;
    // The defaulted equality lets EXPECT_EQ compare a read-back Job, including its nested
    // Endpoint, field by field with the original.
    bool operator==(const Job&) const = default;
};

}  // namespace odb::test_records

namespace odb::record {

// The name is the text that appears in errors such as "expected struct Endpoint". fields() builds
// one static tuple on its first call, and that tuple's order is both the order of a JSON array
// form and the order of written keys: host, port, user.
template <>
struct RecordTraits<test_records::Endpoint> {
    static constexpr std::string_view name = "Endpoint";
    static const auto& fields() {
        using T = test_records::Endpoint;
        // A missing host or port takes the default given here, and a missing or null user reads as
        // nullopt because the field is optional; the write tests show an absent user written as
        // null in JSON and left out in TOML.
        static const auto list = std::tuple{defaulted("host", &T::host, "localhost"), defaulted("port", &T::port, 7),
                                            optional("user", &T::user)};
        return list;
    }
};

template <>
struct RecordTraits<test_records::Job> {
    static constexpr std::string_view name = "Job";
    static const auto& fields() {
        using T = test_records::Job;
        // JSON and TOML use the key isActive, while debug_as makes the debug form print active.
        // Both name and isActive are required, so leaving either out fails with "missing field".
        // endpoint and counts fall back to a value-initialized Endpoint and an empty vector.
        static const auto list =
            std::tuple{required("name", &T::name), required("isActive", &T::active).debug_as("active"),
                       defaulted("endpoint", &T::endpoint, {}), defaulted("counts", &T::counts, {})};
        return list;
    }
};

}  // namespace odb::record

namespace odb::record {
namespace {

using test_records::Endpoint;
using test_records::Job;

// A read rendered as one text: the debug form, or "error: " and the message.
template <class T>
std::string json_outcome(const std::string& json_text) {
    // nlohmann's parse throws on malformed text, so each case must be valid JSON; only type and
    // value errors reach the error branch.
    auto value = read_json<T>(nlohmann::json::parse(json_text));
    return value ? debug_form(*value) : "error: " + value.error().message();
}

template <class T>
std::string toml_outcome(const std::string& toml_text) {
    // Unlike json_outcome, this takes raw text, so a TOML syntax error comes back as an error
    // value with its position, as the last TOML case shows.
    auto value = read_toml_text<T>(toml_text);
    return value ? debug_form(*value) : "error: " + value.error().message();
}

struct KindCase {
    std::string kind;
    std::string json;
    std::string outcome;
};

// Maps each kind label to the reader for that target type, so one case table covers nine types.
// at() throws on an unknown label, so a misspelled kind fails the test instead of being skipped.
const std::map<std::string, std::function<std::string(const std::string&)>> kKindReaders = {
    {"i32", json_outcome<std::int32_t>},
    {"u32", json_outcome<std::uint32_t>},
    {"u16", json_outcome<std::uint16_t>},
    {"f32", json_outcome<float>},
    {"f64", json_outcome<double>},
    {"bool", json_outcome<bool>},
    {"text", json_outcome<std::string>},
    {"optional text", json_outcome<std::optional<std::string>>},
    {"bytes", json_outcome<std::vector<std::uint8_t>>},
};

// The cases probe the edges of each range: for i32, -2147483648 and 2147483647 pass, while one
// past either end is an invalid value. Any floating-point literal, even 1.0, is a type error for
// an integer instead of being converted. Floats accept integers ("1" gives 1.0), and 1e39 becomes
// inf instead of an error. Bytes come only from a JSON array of values 0 to 255, never from a
// string.
TEST(RecordKindsTest, JsonKindsAreStrictAndNameWhatWasFound) {
    const KindCase cases[] = {
        {"i32", "-2147483648", "-2147483648"},
        {"i32", "2147483647", "2147483647"},
        {"i32", "2147483648", "error: invalid value: integer `2147483648`, expected i32"},
        {"i32", "-2147483649", "error: invalid value: integer `-2147483649`, expected i32"},
        {"i32", "1.5", "error: invalid type: floating point `1.5`, expected i32"},
        {"i32", "1.0", "error: invalid type: floating point `1.0`, expected i32"},
        {"i32", "\"1\"", "error: invalid type: string \"1\", expected i32"},
        {"u32", "4294967295", "4294967295"},
        {"u32", "-1", "error: invalid value: integer `-1`, expected u32"},
        {"u32", "800.5", "error: invalid type: floating point `800.5`, expected u32"},
        {"u32", "18446744073709551615", "error: invalid value: integer `18446744073709551615`, expected u32"},
        {"u16", "70000", "error: invalid value: integer `70000`, expected u16"},
        {"u16", "true", "error: invalid type: boolean `true`, expected u16"},
        {"u16", "null", "error: invalid type: null, expected u16"},
        {"f32", "1", "1.0"},
        {"f32", "0.75", "0.75"},
        {"f32", "-3", "-3.0"},
        {"f32", "1e39", "inf"},
        {"f32", "-1e39", "-inf"},
        {"f32", "\"1\"", "error: invalid type: string \"1\", expected f32"},
        {"f32", "null", "error: invalid type: null, expected f32"},
        {"f64", "1e3", "1000.0"},
        {"f64", "-0.5", "-0.5"},
        {"f64", "[1]", "error: invalid type: sequence, expected f64"},
        {"bool", "false", "false"},
        {"bool", "\"true\"", "error: invalid type: string \"true\", expected a boolean"},
        {"bool", "1", "error: invalid type: integer `1`, expected a boolean"},
        {"text", "\"a \\\"b\\\"\"", "\"a \\\"b\\\"\""},
        {"text", "5", "error: invalid type: integer `5`, expected a string"},
        {"text", "null", "error: invalid type: null, expected a string"},
        {"text", "{}", "error: invalid type: map, expected a string"},
        {"optional text", "null", "None"},
        {"optional text", "\"\"", "Some(\"\")"},
        {"optional text", "false", "error: invalid type: boolean `false`, expected a string"},
        {"bytes", "[0, 1, 255]", "[0, 1, 255]"},
        {"bytes", "[]", "[]"},
        {"bytes", "[1, 256]", "error: invalid value: integer `256`, expected u8"},
        {"bytes", "[-1]", "error: invalid value: integer `-1`, expected u8"},
        {"bytes", "[1.5]", "error: invalid type: floating point `1.5`, expected u8"},
        {"bytes", "\"AAE=\"", "error: invalid type: string \"AAE=\", expected a sequence"},
    };
    // Streaming the kind and the input into the failure message shows which row failed.
    for (const auto& c : cases)
        EXPECT_EQ(kKindReaders.at(c.kind)(c.json), c.outcome) << c.kind << " from " << c.json;
}

// The cases show that object keys match exactly and unknown keys are skipped, including nested
// ones. A null user reads as absent, but a null endpoint or host is a type error. In array form
// the values go in field order. A fifth element is refused, whereas the TOML test shows surplus
// elements ignored.
TEST(RecordReadTest, JsonObjectAndArrayForms) {
    struct Case {
        std::string json;
        std::string outcome;
    };
    // The expected result when only name and isActive are given. Three inputs map to it: an
    // unknown key, a null user and a two-element array. Each leaves every other field at its
    // default.
    const std::string defaults_only =
        "Job { name: \"j\", active: true, endpoint: Endpoint { host: \"localhost\", port: 7, user: None }, counts: [] }";
    const Case cases[] = {
        // Object form: unknown keys skipped, missing ones defaulted.
        {R"({"name":"j","isActive":true,"unknown":{"deep":[1,2]}})", defaults_only},
        {R"({"name":"j","isActive":true,"endpoint":{"port":8,"user":"u"},"counts":[1,-2]})",
         "Job { name: \"j\", active: true, endpoint: Endpoint { host: \"localhost\", port: 8, user: Some(\"u\") }, "
         "counts: [1, -2] }"},
        {R"({"name":"j","isActive":true,"endpoint":{"user":null}})", defaults_only},
        // Keys are exact: a different case is an unknown key.
        {R"({"name":"j","isactive":true})", "error: missing field `isActive`"},
        {R"({"isActive":true})", "error: missing field `name`"},
        // A wrong value is reported before a missing key.
        {R"({"isActive":1})", "error: invalid type: integer `1`, expected a boolean"},
        {R"({"name":"j","isActive":true,"endpoint":{"port":70000}})",
         "error: invalid value: integer `70000`, expected u16"},
        {R"({"name":"j","isActive":true,"endpoint":null})", "error: invalid type: null, expected struct Endpoint"},
        {R"({"name":"j","isActive":true,"endpoint":{"host":null}})",
         "error: invalid type: null, expected a string"},
        {"null", "error: invalid type: null, expected struct Job"},
        {"\"Job\"", "error: invalid type: string \"Job\", expected struct Job"},
        // Array form: values in field order, defaults for a short tail.
        {R"(["j", true])", defaults_only},
        {R"(["j", true, ["h", 9, "u"], [3]])",
         "Job { name: \"j\", active: true, endpoint: Endpoint { host: \"h\", port: 9, user: Some(\"u\") }, counts: [3] }"},
        {R"(["j"])", "error: invalid length 1, expected struct Job with 4 elements"},
        {R"(["j", true, []])", "error: invalid length 2, expected struct Endpoint with 3 elements"},
        {R"(["j", true, ["h", 9, null]])",
         "Job { name: \"j\", active: true, endpoint: Endpoint { host: \"h\", port: 9, user: None }, counts: [] }"},
        {R"(["j", true, {}, [], 5])", "error: invalid length 5, expected fewer elements in array"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(json_outcome<Job>(c.json), c.outcome) << c.json;
}

TEST(RecordReadTest, TomlErrorsNameKeyAndPosition) {
    struct Case {
        std::string toml;
        std::string outcome;
    };
    const Case cases[] = {
        {"name = \"j\"\nisActive = true\n[endpoint]\nport = 70000\n",
         "error: invalid value: integer `70000`, expected u16 for key `endpoint.port` at line 4 column 8"},
        {"name = \"j\"\nisActive = true\ncounts = [1, 2.5]\n",
         "error: invalid type: floating point `2.5`, expected i32 for key `counts.1` at line 3 column 14"},
        {"isActive = true\n", "error: missing field `name` at line 1 column 1"},
        {"name = \"j\"\nisActive = \"true\"\n",
         "error: invalid type: string \"true\", expected a boolean for key `isActive` at line 2 column 12"},
        {"name = \"j\"\nisActive = 1979-05-27\n",
         "error: invalid type: datetime, expected a boolean for key `isActive` at line 2 column 12"},
        // TOML ignores surplus array elements, and inline tables are tables.
        {"name = \"j\"\nisActive = false\nendpoint = [\"h\", 1, \"u\", \"extra\"]\n",
         "Job { name: \"j\", active: false, endpoint: Endpoint { host: \"h\", port: 1, user: Some(\"u\") }, counts: [] }"},
        {"name = \"j\"\nisActive = false\nendpoint = { user = \"\" }\n",
         "Job { name: \"j\", active: false, endpoint: Endpoint { host: \"localhost\", port: 7, user: Some(\"\") }, "
         "counts: [] }"},
        {"name = \"j\"\nisActive = \n", "error: Error while parsing key-value pair: expected value, saw '\\n' at line 2 column 12"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(toml_outcome<Job>(c.toml), c.outcome) << c.toml;
}

// Writing keeps the traits' field order and writes nullopt as null instead of leaving the key out.
// Reading the compact text back gives a Job equal to the one written.
TEST(RecordWriteTest, JsonKeepsFieldOrderAndWritesAbsentAsNull) {
    Job job{"j", true, Endpoint{"h", 1, std::nullopt}, {5}};
    EXPECT_EQ(to_compact_json(to_json(job)),
              R"({"name":"j","isActive":true,"endpoint":{"host":"h","port":1,"user":null},"counts":[5]})");
    // What was written reads back the same.
    EXPECT_EQ(read_json<Job>(nlohmann::json::parse(to_compact_json(to_json(job)))), job);
}

TEST(RecordWriteTest, TomlKeyValuesSkipAbsentAndReadBack) {
    Endpoint with_user{"h \"q\"", 65535, "\t\x01 é"};
    EXPECT_EQ(toml_key_values(with_user), "host = \"h \\\"q\\\"\"\nport = 65535\nuser = \"\\t\\u0001 é\"\n");
    EXPECT_EQ(read_toml_text<Endpoint>(toml_key_values(with_user)), with_user);
    Endpoint without_user{"h", 1, std::nullopt};
    EXPECT_EQ(toml_key_values(without_user), "host = \"h\"\nport = 1\n");
}

// Each text is written as both the key and the value of a one-line document, parsed, and looked up
// by the original text. A match shows that key quoting and string escaping both survive a round
// trip, including an embedded NUL, DEL, and characters such as . = # that would change the meaning
// of a bare key.
TEST(RecordWriteTest, TomlStringsAndKeysReadBackUnchanged) {
    // The explicit length keeps the embedded NUL and the bytes after it; the C-string constructor
    // would stop at the NUL.
    const std::string texts[] = {"", "plain", "a b", "quote \" and \\ backslash", "lines\nand\r\ttabs\b\f",
                                 std::string("nul \0 del \x7f", 12), "ünïcødé ✓", "'single'", "#hash", "a.b", "=",
                                 "Zeta-key_1"};
    for (const auto& text : texts) {
        std::string document = toml_key(text) + " = " + toml_string(text) + "\n";
        auto parsed = parse_toml(document);
        ASSERT_TRUE(parsed) << document << parsed.error().message();
        const toml::node* value = parsed->get(text);
        ASSERT_NE(value, nullptr) << document;
        EXPECT_EQ(value->value<std::string>(), text) << document;
    }
    // A key made of letters, digits, - and _ is written bare, while a key with a blank, or an
    // empty key, is quoted.
    EXPECT_EQ(toml_key("Zeta-key_1"), "Zeta-key_1");
    EXPECT_EQ(toml_key("with blank"), "\"with blank\"");
    EXPECT_EQ(toml_key(""), "\"\"");
}

// Integral values keep ".0" so that TOML reads them back as floats. Exponents take the "1e+20" and
// "1.5e-07" forms, and the infinities and NaN use TOML's inf and nan spellings. The loop parses
// each written text back and requires the exact same double.
TEST(RecordWriteTest, FloatsTakeTheirShortestForms) {
    EXPECT_EQ(toml_float(1.0), "1.0");
    EXPECT_EQ(toml_float(0.75), "0.75");
    EXPECT_EQ(toml_float(-2.0), "-2.0");
    EXPECT_EQ(toml_float(1e20), "1e+20");
    EXPECT_EQ(toml_float(1.5e-7), "1.5e-07");
    EXPECT_EQ(toml_float(HUGE_VAL), "inf");
    EXPECT_EQ(toml_float(-HUGE_VAL), "-inf");
    EXPECT_EQ(toml_float(std::nan("")), "nan");
    for (double value : {1.0, 0.75, 1e20, 1.5e-7, 123456.789})
        EXPECT_EQ(parse_toml("v = " + toml_float(value))->get("v")->value<double>(), value);
    // A float goes out as its own shortest text, not the widened double's.
    EXPECT_EQ(json_float(0.1f).dump(), "0.1");
    EXPECT_EQ(json_float(1.0f).dump(), "1.0");
    EXPECT_EQ(json_float(std::numeric_limits<float>::infinity()).dump(), "null");
    EXPECT_EQ(json_double(std::nan("")).dump(), "null");
}

// Narrowing rounds to nearest. 0x1.ffffffp127 is exactly halfway between FLT_MAX (0x1.fffffep127)
// and 2^128, and ties-to-even picks 2^128, which overflows to infinity; the next double below it
// rounds down to FLT_MAX. -1e300 becomes -inf, and NaN stays NaN.
TEST(RecordReadTest, NarrowingFollowsIeeeRounding) {
    EXPECT_EQ(narrow_to_float(0.1), 0.1f);
    EXPECT_EQ(narrow_to_float(static_cast<double>(FLT_MAX)), FLT_MAX);
    // Just below the halfway point to 2^128 stays finite; from it on, infinity.
    EXPECT_EQ(narrow_to_float(std::nextafter(0x1.ffffffp127, 0.0)), FLT_MAX);
    EXPECT_EQ(narrow_to_float(0x1.ffffffp127), std::numeric_limits<float>::infinity());
    EXPECT_EQ(narrow_to_float(-1e300), -std::numeric_limits<float>::infinity());
    EXPECT_TRUE(std::isnan(narrow_to_float(std::nan(""))));
}

TEST(RecordReadTest, JsonTextErrorsGiveLineAndColumn) {
    auto broken = read_json_text<Endpoint>("{\n  \"port\": }");
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().message().ends_with(" at line 2 column 11")) << broken.error().message();
    auto empty = read_json_text<Endpoint>("");
    ASSERT_FALSE(empty);
    EXPECT_TRUE(empty.error().message().ends_with(" at line 1 column 1")) << empty.error().message();
    EXPECT_EQ(read_json_text<Endpoint>(R"({"port": 9})"), (Endpoint{"localhost", 9, std::nullopt}));
}

}  // namespace
}  // namespace odb::record
