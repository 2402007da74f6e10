/*
 * Tests the lookup of the embedded web interface. find_ui_file returns only real embedded files,
 * with the empty path, the root and the root with a query all mapped to index.html, while
 * find_ui_asset falls back to index.html for anything else, so client-side routes still load the
 * page. Paths with dot segments, percent escapes, backslashes, an embedded NUL or no leading slash
 * find no file. Icons from the icon folder are served under /icons/, and the built script and
 * stylesheet, located through index.html's own references, carry their content types.
 */
#include "platform/ui_assets.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace odb::platform {
namespace {

std::string index_text() {
    const auto index = find_ui_file("/index.html");
    // Empty when no index is embedded, so referenced_file then matches nothing.
    return index ? std::string(index->bytes) : std::string();
}

// The path of the first file index.html refers to by an attribute, or empty
// when the embedded page is the stand-in of an unbuilt interface.
std::string referenced_file(const std::string& attribute, const std::string& extension) {
    // Matches, for example, src="/assets/app.js": a quoted absolute path without quotes or a
    // question mark, ending in an escaped dot and the extension.
    const std::regex pattern(attribute + "=\"(/[^\"?]+\\." + extension + ")\"");
    std::smatch match;
    const auto text = index_text();
    return std::regex_search(text, match, pattern) ? match[1].str() : std::string();
}

TEST(UiAssets, IndexPageIsEmbeddedAndServedForTheRoot) {
    const auto index = find_ui_file("/index.html");
    ASSERT_TRUE(index);
    EXPECT_EQ(index->content_type, "text/html; charset=utf-8");
    EXPECT_NE(index->bytes.find("<title>ui</title>"), std::string_view::npos);

    // The empty path and a query on the root must give the very bytes of /index.html.
    for (const auto* path : {"/", "", "/?window=main&token=abc"}) {
        const auto root = find_ui_file(path);
        ASSERT_TRUE(root) << path;
        EXPECT_EQ(root->bytes, index->bytes) << path;
    }
}

TEST(UiAssets, RoutesAndUnknownPathsGetTheIndexPage) {
    const auto index = index_text();
    for (const auto* path : {"/countdown", "/toast?title=Hi&message=There", "/stream", "/assets/missing.js",
                             "/assets/", "//index.html"}) {
        // None of these is a file, yet find_ui_asset serves index.html for each, including a
        // missing asset and a doubled slash.
        EXPECT_FALSE(find_ui_file(path)) << path;
        const auto asset = find_ui_asset(path);
        EXPECT_EQ(asset.bytes, index) << path;
        EXPECT_EQ(asset.content_type, "text/html; charset=utf-8") << path;
    }
}

TEST(UiAssets, PathsThatCouldLeaveTheRootFindNoFile) {
    using namespace std::string_view_literals;
    // The sv literal's length counts the \0, so the lookup gets a path with a NUL inside it rather
    // than one cut short at the NUL.
    for (const auto path : {"/../index.html"sv, "/assets/../index.html"sv, "/./index.html"sv, "/%69ndex.html"sv,
                            "/%2e%2e/index.html"sv, "/index.html\0.js"sv, "/assets\\..\\index.html"sv,
                            "index.html"sv}) {
        EXPECT_FALSE(find_ui_file(path)) << path;
        EXPECT_EQ(find_ui_asset(path).content_type, "text/html; charset=utf-8") << path;
    }
}

// A toast without a picture of its own asks for icons/128x128.png: the
// program's icons are served from the root, as they are beside the program.
TEST(UiAssets, TheProgramsIconsAreServedUnderIcons) {
    const std::filesystem::path icons = ODB_ICONS_DIR;
    int found = 0;
    // Every file in the icon folder must be served byte for byte under /icons/ by its file name;
    // found keeps an empty folder from passing.
    for (const auto& entry : std::filesystem::directory_iterator(icons)) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        const std::string path = "/icons/" + entry.path().filename().string();
        const auto served = find_ui_file(path);
        ASSERT_TRUE(served) << path;
        EXPECT_EQ(served->bytes, bytes) << path;
        EXPECT_EQ(served->content_type, "image/png") << path;
        ++found;
    }
    EXPECT_GT(found, 0);
    EXPECT_TRUE(find_ui_file("/icons/128x128.png"));
}

TEST(UiAssets, BuiltFilesHaveTheirContentType) {
    const auto script = referenced_file("src", "js");
    const auto stylesheet = referenced_file("href", "css");
    // Without a built interface, index.html refers to no script or stylesheet, so there is nothing
    // to check.
    if (script.empty() || stylesheet.empty())
        GTEST_SKIP() << "the web interface was not built; only the stand-in page is embedded";

    const struct {
        std::string path;
        std::string content_type;
    } cases[] = {
        {script, "text/javascript; charset=utf-8"},
        {script + "?v=2#top", "text/javascript; charset=utf-8"},
        {stylesheet, "text/css; charset=utf-8"},
    };
    for (const auto& file : cases) {
        const auto found = find_ui_file(file.path);
        ASSERT_TRUE(found) << file.path;
        EXPECT_EQ(found->content_type, file.content_type) << file.path;
        EXPECT_FALSE(found->bytes.empty()) << file.path;
        // Equal data() pointers show both lookups return views into the same embedded bytes,
        // whatever query or fragment follows the path.
        EXPECT_EQ(find_ui_asset(file.path).bytes.data(), found->bytes.data()) << file.path;
    }
}

}  // namespace
}  // namespace odb::platform
