/*
 * Runs the local file operations on real files and checks returned values, exact error texts and
 * what is left on disk. System errors are expected through os_error_text rather than as literal
 * wording, and directories are listed after saves and refused copies so that a leftover temporary
 * or partial file shows up. Ownership checks and the full-disk test need root and are passed over
 * otherwise. One test changes the signal handling and file-size limit of the whole process, so it
 * must put both back before anything else writes.
 */
#include "transfer/local_files.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "core/error_text.h"
#include "core/fd.h"
#include "testing/test_support.h"

namespace vashel {
namespace {

namespace fs = std::filesystem;

const std::string kNoEntry = os_error_text(ENOENT);
const std::string kExists = os_error_text(EEXIST);

// Uses lstat, so a link would report its own mode. The mask drops the file type but keeps setuid,
// setgid and sticky: 0100640 becomes 0640. If lstat fails, the zeroed struct yields 0 after the
// failure is recorded.
mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// ASSERT needs a void function and leaves only this helper, so a test goes on even when the FIFO
// could not be made.
void make_fifo(const fs::path& path) {
    ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
}

// Directory iteration has no defined order, so the names are sorted before comparison. Hidden
// names are included and subdirectories are not entered.
std::vector<std::string> sibling_names(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(LocalFileHelpers, ExtensionsAndImages) {
    // The edge rows: a trailing dot gives an empty extension rather than none, a dot in a
    // directory name does not count, lower-casing reaches beyond ASCII, and a byte that is not
    // UTF-8 gives none.
    const struct {
        const char* path;
        std::optional<std::string> extension;
    } cases[] = {{"photo.PNG", "png"},          {"archive.tar.gz", "gz"}, {"a.TAR.GZ", "gz"},
                 {".bashrc", std::nullopt},     {"README", std::nullopt}, {"name.", ""},
                 {"/dir.d/file", std::nullopt}, {"x/ÉTÉ.ÉÇ", "éç"},       {"/", std::nullopt},
                 {"bad.\xff", std::nullopt}};
    for (const auto& c : cases)
        EXPECT_EQ(path_extension_lower(c.path), c.extension) << c.path;
    for (const char* yes : {"png", "jpg", "jpeg", "gif", "webp", "bmp", "ico", "tiff", "tif"}) {
        EXPECT_TRUE(is_image_extension(yes)) << yes;
    }
    // Upper case is not recognised, so callers lower the extension first. An svg is not an image
    // here because the preview gives it a kind of its own.
    for (const char* no : {"JPG", "svg", "", "pngx"})
        EXPECT_FALSE(is_image_extension(no)) << no;
}

TEST(LocalStat, EntriesFollowLinksAndFailAsAWhole) {
    test::TempDir tmp;
    test::write_file(tmp / "file", "12345");
    // The setuid bit is set so that the permission string must carry four octal digits.
    ASSERT_EQ(::chmod((tmp / "file").c_str(), 04755), 0);
    fs::create_symlink(tmp / "file", tmp / "link");
    const fs::path home = tmp / "home";
    fs::create_directory(home);
    // Points "~" at a known directory, which makes the expanded path of the third item
    // predictable.
    test::ScopedEnv env("HOME", home.string());

    auto entries = stat_local_items({(tmp / "link").string(), "/", " ~ "});
    ASSERT_TRUE(entries.has_value()) << entries.error();
    const auto& link = (*entries)[0];
    EXPECT_EQ(link.name, "link");
    EXPECT_TRUE(link.is_symlink);
    EXPECT_FALSE(link.is_dir);
    // Five bytes is the size of the target's "12345"; the link itself would report the length of
    // its target path. The mode below also comes from the target, while name and is_symlink
    // describe the link.
    EXPECT_EQ(link.size, 5u);
    EXPECT_EQ(link.permissions, "4755");
    const auto& root = (*entries)[1];
    EXPECT_EQ(root.name, "/");
    EXPECT_TRUE(root.is_dir);
    // A directory carries no size at all, not a size of zero.
    EXPECT_EQ(root.size, std::nullopt);
    EXPECT_EQ((*entries)[2].path, home.string());
    EXPECT_EQ((*entries)[2].name, "home");

    // The leading blanks stay in the expected message: the error quotes the argument as it was
    // passed in. The valid first path does not rescue the call, because one failure discards the
    // whole list.
    const std::string missing = "  " + (tmp / "missing").string();
    auto failed = stat_local_items({(tmp / "file").string(), missing});
    EXPECT_EQ(failed.error(), "Cannot stat " + missing + ": " + kNoEntry);
    EXPECT_TRUE(stat_local_items({})->empty());
}

TEST(LocalCopy, FileKeepsItsModeAndTreesMerge) {
    test::TempDir tmp;
    test::write_file(tmp / "secret.txt", "payload");
    ASSERT_EQ(::chmod((tmp / "secret.txt").c_str(), 0640), 0);
    fs::create_directory(tmp / "out");
    // A blank destination name counts as no name, so the copy keeps the name of the source.
    auto target = copy_local_item((tmp / "secret.txt").string(), (tmp / "out").string(), "  ");
    ASSERT_TRUE(target.has_value()) << target.error();
    EXPECT_EQ(*target, (tmp / "out/secret.txt").string());
    EXPECT_EQ(test::read_file(tmp / "out/secret.txt"), "payload");
    EXPECT_EQ(mode_of(tmp / "out/secret.txt"), 0640u);

    // Source tree with a link, a FIFO and a link to its own ancestor (skipped, so no loop).
    fs::create_directories(tmp / "tree/sub");
    test::write_file(tmp / "tree/a.txt", "new a");
    test::write_file(tmp / "tree/sub/b.txt", "new b");
    fs::create_symlink("a.txt", tmp / "tree/link");
    fs::create_symlink("..", tmp / "tree/sub/up");
    make_fifo(tmp / "tree/fifo");
    fs::create_directories(tmp / "out/tree/sub");
    test::write_file(tmp / "out/tree/a.txt", "old a");
    test::write_file(tmp / "out/tree/keep.txt", "kept");
    // The target out/tree already exists and is merged into: a.txt is overwritten, keep.txt exists
    // only there and survives, and sub is entered instead of replaced. The exact listings below
    // prove that neither links nor the FIFO were copied.
    target = copy_local_item((tmp / "tree").string(), (tmp / "out").string(), std::nullopt);
    ASSERT_TRUE(target.has_value()) << target.error();
    EXPECT_EQ(sibling_names(tmp / "out/tree"),
              (std::vector<std::string>{"a.txt", "keep.txt", "sub"}));
    EXPECT_EQ(test::read_file(tmp / "out/tree/a.txt"), "new a");
    EXPECT_EQ(test::read_file(tmp / "out/tree/sub/b.txt"), "new b");
    EXPECT_EQ(sibling_names(tmp / "out/tree/sub"), (std::vector<std::string>{"b.txt"}));

    // A missing target is created with its parents.
    ASSERT_TRUE(
        copy_dir_recursive((tmp / "tree").string(), (tmp / "deep/er/copy").string()).has_value());
    EXPECT_EQ(test::read_file(tmp / "deep/er/copy/sub/b.txt"), "new b");
}

TEST(LocalCopy, Refusals) {
    test::TempDir tmp;
    fs::create_directories(tmp / "src/inner");
    test::write_file(tmp / "src/f.txt", "keep me");
    make_fifo(tmp / "fifo");
    const std::string src = (tmp / "src").string();
    const std::string file = (tmp / "src/f.txt").string();
    // The second row reaches the source file by a roundabout path, so comparing strings would miss
    // it. The rows that copy src below itself name targets that do not exist yet, so the check
    // cannot depend on resolving the full target path.
    const struct {
        std::string source, dir;
        std::optional<std::string> name;
        std::string error;
    } cases[] = {
        {file, src, std::nullopt, "source and target are the same: " + file},
        {file, src + "/./inner/..", "f.txt", "source and target are the same: " + file},
        {src, tmp.path().string(), std::nullopt, "source and target are the same: " + src},
        {src, src, std::nullopt, "cannot copy a directory into itself: " + src + "/src"},
        {src, src + "/inner", "copy",
         "cannot copy a directory into itself: " + src + "/inner/copy"},
        {(tmp / "fifo").string(), src, std::nullopt,
         "unsupported source type: " + (tmp / "fifo").string()},
        {(tmp / "nope").string(), src, std::nullopt,
         "source does not exist: " + (tmp / "nope").string()},
        {file, (tmp / "nope").string(), std::nullopt,
         "destination does not exist: " + (tmp / "nope").string()},
        {src, file, std::nullopt, "destination is not a directory: " + file},
        {"/", src, std::nullopt, "invalid source path: /"},
    };
    // Each refusal must come before anything is touched. Opening the target for writing when it is
    // the source would empty f.txt, and a directory created too early would appear in one of the
    // listings.
    for (const auto& c : cases) {
        auto result = copy_local_item(c.source, c.dir, c.name);
        ASSERT_FALSE(result.has_value()) << c.error;
        EXPECT_EQ(result.error(), c.error);
        EXPECT_EQ(test::read_file(tmp / "src/f.txt"), "keep me");
        EXPECT_EQ(sibling_names(tmp / "src"), (std::vector<std::string>{"f.txt", "inner"}));
        EXPECT_TRUE(fs::is_empty(tmp / "src/inner"));
    }
    // The tree copy refuses on its own too, also when a link in the target leads back inside.
    EXPECT_EQ(copy_dir_recursive(src, src + "/inner/x").error(),
              "cannot copy a directory into itself: " + src + "/inner/x");
    fs::create_directory(tmp / "other");
    // The target "other" lies outside src, so the check at the top passes. Only on descending into
    // inner does the target resolve to src/inner, which is why each level needs the check and why
    // the message names the nested path.
    fs::create_symlink(tmp / "src/inner", tmp / "other/inner");
    EXPECT_EQ(copy_dir_recursive(src, (tmp / "other").string()).error(),
              "cannot copy a directory into itself: " + (tmp / "other/inner").string());
    EXPECT_TRUE(fs::is_empty(tmp / "src/inner"));
}

TEST(LocalTextFile, EditLimitAndUtf8) {
    test::TempDir tmp;
    // The limit is inclusive: 2 * 1024 * 1024 = 2,097,152 bytes can be read, one byte more is
    // refused. The refusal still prints 2 MB, since the extra byte vanishes in rounding.
    test::write_file(tmp / "max", std::string(2'097'152, 'a'));
    test::write_file(tmp / "over", std::string(2'097'153, 'a'));
    test::write_file(tmp / "latin1", "caf\xe9");
    test::write_file(tmp / "bom", "\xEF\xBB\xBFx");
    EXPECT_EQ(read_local_text_file((tmp / "max").string())->size(), 2'097'152u);
    EXPECT_EQ(read_local_text_file((tmp / "over").string()).error(),
              "File is too large to edit (2 MB). Limit is 2 MB.");
    // A lone 0xE9 opens a three-byte UTF-8 sequence that never follows. This reader does not fall
    // back to another encoding.
    EXPECT_EQ(read_local_text_file((tmp / "latin1").string()).error(),
              "read " + (tmp / "latin1").string() + ": stream did not contain valid UTF-8");
    // The byte order mark is handed back as part of the text, not stripped.
    EXPECT_EQ(*read_local_text_file((tmp / "bom").string()), "\xEF\xBB\xBFx");
    EXPECT_EQ(read_local_text_file((tmp / "missing").string()).error(),
              "stat " + (tmp / "missing").string() + ": " + kNoEntry);
    // A directory passes the stat step and fails only when read, hence the other prefix than for a
    // missing file.
    EXPECT_EQ(read_local_text_file(tmp.path().string()).error(),
              "read " + tmp.path().string() + ": " + os_error_text(EISDIR));
}

TEST(LocalTextFile, SavingReplacesTheFileAndKeepsItsMode) {
    test::TempDir tmp;
    const fs::path file = tmp / "notes.txt";
    test::write_file(file, "old");
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    // Only root may give a file away. Replacing a file creates a new inode, so the old owner and
    // group survive only if the save sets them again.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(file.c_str(), 1234, 2345), 0);
    }
    // Both characters are single bytes in windows-1252, 0x80 and 0x9C, whereas UTF-8 would need
    // three and two bytes. The file therefore shows whether the encoding was applied.
    ASSERT_TRUE(write_local_text_file(file.string(), "€ œ", "windows-1252").has_value());
    EXPECT_EQ(test::read_file(file), "\x80 \x9C");
    EXPECT_EQ(mode_of(file), 0640u);
    if (::geteuid() == 0) {
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 1234u);
        EXPECT_EQ(st.st_gid, 2345u);
    }
    EXPECT_EQ(sibling_names(tmp.path()), (std::vector<std::string>{"notes.txt"}));

    // Through a link: the target changes, the link stays a link.
    fs::create_symlink("notes.txt", tmp / "link");
    ASSERT_TRUE(
        write_local_text_file((tmp / "link").string(), "via link", std::nullopt).has_value());
    // Renaming a temporary file over the link's own name would turn the link into a regular file
    // and leave notes.txt with its old text.
    EXPECT_TRUE(fs::is_symlink(tmp / "link"));
    EXPECT_EQ(test::read_file(file), "via link");

    // Several hard links: rewritten in place, so every name sees the new text.
    fs::create_hard_link(file, tmp / "hard");
    ASSERT_TRUE(write_local_text_file((tmp / "hard").string(), "both", std::nullopt).has_value());
    // Reads the other name on purpose: a replacement by rename would have detached "hard" from
    // this inode and left the old text here.
    EXPECT_EQ(test::read_file(file), "both");

    // A new file; a missing parent is not created.
    ASSERT_TRUE(write_local_text_file((tmp / "new.txt").string(), "n", "utf-16le").has_value());
    // Saving as utf-16le puts the mark FF FE first, then "n" as two bytes. The explicit length of
    // 4 keeps the final zero byte, which a plain C string would lose.
    EXPECT_EQ(test::read_file(tmp / "new.txt"), std::string("\xFF\xFEn\0", 4));
    const std::string orphan = (tmp / "no/such.txt").string();
    EXPECT_EQ(write_local_text_file(orphan, "x", std::nullopt).error(),
              "write " + orphan + ": " + kNoEntry);
}

TEST(LocalTextFile, TextTheEncodingCannotHoldIsRefusedWithoutWriting) {
    test::TempDir tmp;
    const fs::path file = tmp / "latin.txt";
    test::write_file(file, "caf\xE9");
    const std::string text = "café\nok\n日付";
    auto written = write_local_text_file(file.string(), text, "windows-1252");
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), "write " + file.string() +
                                   ": character U+65E5 '日' on line 3 cannot be encoded in "
                                   "windows-1252");
    // The whole text must be converted before the file is opened for writing, or the old content
    // would be lost here. For the same reason new.txt must not exist in the listing below.
    EXPECT_EQ(test::read_file(file), "caf\xE9");
    EXPECT_EQ(write_local_text_file((tmp / "new.txt").string(), text, "windows-1252").error(),
              "write " + (tmp / "new.txt").string() +
                  ": character U+65E5 '日' on line 3 cannot be encoded in windows-1252");
    EXPECT_EQ(sibling_names(tmp.path()), (std::vector<std::string>{"latin.txt"}));
}

TEST(LocalTextFile, AWriteThatFailsPartWayLeavesTheOldFile) {
    // A lone file is replaced through a sibling; a hard-linked one is rewritten in place, which
    // must put the old bytes back.
    for (const bool hard_linked : {false, true}) {
        test::TempDir tmp;
        const fs::path file = tmp / "big.txt";
        test::write_file(file, "original");
        std::vector<std::string> names = {"big.txt"};
        if (hard_linked) {
            fs::create_hard_link(file, tmp / "twin.txt");
            names.push_back("twin.txt");
        }
        // The file-size limit makes the second half of the write fail with EFBIG.
        auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
        // SIGXFSZ is ignored because its default action would end the process; with it ignored,
        // the write returns EFBIG instead.
        rlimit old_limit{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
        rlimit limit = old_limit;
        // Only the soft limit is lowered, so it can be raised again without privileges. Of the
        // 10000 bytes at most 4096 fit before a write fails.
        limit.rlim_cur = 4096;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
        auto written = write_local_text_file(file.string(), std::string(10000, 'x'), std::nullopt);
        // The limit is lifted before the result is checked, since a failed ASSERT leaves the test
        // at once and would keep it in force for whatever runs next.
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
        std::signal(SIGXFSZ, old_handler);
        ASSERT_FALSE(written.has_value()) << hard_linked;
        EXPECT_EQ(written.error(), "write " + file.string() + ": " + os_error_text(EFBIG));
        // The old text is 8 bytes, well under the limit, so an in-place save can put it back while
        // the limit still applies.
        EXPECT_EQ(test::read_file(file), "original") << hard_linked;
        EXPECT_EQ(sibling_names(tmp.path()), names);
    }
}

// A tmpfs of 64 KiB mounted over a directory of the test, unmounted at the end.
class SmallFileSystem {
  public:
    explicit SmallFileSystem(const fs::path& dir) : m_dir(dir) {
        fs::create_directories(dir);
        // A refused mount is remembered rather than reported, so the test can skip itself. It is
        // the last call here, which leaves its errno for the skip message.
        m_mounted = ::mount("vashel-test", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                            "size=64k,mode=0755") == 0;
    }
    ~SmallFileSystem() {
        // The lazy unmount detaches the directory even if something in it is still open.
        if (m_mounted) (void)::umount2(m_dir.c_str(), MNT_DETACH);
    }
    // A copy would unmount the same directory a second time.
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;
    bool mounted() const { return m_mounted; }

    // Writes a filler file until the file system refuses more (bounded by its size).
    void fill() {
        const std::string block(4096, 'f');
        ScopedFd fd(::open((m_dir / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_TRUE(fd.valid());
        // 64 blocks of 4096 bytes are 256 KiB, four times the size of the mount, so the loop has
        // to meet a refusal. A short write counts as full too.
        for (int i = 0; i < 64; ++i) {
            if (::write(fd.get(), block.data(), block.size()) != ssize_t(block.size())) return;
        }
        FAIL() << "the small file system did not fill up";
    }

  private:
    fs::path m_dir;
    bool m_mounted = false;
};

TEST(LocalTextFile, AnInPlaceSaveOnAFullDiskKeepsTheOriginal) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    test::TempDir tmp;
    // Declared after tmp, so it is destroyed first and the mount is gone before the directory
    // around it is cleaned up.
    SmallFileSystem small(tmp / "small");
    if (!small.mounted()) GTEST_SKIP() << "tmpfs mount refused: " << os_error_text(errno);
    const fs::path file = tmp / "small/note.txt";
    test::write_file(file, "the original text");
    // Two names: the save keeps the inode and rewrites the file itself.
    fs::create_hard_link(file, tmp / "small/also.txt");
    // A fatal failure inside fill() returns only from fill(); this wrapper stops the test as well.
    ASSERT_NO_FATAL_FAILURE(small.fill());
    // 32 KiB would fit on the empty 64 KiB file system, so the failure comes from the filler and
    // not from the size of the text.
    auto written = write_local_text_file(file.string(), std::string(32 * 1024, 'n'), std::nullopt);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), "write " + file.string() + ": " + os_error_text(ENOSPC));
    // Both names share one inode, so a truncated or half-written file would show under each of
    // them.
    EXPECT_EQ(test::read_file(file), "the original text");
    EXPECT_EQ(test::read_file(tmp / "small/also.txt"), "the original text");
    // Room again: the same save goes through, seen under both names.
    fs::remove(tmp / "small/filler");
    ASSERT_TRUE(write_local_text_file(file.string(), "new text", std::nullopt).has_value());
    EXPECT_EQ(test::read_file(tmp / "small/also.txt"), "new text");
}

TEST(LocalPreview, KindsAndLimits) {
    test::TempDir tmp;
    // The length 4 + 1 + 4 = 9 is given explicitly, because the constructor would otherwise stop
    // at the zero byte.
    const std::string with_nul("text\0more", 9);
    test::write_file(tmp / "notes.txt", with_nul);
    // The same bytes as notes.txt under another extension: the name decides whether a zero byte
    // makes the file binary.
    test::write_file(tmp / "notes.dat", with_nul);
    test::write_file(tmp / "empty", "");
    test::write_file(tmp / "one", "x");
    test::write_file(tmp / "utf16.txt", std::string("\xFF\xFEh\0", 4));
    // Directories named like images: reading them would fail, so these prove nothing is read.
    fs::create_directory(tmp / "pic.png");
    fs::create_directory(tmp / "draw.SVG");
    test::write_file(tmp / "big.png", std::string(3 * 1024 * 1024 / 2, 'p'));

    // Returns the compact JSON, which pins field order and absent fields too. A failed read is
    // recorded and gives an empty string.
    auto data = [&](const char* name, std::optional<uint64_t> max) {
        auto result = read_local_file_data((tmp / name).string(), max);
        EXPECT_TRUE(result.has_value()) << name << ": " << result.error();
        return result.has_value() ? dump_compact(to_json(*result)) : std::string();
    };
    EXPECT_EQ(data("notes.txt", std::nullopt),
              R"({"kind":"text","content":"text\u0000more","encoding":"utf-8","size":9})");
    EXPECT_EQ(data("notes.dat", std::nullopt),
              R"({"kind":"binary","message":"Binary file — cannot display as text"})");
    // A limit of 0 still admits an empty file, since only a size above the limit is refused. One
    // byte is over it and rounds to 0.0 MB.
    EXPECT_EQ(data("empty", 0), R"({"kind":"text","content":"","encoding":"utf-8","size":0})");
    EXPECT_EQ(data("one", 0), R"js({"kind":"binary","message":"File too large (0.0 MB)"})js");
    // The mark selects the encoding and is dropped from the content, while size stays the 4 bytes
    // on disk.
    EXPECT_EQ(data("utf16.txt", std::nullopt),
              R"({"kind":"text","content":"h","encoding":"utf-16le","size":4})");
    const Json pic = to_json(*read_local_file_data((tmp / "pic.png").string(), std::nullopt));
    EXPECT_EQ(pic["kind"], "image");
    EXPECT_EQ(pic["path"], (tmp / "pic.png").string());
    EXPECT_EQ(to_json(*read_local_file_data((tmp / "draw.SVG").string(), std::nullopt))["kind"],
              "svg");
    // 1,572,864 bytes are 1.5 MB in units of 1024 * 1024. The limit applies to images as well,
    // although their bytes are not read.
    EXPECT_EQ(data("big.png", 1024 * 1024),
              R"js({"kind":"binary","message":"File too large (1.5 MB)"})js");
    EXPECT_EQ(read_local_file_data((tmp / "gone").string(), std::nullopt).error(),
              "stat " + (tmp / "gone").string() + ": " + kNoEntry);
}

TEST(LocalPreview, Base64DataUrlMatchesCoreutils) {
    test::TempDir tmp;
    std::string image;
    // Since 7 is odd, the product modulo 256 runs through all byte values. 70000 leaves a
    // remainder of 1 when divided by 3, so the padding "==" is covered too.
    for (int i = 0; i < 70000; ++i)
        image.push_back(static_cast<char>(i * 7 % 256));
    test::write_file(tmp / "photo.JPG", image);
    auto url = read_local_file_base64((tmp / "photo.JPG").string(), std::nullopt);
    ASSERT_TRUE(url.has_value()) << url.error();
    // -w0 turns off line wrapping, as a data URL must be one unbroken string.
    auto expected = test::run_process({"/usr/bin/base64", "-w0", (tmp / "photo.JPG").string()}, "");
    ASSERT_EQ(expected.exit_code, 0);
    EXPECT_EQ(*url, "data:image/jpeg;base64," + expected.out);

    test::write_file(tmp / "x.unknown", "ab");
    // An unknown extension falls back to the generic type. Two bytes fill three base64 digits,
    // hence the single "=".
    EXPECT_EQ(*read_local_file_base64((tmp / "x.unknown").string(), std::nullopt),
              "data:application/octet-stream;base64,YWI=");
    test::write_file(tmp / "big.gif", std::string(1'100'000, 'g'));
    EXPECT_EQ(read_local_file_base64((tmp / "big.gif").string(), 1'000'000).error(),
              "Image too large (1.0 MB, limit 20 MB)");
}

TEST(LocalItems, DeleteRenameCreateChmod) {
    test::TempDir tmp;
    fs::create_directories(tmp / "target/keep");
    test::write_file(tmp / "target/keep/file", "safe");
    fs::create_symlink(tmp / "target", tmp / "link_to_dir");
    fs::create_symlink(tmp / "nothing", tmp / "dangling");
    fs::create_directories(tmp / "tree/deeper");
    // A link inside the tree to be deleted: following it would destroy target/keep/file, which is
    // read back after the deletions.
    fs::create_symlink(tmp / "target", tmp / "tree/deeper/inner_link");
    test::write_file(tmp / "tree/deeper/f", "");

    ASSERT_TRUE(delete_local_item((tmp / "link_to_dir").string()).has_value());
    // symlink_status looks at the link itself, so this checks the link's own name and not what it
    // pointed to.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "link_to_dir")));
    ASSERT_TRUE(delete_local_item((tmp / "tree").string()).has_value());
    EXPECT_FALSE(fs::exists(tmp / "tree"));
    EXPECT_EQ(test::read_file(tmp / "target/keep/file"), "safe");
    // The existence check follows links, so a link whose target is missing is reported as absent.
    EXPECT_EQ(delete_local_item((tmp / "dangling").string()).error(),
              "path does not exist: " + (tmp / "dangling").string());

    test::write_file(tmp / "target/a.txt", "a");
    // The new name is trimmed and joined to the parent of the old path. With a slash in it, the
    // rename moves the file into a subdirectory.
    auto moved = rename_local_item((tmp / "target/a.txt").string(), " keep/b.txt ");
    ASSERT_TRUE(moved.has_value()) << moved.error();
    EXPECT_EQ(*moved, (tmp / "target/keep/b.txt").string());
    EXPECT_EQ(test::read_file(tmp / "target/keep/b.txt"), "a");
    EXPECT_EQ(rename_local_item("/", "x").error(), "cannot determine parent of /");
    EXPECT_EQ(rename_local_item((tmp / "gone").string(), "x").error(),
              "rename " + (tmp / "gone").string() + ": " + kNoEntry);

    const std::string keep = (tmp / "target/keep").string();
    EXPECT_EQ(create_local_dir((tmp / "target").string(), "keep").error(),
              "create_dir " + keep + ": " + kExists);
    EXPECT_EQ(create_local_dir((tmp / "none").string(), "x").error(),
              "create_dir " + (tmp / "none/x").string() + ": " + kNoEntry);
    EXPECT_EQ(*create_local_dir(keep, " d "), keep + "/d");
    EXPECT_EQ(*create_local_file(keep, "e.txt"), keep + "/e.txt");
    // Creation is exclusive: an existing file is an error and must not be truncated, which the
    // next check confirms.
    EXPECT_EQ(create_local_file(keep, "file").error(), "create_file " + keep + "/file: " + kExists);
    EXPECT_EQ(test::read_file(tmp / "target/keep/file"), "safe");

    // The mode is a plain number, here in decimal: 7 * 64 + 5 * 8 + 5 = 493 is 0755. Likewise 420
    // below is 0644.
    ASSERT_TRUE(set_local_permissions(keep + "/e.txt", 493).has_value());
    EXPECT_EQ(mode_of(tmp / "target/keep/e.txt"), 0755u);
    EXPECT_EQ(set_local_permissions((tmp / "gone").string(), 420).error(),
              "chmod " + (tmp / "gone").string() + ": " + kNoEntry);
}

}  // namespace
}  // namespace vashel
