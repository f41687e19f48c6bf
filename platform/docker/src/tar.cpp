#include "kelvo/platform/docker/tar.hpp"

#include <fmt/format.h>

#include <array>
#include <cstring>

namespace kelvo::docker {

namespace {

constexpr std::size_t block = 512;

void put_octal(char* field, std::size_t digits, std::uint64_t value) {
  // `digits` octal digits, zero-padded, then a NUL.
  for (std::size_t i = digits; i-- > 0;) {
    field[i] = static_cast<char>('0' + (value & 7));
    value >>= 3;
  }
  field[digits] = '\0';
}

std::array<char, block> header(std::string_view name, char type, std::uint64_t size, std::uint32_t mode,
                               std::uint64_t mtime) {
  std::array<char, block> h{};
  std::memcpy(h.data(), name.data(), std::min<std::size_t>(name.size(), 100));
  put_octal(h.data() + 100, 7, mode & 07777);
  put_octal(h.data() + 124, 11, size);
  put_octal(h.data() + 136, 11, mtime);
  h[156] = type;
  std::memcpy(h.data() + 257, "ustar", 6);  // magic with its NUL
  std::memcpy(h.data() + 263, "00", 2);
  // Checksum: the sum of all bytes with the checksum field counted as blanks.
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;  // owner ids and names, link name and device numbers stay zero bytes
  for (char c : h) sum += static_cast<unsigned char>(c);
  put_octal(h.data() + 148, 7, sum);
  return h;
}

void pad(std::string& out) {
  if (auto r = out.size() % block; r != 0) out.append(block - r, '\0');
}

}  // namespace

Result<void> TarWriter::add_entry(std::string_view name, char type, std::string_view data, std::uint32_t mode,
                                  std::uint64_t mtime) {
  if (name.empty()) return make_error("tar entry name is empty");
  if (name.find('\0') != std::string_view::npos) return make_error("tar entry name contains a NUL byte");
  if (data.size() > 077777777777ull) return make_error(fmt::format("tar entry {} is too large", name));
  if (name.size() > 100) {
    // GNU long-name entry: its data is the name with a terminating NUL.
    std::string long_name(name);
    long_name.push_back('\0');
    auto h = header("././@LongLink", 'L', long_name.size(), 0644, 0);
    out_.append(h.data(), h.size());
    out_.append(long_name);
    pad(out_);
  }
  auto h = header(name, type, data.size(), mode, mtime);
  out_.append(h.data(), h.size());
  out_.append(data);
  pad(out_);
  return {};
}

Result<void> TarWriter::add_file(std::string_view name, std::string_view data, std::uint32_t mode,
                                 std::uint64_t mtime) {
  return add_entry(name, '\0', data, mode, mtime);
}

Result<void> TarWriter::add_directory(std::string_view name, std::uint32_t mode, std::uint64_t mtime) {
  return add_entry(name, '5', {}, mode, mtime);
}

std::string TarWriter::finish() {
  out_.append(2 * block, '\0');
  return std::exchange(out_, std::string());
}

}  // namespace kelvo::docker
