/*
 * Packs a Lambda source directory into a ZIP archive held in memory. The directory walk yields
 * sorted entry names with their paths, each file is read whole and given to ZipWriter, and finish
 * appends the central directory. For each entry start_file comes before write, which compresses
 * the data, appends header and bytes to the buffer and remembers what the directory needs later.
 * Sizes and counts are checked against the limits of the format without ZIP64.
 */
#include "kelvo/localstack/lambda_zip.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>

#include "kelvo/platform/utf8.hpp"

namespace kelvo::localstack {
namespace {

namespace fs = std::filesystem;

// Written low byte first, this becomes 50 4b 03 04, the "PK" mark that opens each entry.
constexpr std::uint32_t local_signature = 0x04034b50;
constexpr std::uint32_t central_signature = 0x02014b50;
constexpr std::uint32_t end_signature = 0x06054b50;
constexpr std::uint16_t version_needed = 20;               // 2.0: Deflate, no ZIP64
constexpr std::uint16_t version_made_by = (3u << 8) | 20;  // made on Unix (3), so the mode is honoured
constexpr std::uint16_t method_deflate = 8;
constexpr std::uint16_t flag_utf8 = 0x0800;
// Time and date are constants rather than the files' own, so touching a source file without
// changing it does not change the archive.
constexpr std::uint16_t dos_time = 0x0000;                     // 00:00:00
// The date packs years since 1980 above bit 9, the month above bit 5 and the day below: 0 << 9 | 1
// << 5 | 1 = 0x21.
constexpr std::uint16_t dos_date = 0x0021;                     // 1980-01-01
// The Unix mode sits in the upper 16 bits. Every entry gets this one, whatever mode the source
// file has, so scripts and binaries stay executable once unpacked.
constexpr std::uint32_t external_attributes = 0100755u << 16;  // regular file, rwxr-xr-x
// The end record counts entries in 16-bit fields.
constexpr std::size_t max_entries = 0xFFFF;

// ZIP fields are little-endian; shifting gives that order on any host: 0x0021 is written as 21 00.
void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}
void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

bool ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string error_text(const std::error_code& ec) {
  return ec.message();
}

// Raw Deflate (no zlib header) at level 6.
Result<std::string> deflate_raw(std::string_view data) {
  z_stream zs{};
  // The negative window size asks zlib for a bare Deflate stream with a 32 KB window; ZIP stores
  // the CRC itself and allows no zlib wrapper around the data.
  if (deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return make_error(fmt::format("deflate init: {}", zs.msg ? zs.msg : "failed"));
  }
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&zs, deflateEnd);
  std::string out;
  // deflateBound is an upper limit for the output, so one call with Z_FINISH can complete the
  // stream and anything but Z_STREAM_END is an error. Empty input also yields a short, valid
  // stream.
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  if (rc != Z_STREAM_END) return make_error(fmt::format("deflate: {}", zs.msg ? zs.msg : "did not finish"));
  out.resize(zs.total_out);
  return out;
}

// Compares unsigned bytes, so non-ASCII names sort after ASCII ones even where char is signed.
bool name_less(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}

Result<std::string> read_whole(const fs::path& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!file)
    return make_error(fmt::format("open {}: {}", path.string(), std::generic_category().message(errno)));
  std::string data;
  char buf[64 * 1024];
  while (true) {
    std::size_t n = std::fread(buf, 1, sizeof buf, file.get());
    data.append(buf, n);
    // A short read means end of file or an error, and only ferror tells them apart. A file of
    // exactly 64 KB takes a second read that returns 0.
    if (n < sizeof buf) {
      if (std::ferror(file.get())) {
        return make_error(fmt::format("read {}: {}", path.string(), std::generic_category().message(errno)));
      }
      break;
    }
  }
  return data;
}

}  // namespace

// Only checks and remembers the name; nothing reaches the archive until write. The name length
// must fit a 16-bit field, and a name can be used once per archive.
Result<void> ZipWriter::start_file(const std::string& name) {
  if (names_.count(name)) return make_error("duplicate entry name");
  if (central_.size() >= max_entries) return make_error("too many entries for an archive without ZIP64");
  if (name.size() > 0xFFFF) return make_error("entry name too long");
  if (out_.size() > max_size) return make_error(std::string(too_large));
  names_.insert(name);
  current_ = name;
  return {};
}

// Takes the whole content of the entry in one call, since the sizes and the CRC stand in the
// header ahead of the data. All checks come before the first byte is appended, so a refused entry
// leaves the archive as it was.
Result<void> ZipWriter::write(std::string_view data) {
  if (!current_) return make_error("no entry started");
  if (data.size() > max_size) return make_error(std::string(too_large));
  auto compressed = deflate_raw(data);
  if (!compressed) return make_error(compressed.error());
  const std::string& name = *current_;
  // The fixed part of a local header is 30 bytes; "index.py" with its 8 characters makes it 38.
  const std::size_t header = 30 + name.size();
  if (compressed->size() > max_size || out_.size() + header + compressed->size() > max_size) {
    return make_error(std::string(too_large));
  }
  Central c;
  c.name = name;
  // The CRC covers the uncompressed data, as the format demands.
  c.crc = static_cast<std::uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
  c.compressed = static_cast<std::uint32_t>(compressed->size());
  c.size = static_cast<std::uint32_t>(data.size());
  // Must be taken before the header is appended: the directory points to the start of the local
  // header.
  c.offset = static_cast<std::uint32_t>(out_.size());
  c.flags = ascii(name) ? 0 : flag_utf8;

  put32(out_, local_signature);
  put16(out_, version_needed);
  put16(out_, c.flags);
  put16(out_, method_deflate);
  put16(out_, dos_time);
  put16(out_, dos_date);
  put32(out_, c.crc);
  put32(out_, c.compressed);
  put32(out_, c.size);
  put16(out_, static_cast<std::uint16_t>(name.size()));
  put16(out_, 0);  // no extra field
  out_ += name;
  out_ += *compressed;
  central_.push_back(std::move(c));
  // The entry is closed, so a second write without start_file fails with "no entry started".
  current_.reset();
  return {};
}

Result<std::string> ZipWriter::finish() {
  if (current_) {  // an entry started and never written: an empty file
    if (auto r = write({}); !r) return make_error(r.error());
  }
  // The directory starts where the last entry ends. It is built in a buffer of its own because its
  // size is checked below and then written to the end record.
  const std::size_t directory_offset = out_.size();
  std::string directory;
  for (const auto& c : central_) {
    put32(directory, central_signature);
    put16(directory, version_made_by);
    put16(directory, version_needed);
    put16(directory, c.flags);
    put16(directory, method_deflate);
    put16(directory, dos_time);
    put16(directory, dos_date);
    put32(directory, c.crc);
    put32(directory, c.compressed);
    put32(directory, c.size);
    put16(directory, static_cast<std::uint16_t>(c.name.size()));
    put16(directory, 0);  // extra field
    put16(directory, 0);  // comment
    put16(directory, 0);  // disk number
    put16(directory, 0);  // internal attributes
    put32(directory, external_attributes);
    put32(directory, c.offset);
    directory += c.name;
  }
  // Each part is compared alone first, then the sum, since both offset and size go into 32-bit
  // fields.
  if (directory_offset > max_size || directory.size() > max_size ||
      directory_offset + directory.size() > max_size) {
    return make_error(std::string(too_large));
  }
  out_ += directory;
  put32(out_, end_signature);
  put16(out_, 0);  // this disk
  put16(out_, 0);  // disk of the central directory
  put16(out_, static_cast<std::uint16_t>(central_.size()));
  put16(out_, static_cast<std::uint16_t>(central_.size()));
  put32(out_, static_cast<std::uint32_t>(directory.size()));
  put32(out_, static_cast<std::uint32_t>(directory_offset));
  put16(out_, 0);  // no archive comment
  central_.clear();
  names_.clear();
  return std::move(out_);
}

// Walks the tree with an explicit stack instead of recursion. Symbolic links are followed, so a
// linked directory is packed under the link's name; files that are neither regular nor directories
// are left out without an error.
Result<std::vector<ZipEntry>> lambda_source_entries(const std::string& source_dir,
                                                    const SourceFileSystem& fsys) {
  std::error_code ec;
  const fs::path root(source_dir);
  if (!fs::is_directory(root, ec)) {
    return make_error(fmt::format("lambda source path {} is not a directory", source_dir));
  }
  struct Pending {
    fs::path dir;
    std::string prefix;                   // entry-name prefix: the components so far, each followed by "/"
    std::vector<FileIdentity> ancestors;  // the directories this one is inside of, itself included
  };
  std::vector<Pending> stack;
  {
    Pending first{root, {}, {}};
    if (auto id = fsys.identity(root)) first.ancestors.push_back(*id);
    stack.push_back(std::move(first));
  }
  std::vector<ZipEntry> entries;
  while (!stack.empty()) {
    Pending current = std::move(stack.back());
    stack.pop_back();
    fs::directory_iterator it(current.dir, ec);
    if (ec) return make_error(fmt::format("read_dir {}: {}", current.dir.string(), error_text(ec)));
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      const fs::path path = it->path();
      const std::string component = utf8::to_valid(path.filename().string());
      std::error_code entry_ec;
      if (fs::is_directory(path, entry_ec)) {
        auto id = fsys.identity(path);
        if (!id) continue;  // metadata unreadable: skipped
        // Only the directories above this one count. A link "a/loop" to the root matches and is an
        // error, while two links to the same sibling directory are packed twice under different
        // names.
        if (std::find(current.ancestors.begin(), current.ancestors.end(), *id) != current.ancestors.end()) {
          return make_error(fmt::format("lambda source directory {} contains a symbolic-link cycle at {}",
                                        source_dir, path.string()));
        }
        Pending next{path, current.prefix + component + "/", current.ancestors};
        next.ancestors.push_back(*id);
        stack.push_back(std::move(next));
      } else if (fs::is_regular_file(path, entry_ec)) {
        entries.push_back(ZipEntry{current.prefix + component, path});
      }
    }
    // A failed increment turns the iterator into the end iterator, which ends the loop like a
    // normal finish; without this check a partial listing would pass for the whole directory.
    if (ec) return make_error(fmt::format("dir entry: {}", error_text(ec)));
  }
  // Directory iteration has no fixed order, so sorting makes the archive repeatable. Full entry
  // names are compared: "a.py" comes before "a/b.py" because '.' is 0x2E and '/' is 0x2F.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const ZipEntry& a, const ZipEntry& b) { return name_less(a.name, b.name); });
  return entries;
}

Result<std::string> zip_lambda_source(const std::string& source_dir, const SourceFileSystem& fsys) {
  auto entries = lambda_source_entries(source_dir, fsys);
  if (!entries) return make_error(entries.error());
  // Directories themselves are not entries, so a tree of empty directories is also reported as
  // empty.
  if (entries->empty()) return make_error(fmt::format("lambda source directory {} is empty", source_dir));
  ZipWriter zip;
  for (const auto& entry : *entries) {
    if (auto r = zip.start_file(entry.name); !r) {
      return make_error(fmt::format("zip start_file {}: {}", entry.name, r.error()));
    }
    // The size is known before anything is read: a file too large for an archive without ZIP64 is refused
    // without reading gigabytes into memory first.
    if (auto size = fsys.file_size(entry.path); size && *size > ZipWriter::max_size) {
      return make_error(fmt::format("zip write {}: {}", entry.name, ZipWriter::too_large));
    }
    // When the size could not be found out above, the file is read all the same and write applies
    // the limit.
    auto data = read_whole(entry.path);
    if (!data) return make_error(data.error());
    if (auto r = zip.write(*data); !r)
      return make_error(fmt::format("zip write {}: {}", entry.name, r.error()));
  }
  auto archive = zip.finish();
  if (!archive) return make_error(fmt::format("zip finish: {}", archive.error()));
  return std::move(archive.value());
}

}  // namespace kelvo::localstack
