#include "test_support.hpp"

namespace kelvo::core_tests {
namespace {

class Lookup : public CoreTest {};

TEST_F(Lookup, DepthFirstPreOrderByExactName) {
  // Trees:  a-000001 ( x-000009 ( y-000009 ) , twin )      b-000002 ( twin-deep ( y-000009 ) )
  //         c-000003 ( c-000003 )   (a child with its parent's name)
  Parts parts;
  auto* a = keep(parts.dependencies, dependency("a-000001"));
  auto x = dependency("x-000009");
  auto* x_raw = x.get();
  auto y1 = dependency("y-000009");
  auto* y1_raw = y1.get();
  x->add_child(std::move(y1));
  a->add_child(std::move(x));
  a->add_child(dependency("twin"));
  auto* b = keep(parts.dependencies, dependency("b-000002"));
  auto deep = dependency("twin-deep");
  deep->add_child(dependency("y-000009"));
  b->add_child(std::move(deep));
  auto* c = keep(parts.dependencies, dependency("c-000003"));
  c->add_child(dependency("c-000003"));
  auto m = match("m", std::move(parts));

  struct Case {
    std::string id;
    const Dependency* expected;
  } cases[] = {
      {"a-000001", a},        {"x-000009", x_raw},
      {"y-000009", y1_raw},  // the earlier tree wins, though it holds the name two levels down
      {"c-000003", c},       // a parent before its child of the same name
      {"b-000002", b},        {"A-000001", nullptr},  // no case folding
      {" a-000001", nullptr},                         // no trimming
      {"a-000001 ", nullptr}, {"a-00000", nullptr},   // a prefix is not a match
      {"", nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(m->find_dependency(c.id), c.expected) << c.id;
    EXPECT_EQ(m->find_dependency_mut(c.id), c.expected) << c.id;
  }
  // The free functions over the other list forms agree.
  std::vector<Dependency*> roots{m->find_dependency_mut("a-000001"), m->find_dependency_mut("b-000002")};
  std::vector<const Dependency*> const_roots(roots.begin(), roots.end());
  EXPECT_EQ(find_dependency_by_identifier(std::span<Dependency* const>(roots), "y-000009"), y1_raw);
  EXPECT_EQ(find_dependency_by_identifier(std::span<const Dependency* const>(const_roots), "twin"),
            m->find_dependency("twin"));
  EXPECT_EQ(find_dependency_by_identifier_mut(std::span<Dependency* const>(roots), "twin-deep"),
            m->find_dependency("twin-deep"));
}

TEST_F(Lookup, EmptyMatchFindsNothing) {
  auto m = match("m", {});
  EXPECT_EQ(m->find_dependency("anything"), nullptr);
  EXPECT_EQ(m->find_dependency_mut("anything"), nullptr);
  EXPECT_EQ(find_dependency_by_identifier(std::span<Dependency* const>(), "x"), nullptr);
}

}  // namespace
}  // namespace kelvo::core_tests
