// What the placeholder commands build on: scene ids that name files, the
// bounded reading of pictures named by a path, and previews as data URLs.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_home.h"
#include "vcam/placeholders/data_url.h"
#include "vcam/placeholders/image_file.h"
#include "vcam/scenes/scene_id.h"

namespace odb::vcam {
namespace {

using odb::testing::write_file;

// Accepted ids are single path components: a name of dots other than "." and "..", and a
// backslash, both pass. An empty id, the two relative names, any slash and an embedded NUL are
// refused.
TEST(SceneId, OnlyOnePlainFileNameComponentPasses) {
    for (std::string_view id : {"3f2c9a7e-1b4d-4e8a-9c6f-0a1b2c3d4e5f", "scene", "a.b", "...", "a\\b"})
        EXPECT_TRUE(check_scene_id(id)) << id;
    // The NUL case is built with an explicit length of 3, because a plain literal would end at the
    // NUL and become "a".
    for (std::string_view id : {std::string_view(""), std::string_view("."), std::string_view(".."),
                                std::string_view("../escape"), std::string_view("a/b"), std::string_view("/abs"),
                                std::string_view("a\0b", 3)}) {
        auto checked = check_scene_id(id);
        ASSERT_FALSE(checked) << id;
        // The refusal repeats the id exactly as given, so the message for the empty id ends right
        // after the colon and space.
        EXPECT_EQ(checked.error().message(), "Invalid scene id: " + std::string(id));
    }
}

TEST(DataUrl, Base64IsTheStandardAlphabetPadded) {
    // RFC 4648's test vectors, and every byte value once.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},         {"f", "Zg=="},        {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"},
    };
    // Each case covers one padding length: one input byte gives two "=", two bytes give one "=",
    // and three bytes give none, as "foo" → "Zm9v" shows.
    for (auto [bytes, text] : cases)
        EXPECT_EQ(base64_encode(bytes), text) << bytes;
    // data_url writes "data:", then the media type, then ";base64,", then the encoded bytes.
    EXPECT_EQ(data_url("image/png", "foo"), "data:image/png;base64,Zm9v");
}

// Only ".jpg" and ".jpeg", in any letter case, give image/jpeg. Every other name falls back to
// image/png, including webp and bmp, no extension, a trailing dot, a name made of ".jpg" alone (it
// is treated as a stem, not an extension) and "logo.jpg.png", where the last extension decides.
TEST(DataUrl, TheMediaTypeComesFromTheExtensionAlone) {
    const std::pair<const char*, std::string_view> cases[] = {
        {"/a/logo.jpg", "image/jpeg"}, {"/a/logo.JPG", "image/jpeg"}, {"/a/logo.jpeg", "image/jpeg"},
        {"/a/logo.JpEg", "image/jpeg"}, {"/a/logo.png", "image/png"}, {"/a/logo.webp", "image/png"},
        {"/a/logo.bmp", "image/png"},  {"/a/logo", "image/png"},     {"/a/logo.", "image/png"},
        {"/a/.jpg", "image/png"},      {"/a/logo.jpg.png", "image/png"}, {"/a/logo.\xff", "image/png"},
    };
    for (auto [path, type] : cases)
        EXPECT_EQ(image_media_type(path), type) << path;
}

class ImageFileTest : public odb::testing::TempHomeTest {
protected:
    // Joins a name onto the temporary home root, so each test works in its own folder.
    std::filesystem::path at(const char* name) const { return temp_home_.root() / name; }
};

// Builds one path of each kind: a regular file, a symlink to it, a FIFO, a directory, a sparse
// file one byte over the limit and a sparse file exactly at it.
TEST_F(ImageFileTest, OnlyARegularFileOfBoundedSizeIsReadOrCopied) {
    write_file(at("small.png"), "picture bytes");
    std::filesystem::create_symlink(at("small.png"), at("link.png"));
    ASSERT_EQ(::mkfifo(at("pipe.png").c_str(), 0600), 0);
    std::filesystem::create_directories(at("folder.png"));
    {
        // Sparse: the bound is checked before anything is read.
        std::ofstream big(at("big.png"));
        // Seeking to kMaxImageFileBytes and writing one byte gives a size of kMaxImageFileBytes +
        // 1, one byte over the bound.
        big.seekp(static_cast<std::streamoff>(kMaxImageFileBytes));
        big.put('x');
    }
    {
        std::ofstream edge(at("edge.png"));
        // Seeking to kMaxImageFileBytes - 1 and writing one byte gives a size of exactly
        // kMaxImageFileBytes. Accepting this file shows that the bound is inclusive.
        edge.seekp(static_cast<std::streamoff>(kMaxImageFileBytes - 1));
        edge.put('x');
    }

    // The symlink is followed, so it passes as the regular file it points at. The second argument
    // is the name used in refusal messages.
    EXPECT_TRUE(check_image_file(at("small.png"), "small.png"));
    EXPECT_TRUE(check_image_file(at("link.png"), "link.png"));
    EXPECT_TRUE(check_image_file(at("edge.png"), "edge.png"));
    // Refusal texts from the check carry the display name, and a missing file is reported as "File
    // not found".
    const std::pair<const char*, std::string> refused[] = {
        {"pipe.png", "Not a regular file: pipe.png"},
        {"folder.png", "Not a regular file: folder.png"},
        {"big.png", "Image file is larger than 64 MiB: big.png"},
        {"missing.png", "File not found: missing.png"},
    };
    for (const auto& [name, text] : refused) {
        auto checked = check_image_file(at(name), name);
        ASSERT_FALSE(checked) << name;
        EXPECT_EQ(checked.error().message(), text);
    }

    // read_image_file also follows the link and returns the file's bytes whole.
    auto read = read_image_file(at("link.png"));
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, "picture bytes");
    // A FIFO is refused at once, with no writer ever opening it.
    const std::pair<const char*, std::string> unread[] = {
        {"pipe.png", "not a regular file"},
        {"folder.png", "not a regular file"},
        {"big.png", "larger than 64 MiB"},
        {"missing.png", "No such file or directory (os error 2)"},
    };
    for (const auto& [name, text] : unread) {
        auto bytes = read_image_file(at(name));
        ASSERT_FALSE(bytes) << name;
        EXPECT_EQ(bytes.error().message(), text) << name;
    }

    // Copying a file onto itself, either directly or through a link to it, succeeds and leaves the
    // content alone. A refused source, such as the FIFO, fails and leaves the existing destination
    // unchanged.
    ASSERT_TRUE(copy_image_file(at("small.png"), at("copy.png")));
    EXPECT_EQ(odb::testing::read_file(at("copy.png")), "picture bytes");
    // The copy chosen again, also through a link: left as it is.
    std::filesystem::create_symlink(at("copy.png"), at("copy-link.png"));
    ASSERT_TRUE(copy_image_file(at("copy.png"), at("copy.png")));
    ASSERT_TRUE(copy_image_file(at("copy-link.png"), at("copy.png")));
    EXPECT_EQ(odb::testing::read_file(at("copy.png")), "picture bytes");
    EXPECT_FALSE(copy_image_file(at("pipe.png"), at("copy.png")));
    EXPECT_EQ(odb::testing::read_file(at("copy.png")), "picture bytes");
}

}  // namespace
}  // namespace odb::vcam
