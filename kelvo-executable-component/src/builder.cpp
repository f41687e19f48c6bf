/*
 * Turns a filled builder into an ExecutableComponent. When a source path and a build tool are both
 * set, the build tool first runs in the resolved source directory, with its program, arguments and
 * failure text taken from BuildTool. The executable path is resolved after that, and the builder's
 * fields are then moved into the component. Nothing is started here; failures found on the way are
 * thrown as Abort.
 */
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "kelvo/executable_component/executable_component.hpp"
#include "kelvo/platform/abort.hpp"
#include "kelvo/platform/events.hpp"
#include "kelvo/platform/process.hpp"
#include "kelvo/platform/utf8.hpp"

namespace ev = kelvo::events;

namespace {
constexpr std::string_view kelvo_module_path = "kelvo_executable_component::builder";

// Follows symbolic links and accepts directories as well as files, since both source trees and
// executables are looked up with it.
bool status_readable(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

namespace kelvo::components {

std::string BuildTool::program() const {
  switch (kind) {
    case Kind::Cargo:
      return "cargo";
    case Kind::Maven:
      return "mvn";
    case Kind::Gradle:
      return "gradle";
    case Kind::Dotnet:
      return "dotnet";
    case Kind::Make:
      return "make";
    case Kind::Cmake:
      return "cmake";
    case Kind::Custom:
      return command;
  }
  // Reached only if kind holds a value outside its enumerators.
  return command;
}

std::vector<std::string> BuildTool::arguments() const {
  switch (kind) {
    case Kind::Cargo:
      return {"build", "--release"};
    case Kind::Maven:
      return {"clean", "package"};
    case Kind::Gradle:
      return {"build"};
    case Kind::Dotnet:
      return {"build", "--configuration", "Release"};
    case Kind::Make:
      return {};
    case Kind::Cmake:
      // The "." is the working directory, which build() sets to the resolved source path.
      return {"--build", ".", "--config", "Release"};
    case Kind::Custom:
      return args;
  }
  return args;
}

std::string BuildTool::run_failure_text() const {
  switch (kind) {
    case Kind::Cargo:
      return "failed to run cargo build";
    case Kind::Maven:
      return "failed to run mvn";
    case Kind::Gradle:
      return "failed to run gradle";
    case Kind::Dotnet:
      return "failed to run dotnet build";
    case Kind::Make:
      return "failed to run make";
    case Kind::Cmake:
      return "failed to run cmake";
    case Kind::Custom:
      return "failed to run custom build command: " + command;
  }
  return {};
}

std::optional<std::filesystem::path> resolve_upwards(const std::string& path) {
  // Returned without a look at the file system, so a nullopt result can only come from a relative
  // path.
  if (!path.empty() && path.front() == '/') return std::filesystem::path(path);
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::current_path(ec);
  if (ec) throw Abort(fmt::format("get current directory: {}", process::system_error_text(ec.value())));
  for (;;) {
    // From /w/p the path "app/x" is tried as /w/p/app/x, /w/app/x and /app/x. The root already
    // ends in "/", so no second slash is added there.
    std::filesystem::path candidate = dir.native() + (dir.native().ends_with('/') ? "" : "/") + path;
    if (status_readable(candidate)) return candidate;
    // The parent of the root is the root itself, so without this exit the loop would not end.
    if (!dir.has_relative_path()) return std::nullopt;  // the root was the last one
    dir = dir.parent_path();
  }
}

std::unique_ptr<ExecutableComponent> ExecutableComponentBuilder::build() && {
  if (source_path && build_tool) {
    KELVO_DEBUG(ev::field("component", ev::display(name)), ev::field("source_path", *source_path),
                ev::field("phase", "executable_build_begin"),
                ev::message("building executable from source tree"));
    auto dir = resolve_upwards(*source_path);
    if (!dir) {
      throw Abort(
          fmt::format("could not find source path '{}' from current directory or any parent", *source_path));
    }
    process::SpawnRequest req{build_tool->program(), build_tool->arguments()};
    req.working_directory = dir->string();
    auto result = process::run_and_capture(std::move(req));
    // This abort means the tool could not be run; the next one means it ran and ended without
    // success, and carries its captured error output.
    if (!result) throw Abort(fmt::format("{}: {}", build_tool->run_failure_text(), result.error()));
    if (!result->status.success()) throw Abort("build failed: " + utf8::to_valid(result->err));
    KELVO_DEBUG(ev::field("component", ev::display(name)), ev::field("phase", "executable_build_done"),
                ev::message("build finished"));
  }
  std::optional<std::filesystem::path> exe;
  if (executable_path) {
    // Looked up after the build, because the build may be what creates the file.
    exe = resolve_upwards(*executable_path);
    if (!exe) {
      std::error_code ec;
      auto cwd = std::filesystem::current_path(ec);
      if (ec) throw Abort(fmt::format("get current directory: {}", process::system_error_text(ec.value())));
      // An executable that is not found is no error yet: the path below the current directory is
      // kept, and start() is where the spawn is tried.
      exe = std::filesystem::path(cwd.native() + "/" + *executable_path);
    }
  }
  return std::make_unique<ExecutableComponent>(std::move(name), std::move(env_vars), std::move(runtime_args),
                                               std::move(readiness_checks), std::move(children),
                                               std::move(exe));
}

}  // namespace kelvo::components
