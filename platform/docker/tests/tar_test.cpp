/*
 * Checks the archives the tar writer builds, first byte by byte against the ustar layout and then
 * by unpacking one with the system's tar. Entries are added in order, and finish returns the whole
 * archive as a string. The fixed offsets rely on every header and data block being 512 bytes.
 */
#include "kelvo/platform/docker/tar.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kd = kelvo::docker;

namespace {

std::string field(const std::string& archive, std::size_t offset, std::size_t len) {
  return archive.substr(offset, len);
}

// The header checksum as the readers compute it.
unsigned checksum(const std::string& archive, std::size_t h) {
  unsigned sum = 0;
  for (std::size_t i = 0; i < 512; ++i) {
    // The checksum field, bytes 148 to 155, counts as spaces because it cannot include itself. The
    // cast keeps bytes above 127 from being added as negative numbers.
    sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(archive[h + i]);
  }
  return sum;
}

}  // namespace

TEST(TarWriter, WritesUstarHeadersWithTheGivenFieldsOnly) {
  kd::TarWriter w;
  ASSERT_TRUE(w.add_directory("src").ok());
  ASSERT_TRUE(w.add_file("src/main.c", "int main(){}\n").ok());
  std::string a = w.finish();
  // dir header, file header, one data block, two zero blocks
  ASSERT_EQ(a.size(), 512u * 5);
  // The explicit length keeps the zero byte in the expected string, which would otherwise end at
  // it.
  EXPECT_EQ(field(a, 0, 4), std::string("src\0", 4));
  EXPECT_EQ(field(a, 100, 8), std::string("0000755\0", 8));
  EXPECT_EQ(field(a, 108, 16), std::string(16, '\0'));  // owner ids stay zero bytes
  EXPECT_EQ(field(a, 124, 12), std::string("00000000000\0", 12));
  EXPECT_EQ(a[156], '5');
  EXPECT_EQ(field(a, 257, 8), std::string("ustar\0"
                                          "00",
                                          8));
  EXPECT_EQ(std::strtoul(field(a, 148, 7).c_str(), nullptr, 8), checksum(a, 0));
  EXPECT_EQ(a[155], '\0');

  EXPECT_EQ(field(a, 512 + 100, 8), std::string("0000644\0", 8));
  // Sizes are octal: the 13 bytes of content appear as 15.
  EXPECT_EQ(field(a, 512 + 124, 12), std::string("00000000015\0", 12));
  EXPECT_EQ(field(a, 512 + 136, 12), std::string("00000000000\0", 12));
  EXPECT_EQ(a[512 + 156], '\0');
  EXPECT_EQ(std::strtoul(field(a, 512 + 148, 7).c_str(), nullptr, 8), checksum(a, 512));
  EXPECT_EQ(field(a, 1024, 13), "int main(){}\n");
  // After the content come 499 bytes of padding and two zero blocks, 1523 zero bytes in all.
  EXPECT_EQ(a.substr(1024 + 13), std::string(a.size() - 1024 - 13, '\0'));
}

TEST(TarWriter, RejectsBadNames) {
  kd::TarWriter w;
  EXPECT_FALSE(w.add_file("", "x").ok());
  // The length of 3 is needed to get the zero byte into the name.
  EXPECT_FALSE(w.add_file(std::string("a\0b", 3), "x").ok());
}

// The system's tar reads what we write, long names included.
TEST(TarWriter, ArchiveReadsBackWithTar) {
  if (std::system("tar --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no tar program";
  // These 129 characters do not fit the 100-byte name field of the header.
  std::string long_name = "deep/" + std::string(120, 'n') + ".txt";
  kd::TarWriter w;
  ASSERT_TRUE(w.add_directory("deep").ok());
  ASSERT_TRUE(w.add_file(long_name, "long\n").ok());
  ASSERT_TRUE(w.add_file("exec.sh", "#!/bin/sh\n", 0755).ok());
  ASSERT_TRUE(w.add_file("empty", "").ok());
  auto dir = std::filesystem::temp_directory_path() / ("kelvo-tar-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "out");
  {
    // The inner scope closes the file, so its data is flushed before tar reads it.
    std::ofstream f(dir / "a.tar", std::ios::binary);
    auto bytes = w.finish();
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  std::string cmd = "tar -xf " + (dir / "a.tar").string() + " -C " + (dir / "out").string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(dir / "out" / long_name);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "long\n");
  auto perms = std::filesystem::status(dir / "out" / "exec.sh").permissions();
  EXPECT_NE(perms & std::filesystem::perms::owner_exec, std::filesystem::perms::none);
  EXPECT_TRUE(std::filesystem::exists(dir / "out" / "empty"));
  std::filesystem::remove_all(dir);
}
