// The file-system facts std::filesystem does not give: which file (device, inode) a path leads to.
#include <sys/stat.h>

#include "kelvo/localstack/lambda_zip.hpp"

namespace kelvo::localstack {

SourceFileSystem SourceFileSystem::host() {
  SourceFileSystem fs;
  fs.identity = [](const std::filesystem::path& path) -> std::optional<FileIdentity> {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  };
  fs.file_size = [](const std::filesystem::path& path) -> std::optional<std::uint64_t> {
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    if (ec) return std::nullopt;
    return static_cast<std::uint64_t>(size);
  };
  return fs;
}

}  // namespace kelvo::localstack
