// The dependency tree walk over a stand-in factory that records what it was asked to build.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dependency/factory.hpp"
#include "kelvo/platform/awaitable.hpp"
#include "kinds.hpp"

namespace {

namespace config = kelvo::config;
using kelvo::awaitable;
using kelvo::ffi::DependencyBox;
using Network = std::optional<std::string>;

// Checks two things: how build_dependency_tree walks a configuration tree, and how
// build_dependency answers for each kind on its own. The walk gets a RecordingFactory, which notes
// the identifier, network and Docker context of each request and then returns a fake or an error.
// The fakes own their children and count themselves in g_alive, so a test can tell both the shape
// of a finished tree and whether a failed one was released. Tests share that count without
// resetting it, so each must let go of its trees before it ends.
int g_alive = 0;

class FakeDependency final : public kelvo::Dependency {
 public:
  explicit FakeDependency(std::string id) : id_(std::move(id)) { ++g_alive; }
  ~FakeDependency() override { --g_alive; }
  std::string_view id() const override { return id_; }
  awaitable<void> start() override { co_return; }
  awaitable<void> stop() override { co_return; }
  void add_child(std::unique_ptr<Dependency> child) override { children_.push_back(std::move(child)); }
  // The pointers do not own anything; they hold as long as this node does.
  std::vector<const Dependency*> children() const override {
    std::vector<const Dependency*> out;
    for (const auto& c : children_) out.push_back(c.get());
    return out;
  }
  std::vector<Dependency*> children_mut() override {
    std::vector<Dependency*> out;
    for (const auto& c : children_) out.push_back(c.get());
    return out;
  }
  awaitable<void> soft_reset() override { co_return; }
  awaitable<void> hard_reset() override { co_return; }

 private:
  std::string id_;
  std::vector<std::unique_ptr<Dependency>> children_;
};

// The Http kind only carries the identifier here: the recording factory reads nothing else of the
// configuration.
config::DependencyNode node(std::string identifier, std::vector<config::DependencyNode> children = {}) {
  config::DependencyNode n;
  n.config.value = config::DependencyConfig::Http{std::move(identifier)};
  n.children = std::move(children);
  return n;
}

// Wraps from the deepest node outwards: chain(3) makes level-2, then level-1 around it, then
// level-0. The names count from 0, so the deepest of 33 levels is level-32. Needs at least one
// level.
config::DependencyNode chain(int levels) {
  config::DependencyNode n = node("level-" + std::to_string(levels - 1));
  for (int i = levels - 2; i >= 0; --i) n = node("level-" + std::to_string(i), {std::move(n)});
  return n;
}

// Builds every node it is asked for, in the order asked, except identifiers that begin with "refuse".
struct RecordingFactory {
  // This list and the two below grow together, one entry for each request, so the same index means
  // the same node in all three.
  std::vector<std::string> asked;
  std::vector<Network> networks;
  std::vector<const kelvo::docker::DockerContext*> dockers;
  // The returned function captures this, so the RecordingFactory must stay alive while the walk
  // runs.
  kelvo::ffi::DependencyFactory get() {
    return [this](const config::DependencyConfig& c,
                  const kelvo::BuildContext& context) -> kelvo::Result<DependencyBox> {
      asked.push_back(c.identifier());
      networks.push_back(context.network);
      // A bare pointer, kept only to compare identity later; it does not keep the context alive.
      dockers.push_back(context.docker.get());
      if (c.identifier().rfind("refuse", 0) == 0) return kelvo::make_error("refused " + c.identifier());
      return DependencyBox(std::make_unique<FakeDependency>(c.identifier()));
    };
  }
};

// Counts levels, not edges: a leaf gives 1, a parent with one leaf gives 2, and of several
// branches the deepest decides.
std::size_t depth_of(const kelvo::Dependency& d) {
  std::size_t deepest = 0;
  for (const auto* c : d.children()) deepest = std::max(deepest, depth_of(*c));
  return deepest + 1;
}

TEST(DependencyTree, ThirtyTwoLevelsBuildAndThirtyThreeAreRefused) {
  struct Case {
    int levels;
    bool builds;
  };
  // Both sides of the limit, and 40 to show that a much deeper tree stops at the same point as one
  // of 33.
  for (const Case c : {Case{1, true}, Case{31, true}, Case{32, true}, Case{33, false}, Case{40, false}}) {
    RecordingFactory f;
    auto built = kelvo::ffi::build_dependency_tree(chain(c.levels), {}, 0, f.get());
    // Ends the test on a mismatch, so the branches below can read the value or the error without
    // asking again.
    ASSERT_EQ(built.ok(), c.builds) << c.levels;
    if (c.builds) {
      // The depth shows that the nodes hang one below the other; the count on the next line alone
      // would also fit 32 siblings.
      EXPECT_EQ(depth_of(**built), static_cast<std::size_t>(c.levels));
      EXPECT_EQ(g_alive, c.levels);
    } else {
      EXPECT_EQ(built.error(), "dependency children nesting exceeds max depth of 32");
      EXPECT_EQ(f.asked.size(), 32u) << "the ancestors are built before the walk reaches level 33";
      EXPECT_EQ(g_alive, 0) << "nothing of the tree survives";
    }
  }
  EXPECT_EQ(g_alive, 0);
}

TEST(DependencyTree, ABuiltTreeKeepsChildOrder) {
  RecordingFactory f;
  auto built = kelvo::ffi::build_dependency_tree(
      node("root", {node("a", {node("a1")}), node("b"), node("c")}), {}, 0, f.get());
  ASSERT_TRUE(built.ok());
  // Parents come before their children, and a subtree is finished before the next sibling starts,
  // so a1 is asked for ahead of b.
  EXPECT_EQ(f.asked, (std::vector<std::string>{"root", "a", "a1", "b", "c"}));
  auto children = (*built)->children();
  ASSERT_EQ(children.size(), 3u);
  EXPECT_EQ(children[0]->id(), "a");
  EXPECT_EQ(children[1]->id(), "b");
  EXPECT_EQ(children[2]->id(), "c");
  EXPECT_EQ(children[0]->children().size(), 1u);
  EXPECT_TRUE(children[1]->children().empty());
}

// In each case the expected requests end with the refused node: later siblings, and the children
// of a refused node, must not appear.
TEST(DependencyTree, TheFirstErrorDropsTheTreeAndStopsTheWalk) {
  struct Case {
    const char* name;
    config::DependencyNode tree;
    std::vector<std::string> asked;
    const char* error;
  };
  Case cases[] = {
      {"second of three children fails",
       node("root", {node("one"), node("refuse-two"), node("three")}),
       {"root", "one", "refuse-two"},
       "refused refuse-two"},
      {"a grandchild fails",
       node("root", {node("one", {node("refuse-deep")}), node("two")}),
       {"root", "one", "refuse-deep"},
       "refused refuse-deep"},
      {"the top node fails before its children are looked at",
       node("refuse-root", {node("one")}),
       {"refuse-root"},
       "refused refuse-root"},
  };
  for (auto& c : cases) {
    RecordingFactory f;
    auto built = kelvo::ffi::build_dependency_tree(c.tree, {}, 0, f.get());
    ASSERT_FALSE(built.ok()) << c.name;
    EXPECT_EQ(built.error(), c.error) << c.name;
    EXPECT_EQ(f.asked, c.asked) << c.name;
    // The failed result is still in scope here, so zero means that the walk itself released what
    // it had built, such as root and one in the first two cases.
    EXPECT_EQ(g_alive, 0) << c.name;
  }
}

TEST(DependencyTree, EveryNodeGetsTheSameNetworkAndDockerContext) {
  const auto docker = kelvo::docker::DockerContext::from_env();
  // With no network and with a named one: the absence must reach the nodes just as a name does.
  for (const Network& network : {Network{}, Network{"kelvo-net"}}) {
    RecordingFactory f;
    auto built = kelvo::ffi::build_dependency_tree(node("root", {node("a", {node("a1")}), node("b")}),
                                                   {network, docker}, 0, f.get());
    ASSERT_TRUE(built.ok());
    // One entry each for root, a, a1 and b; without this check the loops below would pass on empty
    // lists.
    ASSERT_EQ(f.networks.size(), 4u);
    for (const auto& n : f.networks) EXPECT_EQ(n, network);
    // Equal pointers mean that the nodes share the caller's context object and were not given
    // contexts of their own.
    for (const auto* d : f.dockers) EXPECT_EQ(d, docker.get());
  }
}

// Which kinds can be built depends on the modules in the build, so the test takes either outcome
// for a kind and checks the text only when it is refused.
TEST(DependencyFactory, KindsNotInThisBuildAreRefusedWithTheirName) {
  struct Case {
    config::DependencyConfig config;
    const char* kind;
  };
  const Case cases[] = {
      {{config::DependencyConfig::Postgres{"db"}}, "postgres"},
      {{config::DependencyConfig::Mssql{"db"}}, "mssql"},
      {{config::DependencyConfig::Kafka{"bus"}}, "kafka"},
      {{config::DependencyConfig::Http{"stub"}}, "http"},
      {{config::DependencyConfig::Localstack{"aws"}}, "localstack"},
      {{config::DependencyConfig::Oauth{"auth"}}, "oauth"},
      {{config::DependencyConfig::Temporal{"flow"}}, "temporal"},
      {{config::DependencyConfig::Smtp{"mail"}}, "smtp"},
  };
  for (const auto& c : cases) {
    auto built =
        kelvo::ffi::build_dependency(c.config, {std::nullopt, kelvo::docker::DockerContext::from_env()});
    if (built.ok()) continue;  // this kind's module is part of the build
    EXPECT_EQ(built.error(), kelvo::ffi::not_built_text(c.kind));
    // The line above compares with the function that words the message, so it would not notice a
    // kind missing from it; this one looks for the quoted name itself.
    EXPECT_NE(built.error().find(std::string("'") + c.kind + "'"), std::string::npos);
  }
}

}  // namespace
