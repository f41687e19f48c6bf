// A small in-memory tar writer: POSIX ustar headers (owner ids and names, link name and device numbers
// zero), a GNU long-name entry ahead of an entry whose name does not fit, and the two closing zero blocks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kelvo/platform/result.hpp"

namespace kelvo::docker {

class TarWriter {
 public:
  // A regular file (type byte zero). Fails on an empty name or one with a NUL byte.
  Result<void> add_file(std::string_view name, std::string_view data, std::uint32_t mode = 0644,
                        std::uint64_t mtime = 0);
  // A directory (type "5"), size 0.
  Result<void> add_directory(std::string_view name, std::uint32_t mode = 0755, std::uint64_t mtime = 0);
  // Appends the two zero blocks and hands over the archive; the writer is empty afterwards.
  std::string finish();
  const std::string& bytes() const noexcept { return out_; }

 private:
  Result<void> add_entry(std::string_view name, char type, std::string_view data, std::uint32_t mode,
                         std::uint64_t mtime);
  std::string out_;
};

}  // namespace kelvo::docker
