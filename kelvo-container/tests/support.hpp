// Test support: a capturing event subscriber and a way to run an awaitable to completion.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "kelvo/platform/abort.hpp"
#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/docker/context.hpp"
#include "kelvo/platform/events.hpp"

namespace kelvo::container::testing {

struct CapturedEvent {
  std::string target;
  kelvo::events::Level level;
  std::vector<std::pair<std::string, std::string>> fields;  // name, value as text

  std::string field(std::string_view name) const {
    for (const auto& [n, v] : fields) {
      if (n == name) return v;
    }
    return "<absent>";
  }
  bool has(std::string_view name) const { return field(name) != "<absent>"; }
  std::string message() const { return field("message"); }
};

class EventLog {
 public:
  static EventLog& instance() {
    static EventLog log;
    return log;
  }
  void clear() {
    std::lock_guard g(mutex_);
    events_.clear();
  }
  // Events whose target begins with the prefix, in emission order.
  std::vector<CapturedEvent> with_target(std::string_view prefix) const {
    std::lock_guard g(mutex_);
    std::vector<CapturedEvent> out;
    for (const auto& e : events_) {
      if (e.target.rfind(prefix, 0) == 0) out.push_back(e);
    }
    return out;
  }
  // Messages of the events about one network or container (field `key` equal to `name`).
  std::vector<std::string> messages_about(std::string_view key, std::string_view name) const {
    std::lock_guard g(mutex_);
    std::vector<std::string> out;
    for (const auto& e : events_) {
      if (e.field(key) == name) out.push_back(e.message());
    }
    return out;
  }

 private:
  EventLog() { kelvo::events::install_subscriber(&EventLog::receive, kelvo::events::Level::Trace); }
  static std::string text(const kelvo::events::Value& v) {
    return std::visit(
        [](const auto& x) -> std::string {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, kelvo::events::Text> || std::is_same_v<T, kelvo::events::Display>) {
            return x.value;
          } else if constexpr (std::is_same_v<T, kelvo::events::ErrorValue>) {
            return x.display;
          } else if constexpr (std::is_same_v<T, bool>) {
            return x ? "true" : "false";
          } else if constexpr (std::is_same_v<T, kelvo::events::Bytes> || std::is_same_v<T, __int128> ||
                               std::is_same_v<T, unsigned __int128>) {
            return "<other>";
          } else {
            return std::to_string(x);
          }
        },
        v);
  }
  static void receive(const kelvo::events::Event& event) {
    CapturedEvent e{std::string(event.metadata.target), event.metadata.level, {}};
    for (const auto& f : event.fields) e.fields.emplace_back(std::string(f.name), text(f.value));
    auto& log = instance();
    std::lock_guard g(log.mutex_);
    log.events_.push_back(std::move(e));
  }

  mutable std::mutex mutex_;
  std::vector<CapturedEvent> events_;
};

// Runs an awaitable on a fresh io_context driven by `threads` threads; its result or exception comes back.
template <class T>
T run(awaitable<T> op, int threads = 1) {
  boost::asio::io_context context;
  auto future = boost::asio::co_spawn(context, std::move(op), boost::asio::use_future);
  std::vector<std::thread> extra;
  for (int i = 1; i < threads; ++i) extra.emplace_back([&] { context.run(); });
  context.run();
  for (auto& t : extra) t.join();
  return future.get();
}

// The text an operation aborts with; another exception is marked as not an abort.
inline std::string abort_text(awaitable<void> op) {
  try {
    run(std::move(op));
  } catch (const kelvo::Abort& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("not an Abort: ") + e.what();
  }
  return "<no abort>";
}

// A Docker context from the environment as it is now (a ScopedEnv in force included).
inline std::shared_ptr<kelvo::docker::DockerContext> docker() {
  return kelvo::docker::DockerContext::from_env();
}

// Sets an environment variable for the lifetime of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace kelvo::container::testing
