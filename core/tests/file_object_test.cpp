/*
 * Tests reading files into RsFileObject and the name helpers it relies on. path_file_name picks
 * the last real path component, file_name_extension splits off its extension, and
 * kind_of_file_name maps that extension to a known kind or the custom kind bin. from_path reads
 * the whole file and records its data, name and kind. The fixture gives each on-disk test a fresh
 * temporary directory, and the thread tests use FIFOs, signals and /proc/self fdinfo to check
 * blocking, EINTR handling and descriptor flags. The last tests check the bytes to_tdo serializes,
 * stored as they are or zstd-compressed by kind.
 */
#include "qx/objects/file_object.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "hex.hpp"
#include "qx/container/container.hpp"

namespace qx {
namespace {

namespace fs = std::filesystem;

// Renders a kind as short text, so that mismatches read clearly in test output.
std::string dump(const InType& t) {
  return t.is_custom() ? "custom " + std::string(t.custom_name()) : "known " + std::to_string(t.code());
}

std::string dump(const std::optional<std::string_view>& text) {
  return text ? "'" + std::string(*text) + "'" : "none";
}

// A fresh directory per test, removed afterwards.
class FileObjectOnDisk : public ::testing::Test {
 protected:
  // mkdtemp replaces the XXXXXX in place, so afterwards the string holds the created directory's
  // path.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qx-file-object-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes in binary mode, so that NUL and high bytes reach the file unchanged, and returns the
  // full path.
  std::string write(const std::string& name, std::string_view content) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  fs::path dir_;
};

using FileObjectThreads = FileObjectOnDisk;

TEST(FileObject, PathFileName) {
  struct Case {
    std::string_view path;
    std::string_view expect;
  };
  // The last component is taken lexically. Trailing and repeated slashes and "." components are
  // dropped. A path that ends in ".." or leaves nothing gives none, while "a/../b.c" still yields
  // b.c without resolving.
  const Case cases[] = {
      {"report.PDF", "'report.PDF'"},
      {"/srv/data/photo.JPEG", "'photo.JPEG'"},
      {"dir/sub/", "'sub'"},
      {"//dir//file.txt//", "'file.txt'"},
      {"dir/sub/.", "'sub'"},
      {"dir/./file.txt", "'file.txt'"},
      {"./file.txt", "'file.txt'"},
      {"a/../b.c", "'b.c'"},
      {"...", "'...'"},
      {"/", "none"},
      {"//", "none"},
      {"", "none"},
      {".", "none"},
      {"./", "none"},
      {"./.", "none"},
      {"/.", "none"},
      {"..", "none"},
      {"dir/..", "none"},
      {"dir/../", "none"},
      {"dir/../.", "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(dump(path_file_name(c.path)), c.expect);
  }
}

TEST(FileObject, FileNameExtension) {
  struct Case {
    std::string_view name;
    std::string_view expect;
  };
  // The extension is whatever follows the last dot, except that a dot in the first position does
  // not count. So .profile has none, but .. has an empty one and ..png has png.
  const Case cases[] = {
      {"report.PDF", "'PDF'"},   {"archive.tar.gz", "'gz'"}, {"notes.", "''"},  {"Makefile", "none"},
      {".profile", "none"},      {".", "none"},              {"..", "''"},      {"..png", "'png'"},
      {".config.toml", "'toml'"}, {"a.b.", "''"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dump(file_name_extension(c.name)), c.expect);
  }
}

TEST(FileObject, KindOfFileName) {
  struct Case {
    std::string_view name;
    std::string_view expect;
  };
  // Only a known standard kind reached through the extension counts; everything else, including
  // the reserved names none and unknown, becomes custom bin.
  const Case cases[] = {
      {"report.PDF", "known 12"},
      {"photo.JPEG", "known 45"},
      {"main.CC", "known 17"},
      {"x.png", "known 44"},
      {"x.PnG", "known 44"},
      {"..png", "known 44"},
      {"db.SQLITE3", "known 67"},
      {"archive.tar.gz", "custom bin"},
      {"Makefile", "custom bin"},
      {".profile", "custom bin"},
      {"notes.", "custom bin"},
      // The whole name is never taken for an extension.
      {"png", "custom bin"},
      {".png", "custom bin"},
      {"x.none", "custom bin"},
      {"x.unknown", "custom bin"},
      {"x.bin", "custom bin"},
      {"\xff\xfe.png", "known 44"},      // a name that is not UTF-8
      {"x.p\xffng", "custom bin"},       // an extension that is not UTF-8
      {"x.\xc3\xa9", "custom bin"},      // UTF-8, in no row
      {"x.PNG\xc3\xa9", "custom bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dump(kind_of_file_name(c.name)), c.expect);
  }
}

TEST(FileObject, EveryExtensionInEitherCase) {
  for (const ExtensionRow& row : kExtensionTable) {
    SCOPED_TRACE(row.extension);
    // Looks up the code of the kind each row maps to; the find assumes every row's kind has a
    // kind-table row.
    const auto code = std::ranges::find(kKindTable, row.kind, &KindRow::name)->code;
    std::string upper(row.extension);
    // Upper-casing both the extension and the rest of the name shows that lookup ignores ASCII
    // case throughout.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(kind_of_file_name("file." + std::string(row.extension)), InType::known(code));
    EXPECT_EQ(kind_of_file_name("FILE." + upper), InType::known(code));
  }
}

TEST(FileObject, OsErrorDisplay) {
  // The text is the system message for the code followed by the raw number.
  EXPECT_EQ(OsError{ENOENT}.display(), "No such file or directory (os error 2)");
  EXPECT_EQ(OsError{EISDIR}.display(), "Is a directory (os error 21)");
  EXPECT_EQ(OsError{99999}.display(), "Unknown error 99999 (os error 99999)");
}

TEST_F(FileObjectOnDisk, ReadsNameAndKind) {
  struct Case {
    std::string name;
    std::string_view content;
    std::string_view kind;
  };
  // An empty file still reads as empty data and takes its kind from the name, txt being code 9.
  const Case cases[] = {
      {"report.PDF", "%PDF-1.7", "known 12"},
      {"photo.JPEG", std::string_view("\xff\xd8\xff\x00\x01", 5), "known 45"},
      {"main.CC", "int main() {}\n", "known 17"},
      {"archive.tar.gz", "\x1f\x8b", "custom bin"},
      {"Makefile", "all:\n", "custom bin"},
      {".profile", "PATH=/bin\n", "custom bin"},
      {"notes.", "notes", "custom bin"},
      {"empty.txt", "", "known 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = RsFileObject::from_path(write(c.name, c.content));
    ASSERT_TRUE(file.has_value()) << file.error().display();
    EXPECT_EQ(file->data.text(), c.content);
    EXPECT_EQ(file->name, c.name);
    EXPECT_EQ(dump(file->intype), c.kind);
  }
}

TEST_F(FileObjectOnDisk, NameThatIsNotUtf8) {
  auto file = RsFileObject::from_path(write("caf\xe9.png", "x"));
  ASSERT_TRUE(file.has_value()) << file.error().display();
  // The name is dropped when it is not UTF-8, yet the kind still comes from the .png extension.
  EXPECT_EQ(file->name, std::nullopt);
  EXPECT_EQ(file->intype, InType::known(44));
}

TEST_F(FileObjectOnDisk, LargeFileAndEveryByte) {
  std::string content;
  // The char cast keeps the low 8 bits of i*7 + i/251, so the bytes run through every value, NUL
  // included. The i/251 term shifts the pattern every 251 bytes.
  for (std::size_t i = 0; i < 300'007; ++i) content.push_back(static_cast<char>(i * 7 + i / 251));
  auto file = RsFileObject::from_path(write("big.bin", content));
  ASSERT_TRUE(file.has_value());
  // Comparing with == inside EXPECT_TRUE keeps a failure from printing both large strings.
  EXPECT_TRUE(file->data.text() == content);
}

TEST(FileObject, ProcFilesReportNoSize) {
  // /proc files report size 0 and must still be read to the end; the maps
  // file is longer than a small probe read.
  for (const char* path : {"/proc/self/status", "/proc/self/maps"}) {
    SCOPED_TRACE(path);
    struct stat info{};
    ASSERT_EQ(::stat(path, &info), 0);
    // Asserting the zero size first shows that the reader does not rely on st_size to know how
    // much to read.
    ASSERT_EQ(info.st_size, 0);
    auto file = RsFileObject::from_path(path);
    ASSERT_TRUE(file.has_value()) << file.error().display();
    std::ifstream in(path, std::ios::binary);
    const std::string first_line = [&] {
      std::string line;
      std::getline(in, line);
      return line;
    }();
    // /proc content is generated on each read and can differ between reads. So only the first
    // line, the length and the final newline are checked.
    EXPECT_TRUE(file->data.text().starts_with(first_line));
    EXPECT_GT(file->data.size(), 64u);
    EXPECT_EQ(file->data.text().back(), '\n');
  }
  auto status = RsFileObject::from_path("/proc/self/status");
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->name, "status");
  // status has no extension, so it falls back to custom bin.
  EXPECT_EQ(status->intype, InType::custom("bin"));
}

TEST_F(FileObjectOnDisk, Errors) {
  struct Case {
    std::string path;
    int error;
  };
  // Opening a directory succeeds and only the read fails with EISDIR. A trailing slash after a
  // regular file gives ENOTDIR. The embedded NUL must give EINVAL rather than open the shorter
  // path.
  const Case cases[] = {
      {(dir_ / "missing.txt").string(), ENOENT},
      {dir_.string(), EISDIR},                         // opens, fails in the read
      {dir_.string() + "/.", EISDIR},
      {write("plain.txt", "x") + "/", ENOTDIR},
      {"", ENOENT},
      // A NUL would cut the name short and open plain.txt.
      {(dir_ / "plain.txt").string() + std::string(1, '\0') + ".png", EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto file = RsFileObject::from_path(c.path);
    ASSERT_FALSE(file.has_value());
    EXPECT_EQ(file.error().code, c.error) << file.error().display();
  }
}

TEST_F(FileObjectOnDisk, UnreadableFile) {
  // Root bypasses permission bits, so the expected EACCES would not occur.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  const std::string path = write("secret.txt", "x");
  fs::permissions(path, fs::perms::none);
  auto file = RsFileObject::from_path(path);
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error(), OsError{EACCES});
}

TEST_F(FileObjectThreads, FifoReadsUntilTheWriterCloses) {
  const std::string path = (dir_ / "pipe.txt").string();
  // Opening a FIFO for reading blocks until a writer opens it, and the read ends only when the
  // writer closes. So all of sent must arrive.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  std::string sent;
  for (int i = 0; i < 5000; ++i) sent += "line " + std::to_string(i) + "\n";
  std::thread writer([&] { std::ofstream(path, std::ios::binary) << sent; });
  auto file = RsFileObject::from_path(path);
  writer.join();
  ASSERT_TRUE(file.has_value()) << file.error().display();
  EXPECT_TRUE(file->data.text() == sent);
  EXPECT_EQ(file->name, "pipe.txt");
  // pipe.txt maps to txt, code 9.
  EXPECT_EQ(file->intype, InType::known(9));
}

// The open file description of `path` that is open for reading, as its
// fdinfo flags; nullopt while there is none.
std::optional<unsigned> reader_flags(const std::string& path) {
  // Each /proc/self/fd entry is a symlink to the opened path. The error_code overload makes an
  // unreadable entry simply fail to match.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (fs::read_symlink(entry.path(), error) != path) continue;
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    for (std::string line; std::getline(info, line);) {
      if (!line.starts_with("flags:")) continue;
      // The fdinfo flags field is written in octal, hence base 8.
      const unsigned flags = static_cast<unsigned>(std::stoul(line.substr(6), nullptr, 8));
      // Only a read-only description counts, which skips the O_WRONLY or O_RDWR descriptors the
      // tests themselves open on the same FIFO.
      if ((flags & O_ACCMODE) == O_RDONLY) return flags;
    }
  }
  return std::nullopt;
}

TEST_F(FileObjectThreads, BlockedReadSurvivesSignalsAndIsCloseOnExec) {
  // A handler without SA_RESTART makes a blocked read fail with EINTR; the
  // reader must retry it rather than report it. SIGPIPE is ignored so that
  // a reader that gave up fails the test instead of killing it.
  struct sigaction action{};
  struct sigaction previous{};
  struct sigaction ignore{};
  struct sigaction previous_pipe{};
  // sa_flags stays zero, so SA_RESTART is not set.
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous_pipe), 0);
  const std::string path = (dir_ / "slow.txt").string();
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  const pthread_t reader = ::pthread_self();
  std::optional<unsigned> flags;
  std::thread writer([&] {
    // This open blocks until from_path opens the FIFO for reading.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    // After the first line, the writer polls every 5 ms for up to 30 s (6000 rounds) until the
    // reader's descriptor appears. The result is left in the shared flags, which is read only
    // after join.
    EXPECT_EQ(::write(fd, "first\n", 6), 6);
    // The reader now waits in read() for more, once its open() has returned:
    // on a busy machine that can take a while.
    for (int i = 0; i < 6000 && !flags; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      flags = reader_flags(path);
    }
    // Twenty signals 1 ms apart hit the reader thread while it is blocked waiting for more data.
    for (int i = 0; i < 20; ++i) {
      ::pthread_kill(reader, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // second is written only after the signals, so the expected text shows that the read continued
    // past every EINTR.
    EXPECT_EQ(::write(fd, "second\n", 7), 7);
    ::close(fd);
  });
  auto file = RsFileObject::from_path(path);
  writer.join();
  ::sigaction(SIGUSR1, &previous, nullptr);
  ::sigaction(SIGPIPE, &previous_pipe, nullptr);
  ASSERT_TRUE(file.has_value()) << file.error().display();
  EXPECT_EQ(file->data.text(), "first\nsecond\n");
  ASSERT_TRUE(flags.has_value());
  // The reader's descriptor carried O_CLOEXEC while it was open.
  EXPECT_NE(*flags & O_CLOEXEC, 0u);
}

TEST_F(FileObjectThreads, InterruptedOpenOrReadStopsWhenAsked) {
  // The caller's answer decides after each EINTR: here the third one stops
  // the read, which gives EINTR and leaves no descriptor open.
  struct Case {
    std::string_view blocks_in;
    bool writer_present;  // a writer lets open() return; read() then waits
  };
  // In the open case nothing opens the FIFO for writing, so open() blocks. In the read case a
  // writer exists but sends nothing, so read() blocks and never sees end of file.
  const Case cases[] = {{"open", false}, {"read", true}};
  struct sigaction action{};
  struct sigaction previous{};
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blocks_in);
    const std::string path = (dir_ / (std::string(c.blocks_in) + ".txt")).string();
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    // O_RDWR on a FIFO opens at once and counts as a writer that never writes.
    const int writer = c.writer_present ? ::open(path.c_str(), O_RDWR | O_CLOEXEC) : -1;
    // The O_RDWR open must have worked exactly in the read case.
    ASSERT_EQ(writer >= 0, c.writer_present);
    const pthread_t reader = ::pthread_self();
    std::atomic<bool> done{false};
    std::thread signaller([&] {
      // Signals every 2 ms until from_path returns, so each retry is interrupted again.
      while (!done.load()) {
        ::pthread_kill(reader, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    int asked = 0;
    // The callback answers true, true and then false, so the third EINTR stops the call.
    auto file = RsFileObject::from_path(path, [&] { return ++asked < 3; });
    done = true;
    signaller.join();
    if (writer >= 0) ::close(writer);
    ASSERT_FALSE(file.has_value());
    EXPECT_EQ(file.error(), OsError{EINTR});
    EXPECT_EQ(asked, 3);
    // No read-only descriptor remains on the FIFO; the writer's O_RDWR one would not match in any
    // case.
    EXPECT_EQ(reader_flags(path), std::nullopt);
  }
  ::sigaction(SIGUSR1, &previous, nullptr);
}

TEST_F(FileObjectOnDisk, ToTdoPngIsStoredAsIs) {
  auto file = RsFileObject::from_path(write("image.png", "\x89PNG"));
  ASSERT_TRUE(file.has_value());
  const TempDataObject tdo = file->to_tdo();
  // The decoded container holds an Itp with the png kind, version 0, no compression and the file
  // bytes unchanged.
  const Container* container = tdo.decoded_container();
  ASSERT_NE(container, nullptr);
  const Itp* itp = container->get_if<Itp>();
  ASSERT_NE(itp, nullptr);
  EXPECT_EQ(itp->interpreter, InType::known(44));
  EXPECT_EQ(itp->version, 0u);
  EXPECT_EQ(itp->compression, std::nullopt);
  EXPECT_EQ(itp->data, file->data);
  auto bytes = tdo.serialize();
  ASSERT_TRUE(bytes.has_value());
  // type 00 01 | interpreter 00 2c | version 00 | flags 00 | body
  EXPECT_EQ(to_hex(bytes->view()), "0001002c000089504e47");
}

TEST_F(FileObjectOnDisk, ToTdoTextIsCompressed) {
  // 1000 repeated bytes compress well, and txt (code 9) is not among the stored kinds.
  const std::string text(1000, 'a');
  auto file = RsFileObject::from_path(write("notes.txt", text));
  ASSERT_TRUE(file.has_value());
  auto bytes = file->to_tdo().serialize();
  ASSERT_TRUE(bytes.has_value());
  const ByteView wire = bytes->view();
  // type 00 01 | interpreter 00 09 | version 00 | flags 82 (zstd, level code 2)
  ASSERT_GT(wire.size(), 6u);
  EXPECT_EQ(to_hex(wire.first(6)), "000100090082");
  std::string out(text.size() + 1, '\0');
  // The zstd frame starts right after the six header bytes and must decode back to the original
  // text.
  const std::size_t n = ZSTD_decompress(out.data(), out.size(), wire.data() + 6, wire.size() - 6);
  ASSERT_FALSE(ZSTD_isError(n));
  out.resize(n);
  EXPECT_EQ(out, text);
}

TEST(FileObject, ToTdoOfACustomKindAndNoName) {
  // A hand-built object whose custom kind text looks like a MIME type; it is still handled as a
  // custom name.
  RsFileObject file{.data = SharedBytes::copy_of(std::string_view("abc")), .name = std::nullopt,
                    .intype = InType::custom("image/png")};
  // After the interpreter and name come version 00, flags 00 and the body 61 62 63, so this custom
  // kind is serialized uncompressed.
  auto bytes = file.to_tdo().serialize();
  ASSERT_TRUE(bytes.has_value());
  // interpreter 00 01 announces the custom name: 09 "image/png"
  EXPECT_EQ(to_hex(bytes->view()), "0001000109696d6167652f706e670000616263");
}

}  // namespace
}  // namespace qx
