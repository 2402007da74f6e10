// The frame road's own reader of frameData: it must take exactly what the
// argument readers take, with the same bytes, and leave every refusal to them.

#include "vcam/scenes/frame_data.h"

#include <random>

#include <gtest/gtest.h>

namespace odb::vcam {
namespace {

// The command name that the argument reader puts into its error texts.
constexpr char kCommand[] = "send_virtual_frame";

// What the arguments' own reader makes of the value.
Result<std::vector<std::uint8_t>> full_reader(const std::string& arguments) {
    // Wraps the given JSON object text the way the router would and reads frameData as a byte
    // vector; this is the reference reader every test compares against.
    app::Arguments args(arguments, kCommand);
    return args.get<std::vector<std::uint8_t>>("frameData");
}

struct Case {
    std::string value;
    // An empty optional means both readers must refuse the value.
    std::optional<std::vector<std::uint8_t>> bytes;
};

TEST(FrameDataTest, TakesWhatTheArgumentReaderTakes) {
    // Whitespace is allowed around any token, and "-0" reads as 0. Refused are: leading zeros,
    // fraction and exponent forms even when they are whole, values outside 0..255, a "+" sign, a
    // stray comma, any non-number element, a string, an object, a bare number, null, trailing text
    // and empty input.
    const std::vector<Case> cases = {
        {"[1,2,255]", std::vector<std::uint8_t>{1, 2, 255}},
        {" [ 0 , 10\n,\t200\r] ", std::vector<std::uint8_t>{0, 10, 200}},
        {"[]", std::vector<std::uint8_t>{}},
        {"[ ]", std::vector<std::uint8_t>{}},
        {"[-0]", std::vector<std::uint8_t>{0}},
        {"[256]", std::nullopt},
        {"[-1]", std::nullopt},
        {"[1000]", std::nullopt},
        {"[1.0]", std::nullopt},
        {"[1e2]", std::nullopt},
        {"[1E0]", std::nullopt},
        {"[01]", std::nullopt},
        {"[00]", std::nullopt},
        {"[0,00]", std::nullopt},
        {"[-00]", std::nullopt},
        {"[-01]", std::nullopt},
        {"[-]", std::nullopt},
        {"[255,0,7]", std::vector<std::uint8_t>{255, 0, 7}},
        {"[7,25,2555]", std::nullopt},
        {"[1,2.5]", std::nullopt},
        {"[9]", std::vector<std::uint8_t>{9}},
        {"[99]", std::vector<std::uint8_t>{99}},
        {"[-0,199]", std::vector<std::uint8_t>{0, 199}},
        {"[+1]", std::nullopt},
        {"[1,]", std::nullopt},
        {"[,1]", std::nullopt},
        {"[1 2]", std::nullopt},
        {"[true]", std::nullopt},
        {"[\"1\"]", std::nullopt},
        {"[[1]]", std::nullopt},
        {"[null]", std::nullopt},
        {"[1]x", std::nullopt},
        {"[1", std::nullopt},
        {"\"AQI=\"", std::nullopt},
        {"{}", std::nullopt},
        {"7", std::nullopt},
        {"null", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // read_byte_array takes the bare value, while the reference reader receives it inside an
        // object under "frameData". On a refusal only failure is compared, because the wording
        // comes from the argument reader.
        EXPECT_EQ(read_byte_array(c.value), c.bytes);
        auto full = full_reader(R"({"frameData":)" + c.value + "}");
        if (c.bytes) {
            ASSERT_TRUE(full) << full.error().message();
            EXPECT_EQ(*full, *c.bytes);
        } else {
            EXPECT_FALSE(full);
        }
    }
}

// Long arrays are read sixteen bytes at a time: every kind of element
// that ends such a run, at every place in it, is read as the argument
// reader reads it.
TEST(FrameDataTest, LongArraysAgreeWithTheArgumentReaderWhateverStandsWhere) {
    // The fixed seed 7 makes every run build the same 40 elements, each in 0..255.
    std::mt19937 random(7);
    std::vector<std::string> elements;
    for (int i = 0; i < 40; ++i)
        elements.push_back(std::to_string(random() % 256));
    // The odd elements mix accepted forms (" 7", "7 ", "\n7", "-0", "0", "255") with refused ones.
    // Each one is put at each of the 40 positions, so it lands at every offset inside a
    // sixteen-byte run.
    const std::string odd_ones[] = {"01", "00", "256", "999", "1000", "-0", "-7", " 7", "7 ", "\n7", "1.5",
                                    "1e2", "", "0", "255", "true", "\"1\"", "[1]", "+1"};
    for (const auto& odd : odd_ones)
        for (std::size_t at = 0; at < elements.size(); ++at) {
            std::string value = "[";
            for (std::size_t i = 0; i < elements.size(); ++i)
                value += (i ? "," : "") + (i == at ? odd : elements[i]);
            value += "]";
            SCOPED_TRACE(value);
            auto full = full_reader(R"({"frameData":)" + value + "}");
            auto bytes = read_byte_array(value);
            // The readers must agree on success or failure. When both succeed, they must also
            // agree on every byte.
            ASSERT_EQ(bytes.has_value(), full.has_value());
            if (bytes) {
                EXPECT_EQ(*bytes, *full);
            }
        }
}

TEST(FrameDataTest, RefusalsAreTheStandardArgumentErrors) {
    // The four cases are a string, an element of 256, a missing key and an object. Each must fail
    // through read_frame_data with exactly the reference reader's message.
    const std::vector<std::string> arguments = {
        R"({"outputId":"a","frameData":"AQI=","width":1,"height":1})",
        R"({"outputId":"a","frameData":[1,256],"width":1,"height":1})",
        R"({"outputId":"a","width":1,"height":1})",
        R"({"outputId":"a","frameData":{"0":1},"width":1,"height":1})",
    };
    for (const auto& text : arguments) {
        SCOPED_TRACE(text);
        app::Arguments args(text, kCommand);
        // The text is split first; read_frame_data then takes both the Arguments and the split
        // result.
        auto split = split_frame_arguments(text);
        auto read = read_frame_data(args, split);
        ASSERT_FALSE(read);
        auto expected = full_reader(text);
        ASSERT_FALSE(expected);
        EXPECT_EQ(read.error().message(), expected.error().message());
        // Every refusal starts with the standard prefix, which names the key and the command.
        EXPECT_TRUE(read.error().message().starts_with("invalid args `frameData` for command `send_virtual_frame`: "))
            << read.error().message();
    }
    app::Arguments text_frame(R"({"frameData":"AQI="})", kCommand);
    // The split is taken from the Arguments' own text here, rather than from a separate string.
    auto text_split = split_frame_arguments(text_frame.text());
    EXPECT_EQ(read_frame_data(text_frame, text_split).error().message(),
              "invalid args `frameData` for command `send_virtual_frame`: invalid type: string \"AQI=\", expected a "
              "sequence");
}

TEST(FrameDataTest, TheSplitKeepsTheOtherKeysAndTheLastFrameData) {
    // frameData appears twice, and the later value [1,2] wins, just as it does for the reference
    // reader. The output id holds escaped quotes.
    const std::string text = R"({"outputId":"scene \"1\"","frameData":[9],"width":1920,"frameData":[1,2],"height":1080})";
    auto split = split_frame_arguments(text);
    ASSERT_TRUE(split);
    app::Arguments args(text, kCommand);
    auto bytes = read_frame_data(args, split);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, (std::vector<std::uint8_t>{1, 2}));
    EXPECT_EQ(*bytes, *full_reader(text));
    // split->others is an object text holding every key except frameData, so the argument reader
    // can still read those keys with their escapes intact.
    app::Arguments others(split->others, kCommand);
    EXPECT_EQ(*others.get<std::string>("outputId"), "scene \"1\"");
    EXPECT_EQ(*others.get<std::uint32_t>("width"), 1920u);
    EXPECT_EQ(*others.get<std::uint32_t>("height"), 1080u);
    // The split itself refuses a top level that is not an object, an unclosed array, trailing text
    // and a missing colon.
    EXPECT_FALSE(split_frame_arguments(R"([1,2])"));
    EXPECT_FALSE(split_frame_arguments(R"({"frameData":[1})"));
    EXPECT_FALSE(split_frame_arguments(R"({"frameData":[1]} x)"));
    EXPECT_FALSE(split_frame_arguments(R"({"frameData" [1]})"));
    // A broken value elsewhere is copied, for the argument reader to refuse.
    auto broken = split_frame_arguments(R"({"frameData":[1],"outputId":tru})");
    ASSERT_TRUE(broken);
    // The other keys keep their raw value text. A broken literal such as tru is copied as it
    // stands, and is refused later when that key is read.
    EXPECT_EQ(broken->others, R"({"outputId":tru})");
}

}  // namespace
}  // namespace odb::vcam
