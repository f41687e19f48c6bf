// The component tree walk.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <string>
#include <vector>

#include "components.hpp"
#include "kelvo/platform/awaitable.hpp"

namespace {

namespace asio = boost::asio;
using kelvo::awaitable;
namespace config = kelvo::config;
using kelvo::ffi::ComponentBox;

// Runs build_component_tree with builders that hand back fakes, so that the order of the walk, its
// depth limit and its cleanup can be checked without starting a program or a container.
// RecordingBuilders notes each request before it accepts or refuses it, and a fake counts in
// g_alive from its constructor to its destructor. The walk is a coroutine, which run() drives to
// its end on the calling thread. The tests share g_alive and do not reset it, so a component
// leaked by one would upset the counts of the next.
int g_alive = 0;

class FakeComponent final : public kelvo::Component {
 public:
  explicit FakeComponent(std::string name) : name_(std::move(name)) { ++g_alive; }
  ~FakeComponent() override { --g_alive; }
  awaitable<void> start() override { co_return; }
  awaitable<void> stop() override { co_return; }
  // The parent owns its children, so releasing the root of a tree brings g_alive down by the size
  // of the whole tree.
  void add_child(std::unique_ptr<Component> child) override { children.push_back(std::move(child)); }
  std::string name_;
  std::vector<std::unique_ptr<Component>> children;
};

// Blocks until the coroutine ends. The result goes through an optional, so T needs no default
// constructor.
template <class T>
T run(awaitable<T> op) {
  asio::io_context io;
  std::optional<T> out;
  // The lambda refers to op and out on this stack frame; that holds because io.run() returns only
  // after the coroutine has finished.
  auto f = asio::co_spawn(
      io, [&]() -> awaitable<void> { out.emplace(co_await std::move(op)); }, asio::use_future);
  io.run();
  // Rethrows whatever the coroutine threw, so out is not dereferenced empty on the next line.
  f.get();
  return std::move(*out);
}

config::ComponentConfig::Exec exec(std::string identifier) {
  config::ComponentConfig::Exec e;
  e.identifier = std::move(identifier);
  e.executable_path = "bin/service";
  return e;
}

config::ComponentNode exec_node(std::string identifier, std::vector<config::ComponentNode> children = {}) {
  return config::ComponentNode{{exec(std::move(identifier))}, std::move(children)};
}

config::ComponentNode container_node(std::string identifier,
                                     std::vector<config::ComponentNode> children = {}) {
  config::ComponentConfig::Container c;
  c.identifier = std::move(identifier);
  return config::ComponentNode{{std::move(c)}, std::move(children)};
}

// Builds fakes, recording the order; names beginning with "kelvo-executable-component-refuse" or container
// identifiers beginning with "refuse" are refused.
struct RecordingBuilders {
  // Filled before the refusal check, so a refused node is listed too.
  std::vector<std::string> asked;
  // The builders capture this: the RecordingBuilders must outlive them and the walk that uses
  // them.
  kelvo::ffi::ComponentBuilders get() {
    return {
        [this](kelvo::components::ExecutableComponentBuilder b) -> awaitable<kelvo::Result<ComponentBox>> {
          asked.push_back(b.name);
          // An executable reaches its builder under a name made from its identifier, so the
          // refusal matches that longer prefix; a container is matched by its bare identifier.
          if (b.name.rfind("kelvo-executable-component-refuse", 0) == 0)
            co_return kelvo::make_error("refused " + b.name);
          co_return ComponentBox(std::make_unique<FakeComponent>(b.name));
        },
        [this](const config::ComponentConfig::Container& c,
               const kelvo::BuildContext&) -> awaitable<kelvo::Result<ComponentBox>> {
          asked.push_back(c.identifier);
          if (c.identifier.rfind("refuse", 0) == 0) co_return kelvo::make_error("refused " + c.identifier);
          co_return ComponentBox(std::make_unique<FakeComponent>(c.identifier));
        }};
  }
};

// Builds from the deepest node up, since a node takes its children when it is made: chain(3)
// starts with level-2, wraps it in level-1, then in level-0. Needs at least one level; with one,
// the loop does not run.
config::ComponentNode chain(int levels) {
  config::ComponentNode n = container_node("level-" + std::to_string(levels - 1));
  for (int i = levels - 2; i >= 0; --i) n = container_node("level-" + std::to_string(i), {std::move(n)});
  return n;
}

TEST(ComponentTree, ThirtyTwoLevelsBuildAndThirtyThreeAreRefused) {
  for (int levels : {1, 32, 33}) {
    RecordingBuilders b;
    auto builders = b.get();
    auto built = run(kelvo::ffi::build_component_tree(chain(levels), {}, 0, builders));
    if (levels <= 32) {
      ASSERT_TRUE(built.ok()) << levels;
      EXPECT_EQ(g_alive, levels);
    } else {
      ASSERT_FALSE(built.ok());
      EXPECT_EQ(built.error(), "component children nesting exceeds max depth of 32");
      // level-0 to level-31 are asked for before the walk meets level-32, the 33rd, and refuses it
      // without asking its builder.
      EXPECT_EQ(b.asked.size(), 32u);
      EXPECT_EQ(g_alive, 0);
    }
  }
  // The trees that built went out of scope with their loop pass, so their components are gone as
  // well.
  EXPECT_EQ(g_alive, 0);
}

TEST(ComponentTree, AFailingChildEndsTheWalkWithItsOwnText) {
  RecordingBuilders b;
  auto builders = b.get();
  auto tree = container_node("root", {exec_node("one"), exec_node("refuse-two"), container_node("three")});
  auto built = run(kelvo::ffi::build_component_tree(tree, {}, 0, builders));
  ASSERT_FALSE(built.ok());
  // Three requests, not four: the walk stops at the refused child and does not reach "three". The
  // assertion also guards the indexing below.
  ASSERT_EQ(b.asked.size(), 3u);
  EXPECT_EQ(b.asked[0], "root");
  EXPECT_EQ(b.asked[1].rfind("kelvo-executable-component-one-", 0), 0u) << b.asked[1];
  // The name has more text after the identifier, so the expected error is put together from the
  // recorded name.
  EXPECT_EQ(built.error(), "refused " + b.asked[2]);
  EXPECT_EQ(g_alive, 0) << "the parent and its first child are released";
}

TEST(ComponentTree, ChildrenAreAddedInOrder) {
  RecordingBuilders b;
  auto builders = b.get();
  auto built = run(kelvo::ffi::build_component_tree(
      container_node("root", {container_node("a", {container_node("a1")}), container_node("b")}), {}, 0,
      builders));
  ASSERT_TRUE(built.ok());
  // A node's whole subtree is built before its next sibling: a1 comes before b.
  EXPECT_EQ(b.asked, (std::vector<std::string>{"root", "a", "a1", "b"}));
  auto& root = dynamic_cast<FakeComponent&>(**built);
  ASSERT_EQ(root.children.size(), 2u);
  EXPECT_EQ(dynamic_cast<FakeComponent&>(*root.children[0]).name_, "a");
  EXPECT_EQ(dynamic_cast<FakeComponent&>(*root.children[1]).name_, "b");
}

// Passes no builders, so the walk uses its default ones; container_node sets nothing but the
// identifier.
TEST(ComponentTree, ContainerComponentsGoThroughTheirBuilder) {
  // the builder's refusal of a configuration without an image source comes back unchanged
  auto built = run(kelvo::ffi::build_component_tree(container_node("web"), {}, 0));
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error(), "web: one of containerfile or image is required");
}

}  // namespace
