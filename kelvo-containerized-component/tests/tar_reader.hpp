// Reads back the entries of a ustar archive (with GNU long names) for assertions.
#pragma once

#include <string>
#include <vector>

namespace kelvo::testing {

struct TarEntry {
  std::string name;
  char type;
  std::string mode;
  std::string data;
};

// Ends at the first all-zero block, or when less than a full header is left.
inline std::vector<TarEntry> read_tar(const std::string& a) {
  std::vector<TarEntry> out;
  std::size_t off = 0;
  std::string long_name;
  while (off + 512 <= a.size()) {
    const char* h = a.data() + off;
    if (std::string(h, 512) == std::string(512, '\0')) break;
    std::string name(h, strnlen(h, 100));
    std::string prefix(h + 345, strnlen(h + 345, 155));
    if (!prefix.empty()) name = prefix + "/" + name;
    std::size_t size = std::stoul(std::string(h + 124, 11), nullptr, 8);
    char type = h[156];
    std::string data = a.substr(off + 512, size);
    // Data is padded to whole 512-byte blocks: 513 bytes take 1024, so the offset moves 1536 with
    // the header.
    off += 512 + (size + 511) / 512 * 512;
    if (type == 'L') {
      // An 'L' entry holds the name of the entry after it, up to the first NUL.
      long_name = data.substr(0, data.find('\0'));
      continue;
    }
    // Exchanging empties long_name, so it applies to one entry.
    if (!long_name.empty()) name = std::exchange(long_name, {});
    out.push_back({name, type, std::string(h + 100, 7), data});
  }
  return out;
}

}  // namespace kelvo::testing
