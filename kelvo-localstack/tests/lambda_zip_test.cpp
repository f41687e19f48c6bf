// The Lambda code archive: its layout read back by independent readers (Python's zipfile and the LocalStack
// stand-in's own archive check; unzip's zipinfo listing and its CRC test), the walk of the source tree, and
// the failure texts.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kelvo/localstack/lambda_zip.hpp"

namespace {

namespace fs = std::filesystem;
using kelvo::localstack::FileIdentity;
using kelvo::localstack::SourceFileSystem;
using kelvo::localstack::zip_lambda_source;
using kelvo::localstack::ZipWriter;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "kelvo-zip-XXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    if (!made) throw std::runtime_error("mkdtemp failed");
    path_ = made;
  }
  ~TempDir() {
    std::error_code ec;
    // Directories made unreadable by a test are opened up again so that they can be removed.
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, ec);
    }
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  fs::path path_;
};

void write_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << content;
}

std::string hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

struct Command {
  int status;
  std::string output;
};

Command run(const std::string& command) {
  Command r{-1, {}};
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  r.status = ::pclose(p);
  return r;
}

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

std::string zip_ok(const std::string& dir, const SourceFileSystem& fsys = SourceFileSystem::host()) {
  auto r = zip_lambda_source(dir, fsys);
  if (!r) ADD_FAILURE() << "packing failed: " << r.error();
  return r ? r.value() : std::string();
}

std::string zip_error(const std::string& dir, const SourceFileSystem& fsys = SourceFileSystem::host()) {
  auto r = zip_lambda_source(dir, fsys);
  return r ? std::string("<no error>") : r.error();
}

std::vector<std::string> entry_names(const std::string& dir) {
  auto r = kelvo::localstack::lambda_source_entries(dir);
  if (!r) {
    ADD_FAILURE() << r.error();
    return {};
  }
  std::vector<std::string> names;
  for (const auto& e : *r) names.push_back(e.name);
  return names;
}

// The archive read back by Python's zipfile (read_zip.py), also run through the stand-in's archive check.
boost::json::object read_back(const TempDir& scratch, const std::string& archive) {
  fs::path file = scratch.path() / "archive.zip";
  write_file(file, archive);
  auto r = run(fmt::format("/usr/bin/python3 {} {} {}", quoted(KELVO_ZIP_READER), quoted(file.string()),
                           quoted(KELVO_STANDIN_ZIP_CHECK_DIR)));
  EXPECT_EQ(r.status, 0) << r.output;
  boost::system::error_code ec;
  auto doc = boost::json::parse(r.output, ec);
  if (ec || !doc.is_object()) {
    ADD_FAILURE() << "read_zip.py printed: " << r.output;
    return {};
  }
  return doc.as_object();
}

// A source tree with what a function's code directory holds, and what the walk must skip.
struct SampleTree {
  TempDir dir;
  std::map<std::string, std::string> files;  // entry name -> content

  SampleTree() {
    std::mt19937 rng(7);
    std::string binary(200 * 1024, '\0');
    for (auto& c : binary) c = static_cast<char>(rng());
    add("main.py", "import lib.util\n\ndef handler(event, context):\n    return lib.util.answer()\n");
    add("lib/util.py", "def answer():\n    return 42\n");
    add("a.py", "A = 1\n");
    add("a/b.py", "B = 2\n");
    add("data/blob.bin", binary);
    add("empty.txt", "");
    add("caf\xc3\xa9.txt", "accent\n");
    fs::create_directories(dir.path() / "empty-dir/nested");
    fs::permissions(dir.path() / "main.py", fs::perms::owner_read | fs::perms::owner_write);  // mode 0600
    // A link to a file is packed under the link's own name, a link to a directory is walked into.
    fs::create_symlink("a.py", dir.path() / "link-to-a.py");
    files["link-to-a.py"] = files["a.py"];
    fs::create_directory_symlink("lib", dir.path() / "linked-lib");
    files["linked-lib/util.py"] = files["lib/util.py"];
    // Skipped: a pipe, a dangling link.
    ::mkfifo((dir.path() / "pipe").c_str(), 0644);
    fs::create_symlink("nowhere", dir.path() / "dangling");
  }
  void add(const std::string& name, const std::string& content) {
    write_file(dir.path() / name, content);
    files[name] = content;
  }
};

TEST(LambdaZip, ReadBackByZipfileWithTheFixedLayout) {
  SampleTree tree;
  TempDir scratch;
  auto doc = read_back(scratch, zip_ok(tree.dir.str()));
  ASSERT_TRUE(doc.contains("entries"));
  EXPECT_TRUE(doc.at("testzip").is_null()) << "zipfile's CRC test failed for " << doc.at("testzip");
  EXPECT_EQ(doc.at("standin"), "ok");
  EXPECT_EQ(doc.at("comment"), "");

  std::vector<std::string> names;
  for (const auto& v : doc.at("entries").as_array()) {
    const auto& e = v.as_object();
    const std::string name(e.at("name").as_string());
    names.push_back(name);
    SCOPED_TRACE(name);
    EXPECT_EQ(e.at("compress_type").to_number<int>(), 8);
    EXPECT_EQ(e.at("create_system").to_number<int>(), 3);  // Unix, so the mode below is honoured
    EXPECT_EQ(e.at("extract_version").to_number<int>(), 20);
    EXPECT_EQ(e.at("external_attr").to_number<std::uint64_t>(), 0100755ull << 16);
    EXPECT_EQ(e.at("internal_attr").to_number<int>(), 0);
    EXPECT_EQ(e.at("date_time"), (boost::json::array{1980, 1, 1, 0, 0, 0}));
    EXPECT_EQ(e.at("extra").to_number<int>(), 0);
    EXPECT_EQ(e.at("crc"), e.at("crc_of_content"));
    const bool non_ascii = std::any_of(name.begin(), name.end(), [](char c) { return (c & 0x80) != 0; });
    EXPECT_EQ(e.at("flag_bits").to_number<int>(), non_ascii ? 0x0800 : 0);
    ASSERT_TRUE(tree.files.count(name));
    EXPECT_EQ(e.at("content_hex").as_string(), hex(tree.files.at(name)));
    EXPECT_EQ(e.at("file_size").to_number<std::size_t>(), tree.files.at(name).size());
  }
  // Byte order of the names: "a.py" before "a/b.py" ("." < "/"), "caf\xc3\xa9" after every ASCII "c...".
  EXPECT_THAT(names, ElementsAre("a.py", "a/b.py", "caf\xc3\xa9.txt", "data/blob.bin", "empty.txt",
                                 "lib/util.py", "link-to-a.py", "linked-lib/util.py", "main.py"));
}

TEST(LambdaZip, ListedByZipinfoAndTestedByUnzip) {
  SampleTree tree;
  TempDir scratch;
  fs::path file = scratch.path() / "code.zip";
  write_file(file, zip_ok(tree.dir.str()));

  auto test = run("unzip -tq " + quoted(file.string()));
  EXPECT_EQ(test.status, 0) << test.output;
  EXPECT_THAT(test.output, ::testing::HasSubstr("No errors detected"));

  // zipinfo's default line: mode, version made by, system, size, text/binary and extra flags, method, date,
  // time, name.
  auto info = run("unzip -Z " + quoted(file.string()));
  ASSERT_EQ(info.status, 0) << info.output;
  std::istringstream lines(info.output);
  std::string line;
  std::vector<std::string> names;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] != '-') continue;  // the header and trailer lines
    std::istringstream fields(line);
    std::string mode, version, system, size, flags, method, date, time, name;
    fields >> mode >> version >> system >> size >> flags >> method >> date >> time;
    std::getline(fields >> std::ws, name);
    SCOPED_TRACE(line);
    EXPECT_EQ(mode, "-rwxr-xr-x");
    EXPECT_EQ(version, "2.0");
    EXPECT_EQ(system, "unx");
    EXPECT_EQ(flags, "b-") << "binary, no extra field, no data descriptor";
    EXPECT_EQ(method, "defN");  // Deflate, normal option (level 6)
    EXPECT_EQ(date, "80-Jan-01");
    EXPECT_EQ(time, "00:00");
    names.push_back(name);
  }
  EXPECT_EQ(names.size(), tree.files.size());
  EXPECT_THAT(info.output, ::testing::HasSubstr(fmt::format("{} files", tree.files.size())));
}

TEST(LambdaZip, SameTreeSameBytesWhateverTimesAndModes) {
  SampleTree tree;
  const std::string first = zip_ok(tree.dir.str());
  fs::last_write_time(tree.dir.path() / "a.py",
                      fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
  fs::permissions(tree.dir.path() / "lib/util.py", fs::perms::owner_read);
  EXPECT_EQ(zip_ok(tree.dir.str()), first);
  // A trailing "/" on the directory changes nothing inside the archive.
  EXPECT_EQ(zip_ok(tree.dir.str() + "/"), first);
}

TEST(LambdaZip, EntryNamesAreRelativeSortedAndWithoutDirectories) {
  TempDir dir;
  write_file(dir.path() / "main.py", "x");
  write_file(dir.path() / "lib/util.py", "x");
  write_file(dir.path() / "lib/deep/er/mod.py", "x");
  write_file(dir.path() / "Z.py", "x");  // upper case sorts before lower case
  write_file(dir.path() / "a-b", "x");
  write_file(dir.path() / "a/b", "x");
  write_file(dir.path() / "a0", "x");
  EXPECT_THAT(entry_names(dir.str()),
              ElementsAre("Z.py", "a-b", "a/b", "a0", "lib/deep/er/mod.py", "lib/util.py", "main.py"));
}

TEST(LambdaZip, NamesThatAreNotUtf8GetReplacementCharacters) {
  TempDir dir;
  write_file(dir.path() / "ok.py", "x");
  write_file(dir.path() / "bad\xff" / "in\xc3(.py", "x");
  EXPECT_THAT(entry_names(dir.str()), ElementsAre("bad\xef\xbf\xbd/in\xef\xbf\xbd(.py", "ok.py"));
}

TEST(LambdaZip, LinksToOtherDirectoriesAreFollowedEvenTwice) {
  TempDir dir;
  write_file(dir.path() / "shared/mod.py", "x");
  fs::create_directory_symlink("shared", dir.path() / "one");
  fs::create_directories(dir.path() / "nested");
  fs::create_directory_symlink("../shared", dir.path() / "nested/two");
  EXPECT_THAT(entry_names(dir.str()), ElementsAre("nested/two/mod.py", "one/mod.py", "shared/mod.py"));
}

// The failures, each with its exact text.
TEST(LambdaZip, FailureTexts) {
  TempDir dir;
  const std::string root = dir.str();
  write_file(dir.path() / "file.txt", "x");
  fs::create_directories(dir.path() / "only-empty/a/b");
  fs::create_directories(dir.path() / "cycle/sub");
  write_file(dir.path() / "cycle/sub/mod.py", "x");
  fs::create_directory_symlink("..", dir.path() / "cycle/sub/up");
  fs::create_directories(dir.path() / "self");
  write_file(dir.path() / "self/mod.py", "x");
  fs::create_directory_symlink(".", dir.path() / "self/again");
  fs::create_directories(dir.path() / "outside/src");
  write_file(dir.path() / "outside/src/mod.py", "x");
  fs::create_directory_symlink("..", dir.path() / "outside/src/parent");
  write_file(dir.path() / "dupes/\xff.txt", "1");
  write_file(dir.path() / "dupes/\xfe.txt", "2");

  struct Case {
    std::string dir;
    std::string text;
  };
  const std::vector<Case> cases = {
      {root + "/file.txt", fmt::format("lambda source path {}/file.txt is not a directory", root)},
      {root + "/missing", fmt::format("lambda source path {}/missing is not a directory", root)},
      {root + "/only-empty", fmt::format("lambda source directory {}/only-empty is empty", root)},
      {root + "/cycle",
       fmt::format("lambda source directory {0}/cycle contains a symbolic-link cycle at {0}/cycle/sub/up",
                   root)},
      {root + "/self",
       fmt::format("lambda source directory {0}/self contains a symbolic-link cycle at {0}/self/again",
                   root)},
      // The link leads out of the tree to its parent, whose walk comes back to the tree itself.
      {root + "/outside/src",
       fmt::format("lambda source directory {0}/outside/src contains a symbolic-link cycle at "
                   "{0}/outside/src/parent/src",
                   root)},
      {root + "/dupes", "zip start_file \xef\xbf\xbd.txt: duplicate entry name"},
  };
  for (const auto& c : cases) EXPECT_EQ(zip_error(c.dir), c.text) << c.dir;
}

TEST(LambdaZip, UnreadableDirectoryAndFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not hold for root";
  TempDir dir;
  write_file(dir.path() / "locked/mod.py", "x");
  write_file(dir.path() / "ok.py", "x");
  fs::permissions(dir.path() / "locked", fs::perms::none);
  EXPECT_EQ(zip_error(dir.str()), fmt::format("read_dir {}/locked: Permission denied", dir.str()));
  fs::permissions(dir.path() / "locked", fs::perms::owner_all);
  fs::permissions(dir.path() / "locked/mod.py", fs::perms::none);
  EXPECT_EQ(zip_error(dir.str()), fmt::format("open {}/locked/mod.py: Permission denied", dir.str()));
}

// A file of 4 GiB or more is refused from its metadata before it is read; here the metadata says so while
// the file itself is small, so an archive could only come out if the size were taken from the content.
TEST(LambdaZip, FourGibibytesAreRefusedFromTheMetadata) {
  TempDir dir;
  write_file(dir.path() / "a.py", "x");
  write_file(dir.path() / "big.bin", "small in fact");
  auto faked = [&](std::uint64_t size) {
    SourceFileSystem fsys = SourceFileSystem::host();
    auto real = fsys.file_size;
    fsys.file_size = [real, size](const fs::path& p) -> std::optional<std::uint64_t> {
      if (p.filename() == "big.bin") return size;
      return real(p);
    };
    return fsys;
  };
  EXPECT_EQ(zip_error(dir.str(), faked(4ull << 30)), "zip write big.bin: Large file option has not been set");
  EXPECT_EQ(zip_error(dir.str(), faked((4ull << 30) + 12345)),
            "zip write big.bin: Large file option has not been set");
  // One byte less is allowed (and the real content is packed).
  auto archive = zip_lambda_source(dir.str(), faked((4ull << 30) - 1));
  EXPECT_TRUE(archive) << archive.error();
}

// A walk that meets a directory it is already inside of, told so by the identity of the directories (as a
// bind mount would do without any link): a cycle, whatever the names.
TEST(LambdaZip, CycleIsJudgedByDeviceAndInode) {
  TempDir dir;
  write_file(dir.path() / "x/y/mod.py", "x");
  SourceFileSystem fsys = SourceFileSystem::host();
  auto real = fsys.identity;
  fsys.identity = [&, real](const fs::path& p) -> std::optional<FileIdentity> {
    if (p.filename() == "y") return real(dir.path());  // y "is" the root
    return real(p);
  };
  EXPECT_EQ(zip_error(dir.str(), fsys),
            fmt::format("lambda source directory {0} contains a symbolic-link cycle at {0}/x/y", dir.str()));
  // A directory whose identity cannot be read is skipped like any entry without metadata.
  fsys.identity = [&, real](const fs::path& p) -> std::optional<FileIdentity> {
    if (p.filename() == "y") return std::nullopt;
    return real(p);
  };
  EXPECT_EQ(zip_error(dir.str(), fsys), fmt::format("lambda source directory {} is empty", dir.str()));
}

TEST(ZipWriter, DuplicateNamesAndEmptyEntries) {
  ZipWriter zip;
  ASSERT_TRUE(zip.start_file("a"));
  ASSERT_TRUE(zip.write(""));
  auto again = zip.start_file("a");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "duplicate entry name");
  ASSERT_TRUE(zip.start_file("b"));
  auto done = zip.finish();  // "b" was started and never written: an empty entry
  ASSERT_TRUE(done);
  TempDir scratch;
  auto doc = read_back(scratch, done.value());
  ASSERT_TRUE(doc.contains("entries"));
  const auto& entries = doc.at("entries").as_array();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].at("name"), "b");
  EXPECT_EQ(entries[1].at("file_size").to_number<int>(), 0);
}

}  // namespace
