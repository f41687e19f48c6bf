/*
 * Packs a Containerfile and, when a directory is given, that directory's contents into one tar
 * archive. build_context_archive writes the Containerfile entry first and then hands the directory
 * to a recursive Walk that appends to the same TarWriter. Failure to add the Containerfile aborts,
 * whereas trouble inside the directory costs just the affected entries.
 */
#include <fmt/format.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <sstream>

#include "kelvo/containerized_component/builder.hpp"
#include "kelvo/executable_component/builder.hpp"
#include "kelvo/platform/abort.hpp"
#include "kelvo/platform/events.hpp"
#include "kelvo/platform/utf8.hpp"

namespace ev = kelvo::events;
namespace fs = std::filesystem;

namespace {
constexpr std::string_view kelvo_module_path = "kelvo_containerized_component::builder";

// A message that matches none of the first three is logged as a tar append failure, so a new kind
// of skip needs its own branch here.
void warn_skip(std::string_view message, const std::string& name, const std::string& path,
               const std::string& error) {
  // one call site per message keeps the events' metadata static
  if (message == "skipping unreadable directory") {
    KELVO_WARN(ev::field("component", ev::display(name)), ev::field("path", path),
               ev::field("error", ev::display(error)), ev::message("skipping unreadable directory"));
  } else if (message == "skipping directory archive entry") {
    KELVO_WARN(ev::field("component", ev::display(name)), ev::field("path", path),
               ev::field("error", ev::display(error)), ev::message("skipping directory archive entry"));
  } else if (message == "skipping unreadable file") {
    KELVO_WARN(ev::field("component", ev::display(name)), ev::field("path", path),
               ev::field("error", ev::display(error)), ev::message("skipping unreadable file"));
  } else {
    KELVO_WARN(ev::field("component", ev::display(name)), ev::field("path", path),
               ev::field("error", ev::display(error)), ev::message("skipping tar file append failure"));
  }
}

// Applies at every depth, to files as well as directories: "target" is skipped, "targets" is kept.
// The dot rule also stops a .kelvo.Dockerfile in the directory from adding a second entry of that
// name.
bool skipped_name(const std::string& n) {
  return n.starts_with('.') || n == "target" || n == "node_modules";
}

// An empty file gives an empty string, not nullopt: the copy then sets the fail bit on ss, while
// the check below looks at in.
std::optional<std::string> read_file(const fs::path& p, std::string& error) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    error = fmt::format("{} (os error {})", std::strerror(errno), errno);
    return std::nullopt;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) {
    error = "read failed";
    return std::nullopt;
  }
  return ss.str();
}

struct Walk {
  kelvo::docker::TarWriter& tar;
  const fs::path& root;
  const std::string& name;
  // (device, inode) of every directory entered, so that a link to an ancestor ends the walk there
  std::set<std::pair<dev_t, ino_t>> entered;

  void add(const fs::path& directory) {
    struct stat st;
    // stat follows links, so a link and its target share one pair. A link a/loop to the root gets
    // its own directory entry but no contents. The set lasts for the whole walk, so of two links
    // to one directory only the first reached is filled.
    if (::stat(directory.c_str(), &st) == 0 && !entered.insert({st.st_dev, st.st_ino}).second) return;
    std::error_code ec;
    fs::directory_iterator it(directory, ec);
    if (ec) {
      warn_skip("skipping unreadable directory", name, directory.string(),
                fmt::format("{} (os error {})", ec.message(), ec.value()));
      return;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path path = it->path();
      const std::string file_name = kelvo::utf8::to_valid(path.filename().native());
      if (skipped_name(file_name)) continue;
      const std::string& full = path.native();
      const std::string& base = root.native();
      // Entry names are cut from the path text: root /w/ctx and path /w/ctx/src/a.c give src/a.c.
      // Links are not resolved here, so a linked directory's files appear under the link's path.
      if (full.size() <= base.size() || full.compare(0, base.size(), base) != 0) continue;
      std::string rel = full.substr(base.size());
      while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
      if (rel.empty()) continue;
      std::error_code sec;
      fs::file_status status = fs::status(path, sec);
      if (sec) continue;
      if (fs::is_directory(status)) {
        // The directory's entry goes in before its contents; when it is refused, the whole subtree
        // is left out.
        if (auto r = tar.add_directory(rel, 0755, 0); !r) {
          warn_skip("skipping directory archive entry", name, rel, r.error());
          continue;
        }
        add(path);
      } else if (fs::is_regular_file(status)) {
        std::string error;
        auto data = read_file(path, error);
        if (!data) {
          warn_skip("skipping unreadable file", name, rel, error);
          continue;
        }
        // With the mode fixed at 0644, a script's execute bit is not carried into the archive.
        if (auto r = tar.add_file(rel, *data, 0644, 0); !r)
          warn_skip("skipping tar file append failure", name, rel, r.error());
      }
    }
  }
};

}  // namespace

namespace kelvo::components {

// The fallback is not checked for existence: from /w, an unfound ctx becomes /w/ctx, which the
// walk then logs as unreadable.
fs::path resolve_build_context_dir(const std::string& build_context) {
  if (auto found = resolve_upwards(build_context)) return *found;
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  if (ec) throw Abort(fmt::format("get current directory: {} (os error {})", ec.message(), ec.value()));
  return fs::path(cwd.native() + "/" + build_context);
}

void create_build_context(docker::TarWriter& tar, const fs::path& root, const fs::path& directory,
                          const std::string& name) {
  Walk walk{tar, root, name, {}};
  walk.add(directory);
}

std::string build_context_archive(const std::string& containerfile, const std::optional<fs::path>& dir,
                                  const std::string& name) {
  docker::TarWriter tar;
  if (auto r = tar.add_file(".kelvo.Dockerfile", containerfile, 0644, 0); !r) {
    throw Abort("add containerfile to image build context: " + r.error());
  }
  if (dir) create_build_context(tar, *dir, *dir, name);
  return tar.finish();
}

}  // namespace kelvo::components
