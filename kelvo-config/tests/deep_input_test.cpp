// The deepest documents the nesting limit lets through, and hostile ones far deeper, are read on a thread
// with a small stack (as host threads may have): reading recurses only within the nesting limit.
#include <pthread.h>

#include <string>

#include "case_table.hpp"

namespace kelvo::config {
namespace {

std::string arrays(int levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

// Runs `fn` on a thread with a stack of `bytes`.
template <class Fn>
void on_small_stack(std::size_t bytes, Fn fn) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t thread;
  auto trampoline = [](void* p) -> void* {
    (*static_cast<Fn*>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, trampoline, &fn), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(DeepInput, DeepestDocumentsOnASmallStack) {
  std::string tree = R"({"dependencies": [)";
  for (int k = 0; k < 61; ++k)
    tree += R"({"type": "localstack", "identifier": "h)" + std::to_string(k) +
            R"(", "queues": [], "children": [)";
  tree += R"({"type": "http", "identifier": "leaf", "x": )" + arrays(1) + "}";
  for (int k = 0; k < 61; ++k) tree += "]}";
  tree += "]}";
  std::string buffered =
      R"({"dependencies": [{"type": "http", "identifier": "h", "x": )" + arrays(124) + "}]}";
  std::string managed =
      R"({"playbooks": [{"identifier": "p", "kind": "http", "dependency_identifier": "d", "mappings": [)"
      R"({"method": "GET", "url_path": "/", "json_body": )" +
      arrays(122) + "}]}]}";
  std::string body =
      R"({"dependency_identifier": "h", "mappings": [{"method": "GET", "url_path": "/", "expect": )"
      R"({"kind": "never", "x": )" +
      arrays(122) + "}}]}";
  std::string hostile_skip = R"({"x": )" + arrays(300000) + "}";
  std::string hostile_nodes;
  for (int k = 0; k < 20000; ++k) hostile_nodes += R"({"type": "http", "identifier": "h", "children": [)";
  hostile_nodes = R"({"dependencies": [)" + hostile_nodes;

  on_small_stack(512 * 1024, [&] {
    EXPECT_TRUE(read_match_config(tree).ok());
    EXPECT_TRUE(read_match_config(buffered).ok());
    EXPECT_TRUE(read_match_config(managed).ok());
    EXPECT_TRUE(read_playbook_spec(body).ok());
    EXPECT_TRUE(read_match_config(hostile_skip).ok());
    auto r = read_match_config(hostile_nodes);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("recursion limit exceeded", 0), 0u) << r.error();
  });
}

}  // namespace
}  // namespace kelvo::config
