// The code archive of a Lambda function: every regular file below a source directory, packed in memory into
// a zip archive whose bytes depend only on the files' names and contents.
//
// Layout: one entry per regular file (directories get none), named by its path relative to the source
// directory with "/" between components (a component that is not UTF-8 gets replacement characters), sorted
// by the bytes of the names; each entry Deflate (method 8, level 6), made on Unix with mode 0o100755, dated
// 1980-01-01 00:00:00, version 2.0 to extract, no extra fields, comments, encryption or ZIP64. Names that are
// not ASCII carry the UTF-8 flag.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/platform/result.hpp"

namespace kelvo::localstack {

// Which file a path leads to (following symbolic links): device and inode.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The metadata the packing asks of the file system; tests replace parts of it.
struct SourceFileSystem {
  // The identity of a directory, following links; none when it cannot be read.
  std::function<std::optional<FileIdentity>(const std::filesystem::path&)> identity;
  // A file's size from its metadata, following links; none when it cannot be read.
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> file_size;

  // The host's file system.
  static SourceFileSystem host();
};

// One file to pack: its entry name and the path it is read from (source_dir joined with the components).
struct ZipEntry {
  std::string name;
  std::filesystem::path path;
};

// The files below source_dir in entry-name order. The walk takes the most recently found directory first,
// follows symbolic links to directories and files, and skips everything else (and entries whose metadata
// cannot be read). Errors: "lambda source path <source_dir> is not a directory", "read_dir <directory>: <e>",
// "dir entry: <e>", "lambda source directory <source_dir> contains a symbolic-link cycle at <path>" (a
// directory that is one of the directories the walk is inside of; other links to directories are followed).
Result<std::vector<ZipEntry>> lambda_source_entries(const std::string& source_dir,
                                                    const SourceFileSystem& fs = SourceFileSystem::host());

// The archive of source_dir. Errors, besides those of lambda_source_entries: "lambda source directory
// <source_dir> is empty", "zip start_file <name>: <e>" (e.g. "duplicate entry name" when two names are equal
// after the replacement), "open <path>: <e>", "read <path>: <e>", "zip write <name>: <e>" (a file of 4 GiB or
// more fails from its metadata, before it is read: "Large file option has not been set"), "zip finish: <e>".
Result<std::string> zip_lambda_source(const std::string& source_dir,
                                      const SourceFileSystem& fs = SourceFileSystem::host());

// The in-memory archive writer, one entry at a time. Its errors are the bare causes (<e> above).
class ZipWriter {
 public:
  // The largest size (and offset) an entry may have without ZIP64.
  static constexpr std::uint64_t max_size = 0xFFFFFFFFu;
  static constexpr std::string_view too_large = "Large file option has not been set";

  Result<void> start_file(const std::string& name);
  // The whole content of the entry started last.
  Result<void> write(std::string_view data);
  Result<std::string> finish();

 private:
  struct Central {
    std::string name;
    std::uint32_t crc = 0;
    std::uint32_t compressed = 0;
    std::uint32_t size = 0;
    std::uint32_t offset = 0;
    std::uint16_t flags = 0;
  };
  std::string out_;
  std::vector<Central> central_;
  std::set<std::string> names_;
  std::optional<std::string> current_;
};

}  // namespace kelvo::localstack
