// Whose Docker objects are whose, against the scripted stand-in for the daemon and real processes of this
// machine: the labels every container and network is created with; what an object's labels say about its
// owner (not ours, another machine, a live owner, a gone one, this process); the stale-container rule (what
// is removed by name and what is left alone, with the start's text); the networks a last user may remove;
// and the reclaiming of orphans an open does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kelvo/container/container.hpp"
#include "kelvo/container/identifier.hpp"
#include "kelvo/container/managed_container.hpp"
#include "kelvo/container/network.hpp"
#include "kelvo/container/ownership.hpp"
#include "kelvo/platform/awaitable.hpp"
#include "kelvo/platform/docker/testing/stand_in_daemon.hpp"
#include "kelvo/platform/percent.hpp"
#include "kelvo/platform/process.hpp"
#include "kelvo/platform/process/testing/sleeper.hpp"
#include "kelvo/platform/process_identity.hpp"
#include "support.hpp"

namespace kc = kelvo::container;
namespace kd = kelvo::docker;
using kelvo::awaitable;
namespace kp = kelvo::process;
namespace json = boost::json;
using kc::Labels;
using kc::Ownership;
using kc::testing::abort_text;
using kc::testing::EventLog;
using kc::testing::run;
using kd::testing::StandInDaemon;
using kp::testing::Sleeper;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

// Labels as another process of this machine (or of another one) would have written them.
Labels owned_by(std::int64_t pid, std::optional<std::string> started = std::nullopt,
                std::string machine = kp::this_machine().machine,
                std::string host = kp::this_machine().host) {
  Labels l{{"org.kelvo.owned", "true"},
           {"org.kelvo.owner-pid", std::to_string(pid)},
           {"org.kelvo.owner-machine", std::move(machine)},
           {"org.kelvo.owner-host", std::move(host)}};
  // A missing start time leaves the key out instead of writing it empty, so a case can describe an
  // owner known by pid and machine alone. Machine and host default to this machine; a case passes
  // only what it wants to differ.
  if (started) l["org.kelvo.owner-started"] = *started;
  return l;
}

// Building a JSON object first lets the serializer do the quoting and escaping. No labels give
// "{}", so the result can be spliced into a larger answer as it is.
std::string labels_json(const Labels& labels) {
  json::object o;
  for (const auto& [k, v] : labels) o[k] = v;
  return json::serialize(o);
}

}  // namespace

TEST(OwnershipLabels, NameThisProcessAndMachine) {
  const Labels l = kc::ownership_labels();
  EXPECT_EQ(l.at("org.kelvo.owned"), "true");
  EXPECT_EQ(l.at("org.kelvo.owner-pid"), std::to_string(kp::this_pid()));
  EXPECT_EQ(l.at("org.kelvo.owner-machine"), kp::this_machine().machine);
  EXPECT_EQ(l.at("org.kelvo.owner-host"), kp::this_machine().host);
#ifdef __linux__
  // The start time is compared on Linux only. The optional can be dereferenced there because the
  // process asked about is the one running this test.
  EXPECT_EQ(l.at("org.kelvo.owner-started"), *kp::process_start_time(kp::this_pid()));
#endif
  Labels mine{{"team", "a"}, {"org.kelvo.owner-pid", "1"}};
  kc::add_ownership_labels(mine);
  EXPECT_EQ(mine.at("team"), "a") << "labels of the request stay";
  EXPECT_EQ(mine.at("org.kelvo.owner-pid"), std::to_string(kp::this_pid())) << "ours replace same keys";
}

TEST(OwnershipDecision, WhatTheLabelsSayAboutTheOwner) {
  Sleeper live;
  Sleeper ended;
  ASSERT_GT(live.pid, 0);
  ASSERT_GT(ended.pid, 0);
  // The process has to be gone before owner_of looks at its pid; the object stays in scope only so
  // that the cases below can still name that pid.
  ended.end();
  // Read while the process runs, as a real owner would have recorded it, so that the label and the
  // later lookup agree on both pid and start time.
  const auto live_started = kp::process_start_time(live.pid);
  const auto& here = kp::this_machine();
  Labels garbage_pid = owned_by(1);
  // The text begins with digits on purpose. A parser that stops at the first bad character would
  // read 12 and go on to ask about that process; the expected answer needs the whole text to be a
  // number.
  garbage_pid["org.kelvo.owner-pid"] = "12x";
  Labels no_pid = owned_by(1);
  no_pid.erase("org.kelvo.owner-pid");

  struct Case {
    const char* name;
    Labels labels;
    Ownership expected;
  };
  // The cases pin which label wins. The owned label comes first: with "yes" in it, pid 1 is never
  // considered. Machine and host come next, so this process's own pid under machine "0ther" is
  // still OtherMachine. Only then does the pid count, and a recorded start time can overrule it:
  // this pid with start time "0" is OwnerGone, while the same pid without one is ThisProcess. An
  // unusable or missing pid counts as a gone owner, which makes the object removable.
  const Case cases[] = {
      {"no labels", {}, Ownership::NotOurs},
      {"only the toolkit's label", {{"org.kelvo.managed-by", "kelvo-docker"}}, Ownership::NotOurs},
      {"owned label not true",
       {{"org.kelvo.owned", "yes"}, {"org.kelvo.owner-pid", "1"}},
       Ownership::NotOurs},
      {"made by this process", kc::ownership_labels(), Ownership::ThisProcess},
      {"this pid without a start time", owned_by(kp::this_pid()), Ownership::ThisProcess},
      {"this pid, another start time (a reused pid)", owned_by(kp::this_pid(), "0"), Ownership::OwnerGone},
      {"a live process of this machine", owned_by(live.pid, live_started), Ownership::OwnerAlive},
      {"a live pid, no start time recorded", owned_by(live.pid), Ownership::OwnerAlive},
      {"an ended process", owned_by(ended.pid), Ownership::OwnerGone},
      {"a pid no process can have", owned_by(2147483646), Ownership::OwnerGone},
      {"an owner pid that is no number", garbage_pid, Ownership::OwnerGone},
      {"no owner pid", no_pid, Ownership::OwnerGone},
      {"another machine, this pid", owned_by(kp::this_pid(), std::nullopt, "0ther"), Ownership::OtherMachine},
      {"another machine, a gone pid", owned_by(ended.pid, std::nullopt, "0ther"), Ownership::OtherMachine},
      {"this machine id, another host (a container)", owned_by(ended.pid, std::nullopt, here.machine, "box"),
       Ownership::OtherMachine},
  };
  for (const auto& c : cases) {
    const kc::Owner owner = kc::owner_of(c.labels);
    EXPECT_EQ(owner.ownership, c.expected) << c.name;
    // Removable covers more than gone owners: what this process made itself may go too. NotOurs,
    // OwnerAlive and OtherMachine have to answer false.
    EXPECT_EQ(owner.removable(), c.expected == Ownership::OwnerGone || c.expected == Ownership::ThisProcess)
        << c.name;
  }
}

// ---------------------------------------------------------------------------------------------------------
// Stale containers

namespace {

// Unlike the name "box", so the recorded DELETE shows that the removal went by the id the
// inspection returned. A removal by name would reach the last branch of the handler and fail the
// comparison of requests.
constexpr char kId[] = "feedface0123456789";

// Answers the inspection of the container "box" as scripted; a removal by id answers `remove_status`.
struct StaleDaemon {
  // The defaults describe a free name: the inspection finds nothing. Tests change these fields
  // after construction but before the first request.
  int inspect_status = 404;
  // The name given inside the inspection answer, which may differ from the "box" that was asked
  // for. Docker also accepts an id prefix in that place, so a lookup can succeed and yet return a
  // container with another name.
  std::string inspected_name = "box";
  Labels labels;
  int remove_status = 204;
  // The handler captures this and reads the fields above. Declared last, the daemon is constructed
  // after them and destroyed before them; keep it last, and do not copy or move the struct, or the
  // captured pointer goes stale.
  StandInDaemon d{"1.41", [this](const std::string& line, StandInDaemon::socket& s) { answer(line, s); }};

  void answer(const std::string& line, StandInDaemon::socket& s) {
    // The space at the end is the one before "HTTP/1.1" in the request line, so the match covers
    // the whole path and accepts no query.
    if (line.starts_with("GET /v1.41/containers/box/json ")) {
      if (inspect_status == 200) {
        // Docker reports container names with a leading slash, so "box" arrives as "/box" and has
        // to be compared that way. The state is running, which means the removals below act on a
        // running container.
        StandInDaemon::respond(s, 200, "OK",
                               std::string(R"({"Id":")") + kId + R"(","Name":"/)" + inspected_name +
                                   R"(","State":{"Status":"running","Running":true},"Config":{"Labels":)" +
                                   labels_json(labels) + "}}");
      } else {
        // Every status other than 200 gets the same body, so the 404 and 500 cases differ in
        // nothing but the status.
        StandInDaemon::respond(s, inspect_status, "Error", R"({"message":"no such container: box"})");
      }
    } else if (line.starts_with(std::string("DELETE /v1.41/containers/") + kId + "?")) {
      // Only the id is matched here. The query of the removal is checked by the test, which
      // compares complete request lines. A 204 carries no body.
      StandInDaemon::respond(s, remove_status, remove_status == 204 ? "No Content" : "Error",
                             remove_status == 204 ? "" : R"({"message":"driver busy"})");
    } else {
      StandInDaemon::respond(s, 404, "Not Found", R"({"message":"No such object"})");
    }
  }
};

}  // namespace

// Each case has a fresh daemon and checks two things: the text the start fails with, and the exact
// list of requests. For a container that is left alone, the list with the inspection as its only
// entry is the proof that no removal was tried.
TEST(StaleContainer, OnlyOursWithoutALiveOwnerIsRemovedAndTheRestFailsTheStart) {
  Sleeper live;
  Sleeper ended;
  Sleeper zombie;
  ASSERT_GT(live.pid, 0);
  ended.end();
  // The start time is taken before the process becomes a zombie. The labels then hold a pid that
  // still exists with a start time that fits, so a check of those two alone could take the owner
  // for alive.
  const auto zombie_started = kp::process_start_time(zombie.pid);
  ASSERT_TRUE(zombie.make_zombie());
  const std::string host = kp::this_machine().host;
  const std::string inspect = "GET /v1.41/containers/box/json HTTP/1.1";
  // The removal is forced because the container may still be running, and v=false keeps its
  // anonymous volumes.
  const std::string removal =
      std::string("DELETE /v1.41/containers/") + kId + "?v=false&force=true&link=false HTTP/1.1";

  struct Case {
    const char* name;
    int inspect_status;
    std::string inspected_name;
    Labels labels;
    std::vector<std::string> requests;
    std::string abort;  // "<no abort>" when the start goes on
  };
  // In the id prefix case the labels alone would allow a removal, since the owner is gone; only
  // the differing name protects that container. The last two texts take pid and host from the
  // labels, which is why the one for another machine says build-7 and not this host.
  const std::vector<Case> cases = {
      {"no such container", 404, "box", {}, {inspect}, "<no abort>"},
      {"inspection fails otherwise: the create will tell", 500, "box", {}, {inspect}, "<no abort>"},
      {"ours, owner gone", 200, "box", owned_by(ended.pid), {inspect, removal}, "<no abort>"},
      {"ours, this process", 200, "box", kc::ownership_labels(), {inspect, removal}, "<no abort>"},
      {"ours, the owner killed and not reaped yet (a zombie)",
       200,
       "box",
       owned_by(zombie.pid, zombie_started),
       {inspect, removal},
       "<no abort>"},
      {"the name resolved as another container's id prefix",
       200,
       "other",
       owned_by(ended.pid),
       {inspect},
       "<no abort>"},
      {"someone else's",
       200,
       "box",
       {{"team", "theirs"}},
       {inspect},
       "container 'box' already exists and was not created by kelvo; it is left alone (remove it or choose "
       "another name)"},
      {"ours, a live owner elsewhere",
       200,
       "box",
       owned_by(live.pid),
       {inspect},
       "container 'box' belongs to a running kelvo process (pid " + std::to_string(live.pid) + " on host " +
           host + "); it is left alone (use another identifier, or wait for that process to end)"},
      {"ours, another machine",
       200,
       "box",
       owned_by(ended.pid, std::nullopt, "0ther", "build-7"),
       {inspect},
       "container 'box' belongs to a kelvo process on another machine (pid " + std::to_string(ended.pid) +
           " on host build-7); it is left alone (remove it there, or use another identifier)"},
  };
  for (const auto& c : cases) {
    StaleDaemon daemon;
    daemon.inspect_status = c.inspect_status;
    daemon.inspected_name = c.inspected_name;
    daemon.labels = c.labels;
    // abort_text runs the coroutine to its end and returns the message of the abort, or "<no
    // abort>" when it finishes normally.
    EXPECT_EQ(abort_text(kc::remove_existing_container(daemon.d.context(), "box")), c.abort) << c.name;
    EXPECT_EQ(daemon.d.requests(), c.requests) << c.name;
  }
}

TEST(StaleContainer, AFailedRemovalOfOursLetsTheStartGoOn) {
  // These stand for a container that vanished in between, a conflict and a plain daemon error.
  // None of them may abort the start: if the name is still taken, Docker refuses the create that
  // follows.
  for (const int status : {404, 409, 500}) {
    StaleDaemon daemon;
    daemon.inspect_status = 200;
    daemon.labels = kc::ownership_labels();
    daemon.remove_status = status;
    EXPECT_EQ(abort_text(kc::remove_existing_container(daemon.d.context(), "box")), "<no abort>") << status;
    // Two requests are one inspection and one removal, so a failed removal is not tried again.
    EXPECT_EQ(daemon.d.requests().size(), 2u) << status;
  }
}

TEST(StaleContainer, AManagedContainerThatMustLeaveOneAloneCreatesNothing) {
  StaleDaemon daemon;
  daemon.inspect_status = 200;
  daemon.labels = {{"team", "theirs"}};
  kc::ManagedContainer managed(daemon.d.context(), std::nullopt);
  kd::ContainerRequest request;
  request.image_name = "example/box";
  request.name = "box";
  request.platform = std::string();
  // The lambda's captures live in the closure object, not in the coroutine it returns. The
  // temporary closure lasts until the end of this statement and abort_text finishes the coroutine
  // within it, so do not split the call from the wait.
  EXPECT_THAT(abort_text([&]() -> awaitable<void> { co_await managed.start(request, "start box"); }()),
              HasSubstr("container 'box' already exists and was not created by kelvo"));
  // The image is looked up at the same time as the name; nothing is created or removed.
  const auto requests = daemon.d.requests();
  // The image lookup runs alongside, so its place in the list is not fixed. The checks therefore
  // ask what is present or absent and do not compare the list as a whole.
  EXPECT_THAT(requests, Contains("GET /v1.41/containers/box/json HTTP/1.1"));
  EXPECT_THAT(requests, Not(Contains(HasSubstr("/containers/create"))));
  EXPECT_THAT(requests, Not(Contains(StartsWith("DELETE "))));
  // With no container held, there is nothing for the object to remove later, least of all the
  // container that belongs to someone else.
  EXPECT_FALSE(managed.holds_container());
}

// ---------------------------------------------------------------------------------------------------------
// What is created carries the labels; which networks a last user removes

namespace {

// A daemon for a start and a network: the network is missing (then created) unless `network_labels` says it
// is in place; every image is present; every create answers an id.
struct CreateDaemon {
  // Without a value the network does not exist; an empty set of labels would be a network in place
  // that carries none. The two lead to different answers.
  std::optional<Labels> network_labels;
  StandInDaemon d{"1.41", [this](const std::string& line, StandInDaemon::socket& s) { answer(line, s); }};

  void answer(const std::string& line, StandInDaemon::socket& s) {
    if (line.starts_with("GET /v1.41/networks/")) {
      if (network_labels) {
        StandInDaemon::respond(
            s, 200, "OK",
            R"({"Id":"n1","Name":"net","Driver":"bridge","Labels":)" + labels_json(*network_labels) + "}");
      } else {
        StandInDaemon::respond(s, 404, "Not Found", R"({"message":"network not found"})");
      }
    } else if (line.starts_with("POST /v1.41/networks/create ")) {
      StandInDaemon::respond(s, 201, "Created", R"({"Id":"n1"})");
    } else if (line.starts_with("DELETE /v1.41/networks/")) {
      StandInDaemon::respond(s, 204, "No Content");
    } else if (line.starts_with("POST /v1.41/containers/create")) {
      // No space ends this prefix, unlike the one for networks, because a container create can
      // carry its name in a query.
      StandInDaemon::respond(s, 201, "Created", R"({"Id":"c1"})");
    } else if (line.starts_with("DELETE /v1.41/containers/c1?")) {
      StandInDaemon::respond(s, 204, "No Content");
    } else {
      StandInDaemon::respond(s, 404, "Not Found", R"({"message":"No such object"})");
    }
  }

  std::vector<std::string> body_labels_of(std::string_view request_start) {
    std::vector<std::string> out;
    // Requests and bodies run in parallel: the body at index i belongs to the request at index i.
    // The labels of every matching request go into one list, so an unexpected second create makes
    // the list too long and fails the comparison. A body without "Labels" makes at() throw, which
    // fails the test as well.
    const auto requests = d.requests();
    const auto bodies = d.bodies();
    for (std::size_t i = 0; i < requests.size(); ++i) {
      if (!requests[i].starts_with(request_start)) continue;
      const auto labels = json::parse(bodies[i]).as_object().at("Labels").as_object();
      for (const auto& kv : labels)
        out.push_back(std::string(kv.key()) + "=" + std::string(kv.value().as_string()));
    }
    return out;
  }
};

// Produces the same "key=value" entries as body_labels_of. The two lists are compared in order, so
// the labels must be sent in the order in which Labels iterates.
std::vector<std::string> as_list(Labels labels) {
  std::vector<std::string> out;
  for (const auto& [k, v] : labels) out.push_back(k + "=" + v);
  return out;
}

}  // namespace

TEST(CreatedObjects, ContainersAndNetworksCarryOurLabels) {
  CreateDaemon daemon;
  const std::string network = kc::unique_container_name("kelvo-test-own", "net");
  kc::ManagedContainer managed(daemon.d.context(), network);
  run(managed.join_network());
  kd::ContainerRequest request;
  request.image_name = "example/box";
  request.labels = {{"team", "a"}};
  // The expected list below has no toolkit label, so a container that carried one would fail the
  // comparison.
  request.managed_by = false;  // as the containerized component asks
  run(managed.create(daemon.d.client(), request, kd::ContainerCreateOptions{}));

  // The network is compared before "team" is added to the expectation. That shows the request's
  // own labels go to the container and not to the network.
  Labels expected = kc::ownership_labels();
  EXPECT_EQ(daemon.body_labels_of("POST /v1.41/networks/create "), as_list(expected));
  expected["team"] = "a";
  EXPECT_EQ(daemon.body_labels_of("POST /v1.41/containers/create"), as_list(expected));
  // The container goes first, because Docker refuses to remove a network that still has a
  // container attached.
  run(managed.remove());
  run(managed.leave_network());
}

TEST(CreatedObjects, ALastUserRemovesOnlyANetworkItMayRemove) {
  Sleeper live;
  Sleeper ended;
  ended.end();
  struct Case {
    const char* name;
    std::optional<Labels> in_place;  // none: missing, so this process creates it
    bool removed;
  };
  const Case cases[] = {
      {"created by this process", std::nullopt, true},
      {"found in place, ours, owner gone", owned_by(ended.pid), true},
      {"found in place, made by this process before", kc::ownership_labels(), true},
      {"found in place, someone else's", Labels{{"team", "theirs"}}, false},
      {"found in place, ours, a live owner", owned_by(live.pid), false},
      {"found in place, ours, another machine", owned_by(ended.pid, std::nullopt, "0ther"), false},
  };
  for (const auto& c : cases) {
    CreateDaemon daemon;
    daemon.network_labels = c.in_place;
    // A new name for each case keeps the users counted for one case from mattering to the next.
    const std::string network = kc::unique_container_name("kelvo-test-own", "net");
    // One acquire and one release make this the first and also the last user, so the release alone
    // decides whether the network is removed.
    run(kc::acquire_network(daemon.d.context(), network));
    run(kc::release_network(daemon.d.context(), network));
    bool deleted = false;
    for (const auto& r : daemon.d.requests()) deleted = deleted || r.starts_with("DELETE /v1.41/networks/");
    EXPECT_EQ(deleted, c.removed) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------------------
// Reclaiming orphans

namespace {

// One object of a list answer, used for containers and networks alike, with the status its removal
// will get.
struct Listed {
  std::string id;
  std::string name;
  Labels labels;
  int remove_status = 204;
};

// Lists the containers and networks given (whatever the filter: the test sees what the filter asked) and
// answers their removals as scripted.
struct ReclaimDaemon {
  std::vector<Listed> containers;
  std::vector<Listed> networks;
  // Applies to the container list only; the network list answers 200 whatever this says.
  int list_status = 200;
  StandInDaemon d{"1.41", [this](const std::string& line, StandInDaemon::socket& s) { answer(line, s); }};

  static std::string status_reason(int status) { return status < 300 ? "OK" : "Error"; }

  void answer(const std::string& line, StandInDaemon::socket& s) {
    if (line.starts_with("GET /v1.41/containers/json?")) {
      if (list_status != 200) return StandInDaemon::respond(s, list_status, "Error", R"({"message":"down"})");
      json::array a;
      for (const auto& c : containers) {
        json::object o;
        o["Id"] = c.id;
        // Docker lists a container's names as an array, each with a leading slash, whereas a
        // network has a single plain name. The events the tests expect show the container's name
        // without the slash.
        o["Names"] = json::array{"/" + c.name};
        // Parsing the text again nests the labels as an object; assigning the text itself would
        // send them as one quoted string.
        o["Labels"] = json::parse(labels_json(c.labels));
        a.push_back(std::move(o));
      }
      StandInDaemon::respond(s, 200, "OK", json::serialize(a));
    } else if (line.starts_with("GET /v1.41/networks?")) {
      json::array a;
      for (const auto& n : networks) {
        json::object o;
        o["Id"] = n.id;
        o["Name"] = n.name;
        o["Labels"] = json::parse(labels_json(n.labels));
        a.push_back(std::move(o));
      }
      StandInDaemon::respond(s, 200, "OK", json::serialize(a));
    } else if (line.starts_with("DELETE /v1.41/containers/")) {
      for (const auto& c : containers) {
        // The "?" marks the end of the id, so an id that is the beginning of another cannot match
        // it. Network removals have no query, and a space does the same job there.
        if (line.starts_with("DELETE /v1.41/containers/" + c.id + "?"))
          return StandInDaemon::respond(s, c.remove_status, status_reason(c.remove_status),
                                        c.remove_status < 300 ? "" : R"({"message":"refused"})");
      }
      StandInDaemon::respond(s, 404, "Not Found", R"({"message":"No such container"})");
    } else if (line.starts_with("DELETE /v1.41/networks/")) {
      for (const auto& n : networks) {
        if (line.starts_with("DELETE /v1.41/networks/" + n.id + " "))
          return StandInDaemon::respond(s, n.remove_status, status_reason(n.remove_status),
                                        n.remove_status < 300 ? "" : R"({"message":"has active endpoints"})");
      }
      StandInDaemon::respond(s, 404, "Not Found", R"({"message":"No such network"})");
    } else {
      StandInDaemon::respond(s, 404, "Not Found", R"({"message":"No such object"})");
    }
  }

  std::vector<std::string> deletions() {
    std::vector<std::string> out;
    for (const auto& r : d.requests()) {
      // Position 7 is just past "DELETE ", so the search skips that first space and stops at the
      // query or at the space before the HTTP version. "DELETE /v1.41/containers/c-gone?v=false
      // HTTP/1.1" becomes "DELETE /v1.41/containers/c-gone".
      if (r.starts_with("DELETE ")) out.push_back(r.substr(0, r.find_first_of("? ", 7)));
    }
    return out;
  }
};

const char* level_text(kelvo::events::Level level) {
  switch (level) {
    case kelvo::events::Level::Error:
      return "ERROR";
    case kelvo::events::Level::Warn:
      return "WARN";
    case kelvo::events::Level::Info:
      return "INFO";
    case kelvo::events::Level::Debug:
      return "DEBUG";
    case kelvo::events::Level::Trace:
      return "TRACE";
  }
  return "?";
}

// Turns the ownership events into lines such as "WARN orphan removal failed stuck-db". The log is
// shared by the whole process, so a test clears it before the call it wants to observe.
std::vector<std::string> reclaim_events() {
  std::vector<std::string> out;
  for (const auto& e : EventLog::instance().with_target("kelvo_container::ownership")) {
    // An event with neither field ends in "<absent>", as the one for a failed scan does.
    const std::string what = e.has("container") ? e.field("container") : e.field("network");
    out.push_back(std::string(level_text(e.level)) + " " + e.message() + " " + what);
  }
  return out;
}

}  // namespace

TEST(ReclaimOrphans, RemovesWhatOwnersThatAreGoneLeftAndNothingElse) {
  Sleeper live;
  Sleeper ended;
  Sleeper zombie;
  ended.end();
  ASSERT_TRUE(zombie.make_zombie());
  ReclaimDaemon daemon;
  // Two entries get past the daemon's filter and must be spared by the code itself: c-host has
  // this machine's id but another host, and c-live has a running owner. c-mine is spared too,
  // although the stale-name rule would remove it, because this process may still be using it. The
  // 409 and 500 come before c-zombie, so its removal also shows that a failed removal does not end
  // the pass.
  daemon.containers = {
      {"c-gone", "orders-db-ex0001", owned_by(ended.pid)},
      {"c-live", "live-db", owned_by(live.pid)},
      {"c-mine", "my-db", kc::ownership_labels()},
      {"c-host", "their-db", owned_by(ended.pid, std::nullopt, kp::this_machine().machine, "other-host")},
      {"c-raced", "raced-db", owned_by(ended.pid), 409},
      {"c-stuck", "stuck-db", owned_by(ended.pid), 500},
      {"c-zombie", "killed-db", owned_by(zombie.pid)},
  };
  daemon.networks = {
      {"n-gone", "kelvo-net-gone", owned_by(ended.pid)},
      {"n-live", "kelvo-net-live", owned_by(live.pid)},
      {"n-used", "kelvo-net-used", owned_by(ended.pid), 403},
  };
  EventLog::instance().clear();
  run(kc::reclaim_orphans(daemon.d.context()));

  const auto requests = daemon.d.requests();
  // Calling front() on an empty vector is undefined, so the test stops here if nothing was asked.
  ASSERT_GE(requests.size(), 2u);
  // One filtered list of each kind: ours, of this machine.
  const std::string filter =
      kelvo::percent_encode(R"({"label":["org.kelvo.owned=true","org.kelvo.owner-machine=)" +
                            kp::this_machine().machine + R"("]})");
  EXPECT_EQ(requests.front(), "GET /v1.41/containers/json?all=true&filters=" + filter + " HTTP/1.1");
  // ElementsAre fixes the order and rules out extra removals. Containers go before networks, since
  // a network cannot be removed while a container is attached to it.
  EXPECT_THAT(daemon.deletions(),
              ElementsAre("DELETE /v1.41/containers/c-gone", "DELETE /v1.41/containers/c-raced",
                          "DELETE /v1.41/containers/c-stuck", "DELETE /v1.41/containers/c-zombie",
                          "DELETE /v1.41/networks/n-gone", "DELETE /v1.41/networks/n-used"));
  EXPECT_THAT(requests, ::testing::Contains("GET /v1.41/networks?filters=" + filter + " HTTP/1.1"));
  // The level follows the status of the removal: success is INFO, the 409 of a container and the
  // 403 of a network in use are a DEBUG skip, and the 500 is a WARN.
  EXPECT_THAT(
      reclaim_events(),
      ElementsAre("INFO removed orphaned container orders-db-ex0001", "DEBUG orphan removal skipped raced-db",
                  "WARN orphan removal failed stuck-db", "INFO removed orphaned container killed-db",
                  "INFO removed orphaned network kelvo-net-gone",
                  "DEBUG orphan removal skipped kelvo-net-used"));
}

TEST(ReclaimOrphans, NothingLeftCostsTwoListsAndADaemonThatFailsOneList) {
  {
    ReclaimDaemon daemon;
    EventLog::instance().clear();
    run(kc::reclaim_orphans(daemon.d.context()));
    EXPECT_EQ(daemon.d.requests().size(), 2u);
    EXPECT_THAT(reclaim_events(), IsEmpty());
  }
  {
    Sleeper ended;
    ended.end();
    ReclaimDaemon daemon;
    daemon.list_status = 500;
    // This network would be removed if the pass got that far, so the empty list of deletions shows
    // that it stopped at the failed container list.
    daemon.networks = {{"n-gone", "kelvo-net-gone", owned_by(ended.pid)}};
    EventLog::instance().clear();
    run(kc::reclaim_orphans(daemon.d.context()));
    EXPECT_THAT(daemon.deletions(), IsEmpty()) << "nothing is removed after a failed container list";
    EXPECT_THAT(reclaim_events(), ElementsAre("DEBUG orphan scan skipped <absent>"));
  }
}

namespace {

// Serves every connection on a thread of its own, for a start beside the reclaim. The container list is held
// until the start's stale-name lookup has arrived (at most a second), and lists one container of a gone
// owner, whose removal takes 200 ms; the network list holds one network of that owner. The start's network
// lookup and container create note whether both orphans had been removed by then.
struct BesideDaemon {
  Labels orphan_labels;
  // Guards the flags and the three observations below, which are written by the handler's threads
  // and read by the test.
  std::mutex m;
  std::condition_variable arrived;
  bool name_looked_up = false;
  bool container_reclaimed = false;
  bool network_reclaimed = false;
  // These stay empty until the request in question arrives, so a request that was never made can
  // be told from one that came too early.
  std::optional<bool> lookup_while_listing;
  std::optional<bool> reclaimed_before_network_lookup;
  std::optional<bool> reclaimed_before_create;
  // Concurrent serving is essential: the container list waits inside its handler for the name
  // lookup. Served one after the other, the lookup could not arrive until the wait had run out,
  // and lookup_while_listing would be false whatever the code did.
  StandInDaemon d{"1.41", [this](const std::string& line, StandInDaemon::socket& s) { answer(line, s); },
                  StandInDaemon::Serving::concurrently};

  explicit BesideDaemon(Labels labels) : orphan_labels(std::move(labels)) {}

  // Reads both flags without locking, so the caller must hold m.
  bool reclaimed() { return container_reclaimed && network_reclaimed; }

  void answer(const std::string& line, StandInDaemon::socket& s) {
    if (line.starts_with("GET /v1.41/containers/json?")) {
      {
        std::unique_lock lock(m);
        // The wait returns the value of its condition: true at once if the lookup has already
        // arrived, false if the second passes without it.
        lookup_while_listing =
            arrived.wait_for(lock, std::chrono::seconds(1), [&] { return name_looked_up; });
      }
      StandInDaemon::respond(
          s, 200, "OK",
          R"([{"Id":"c-orphan","Names":["/orders-db"],"Labels":)" + labels_json(orphan_labels) + "}]");
    } else if (line.starts_with("GET /v1.41/containers/box/json ")) {
      {
        // The flag is set under the lock before the notification, so the waiting list handler
        // cannot miss it between its check and its sleep.
        std::lock_guard lock(m);
        name_looked_up = true;
      }
      arrived.notify_all();
      StandInDaemon::respond(s, 404, "Not Found", R"({"message":"No such container"})");
    } else if (line.starts_with("DELETE /v1.41/containers/c-orphan?")) {
      // The delay comes before the flag is set. A start that did not wait for the removals would
      // very likely reach its network lookup within these 200 ms and record false. The flag is set
      // before the answer goes out, so a client that has the answer can rely on it.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      {
        std::lock_guard lock(m);
        container_reclaimed = true;
      }
      StandInDaemon::respond(s, 204, "No Content");
    } else if (line.starts_with("GET /v1.41/networks?")) {
      StandInDaemon::respond(
          s, 200, "OK",
          R"([{"Id":"n-orphan","Name":"kelvo-net-gone","Labels":)" + labels_json(orphan_labels) + "}]");
    } else if (line.starts_with("DELETE /v1.41/networks/n-orphan ")) {
      {
        std::lock_guard lock(m);
        network_reclaimed = true;
      }
      StandInDaemon::respond(s, 204, "No Content");
    } else if (line.starts_with("GET /v1.41/networks/")) {
      {
        std::lock_guard lock(m);
        reclaimed_before_network_lookup = reclaimed();
      }
      StandInDaemon::respond(s, 404, "Not Found", R"({"message":"network not found"})");
    } else if (line.starts_with("POST /v1.41/networks/create ")) {
      StandInDaemon::respond(s, 201, "Created", R"({"Id":"n1"})");
    } else if (line.starts_with("GET /v1.41/images/")) {
      StandInDaemon::respond(s, 200, "OK", "{}");
    } else if (line.starts_with("POST /v1.41/containers/create")) {
      {
        std::lock_guard lock(m);
        reclaimed_before_create = reclaimed();
      }
      StandInDaemon::respond(s, 201, "Created", R"({"Id":"c1"})");
    } else if (line.starts_with("POST /v1.41/containers/c1/start ")) {
      StandInDaemon::respond(s, 204, "No Content");
    } else if (line.starts_with("GET /v1.41/containers/c1/json ")) {
      StandInDaemon::respond(s, 200, "OK",
                             R"({"Id":"c1","Name":"/box","State":{"Status":"running","Running":true},)"
                             R"("NetworkSettings":{"Ports":{}}})");
    } else if (line.starts_with("DELETE /v1.41/")) {
      // Takes the removals of the start's own container and network at the end of the test. It has
      // to stay below the two orphan branches, because its prefix matches their requests too and
      // they would no longer set their flags.
      StandInDaemon::respond(s, 204, "No Content");
    } else {
      StandInDaemon::respond(s, 404, "Not Found", R"({"message":"No such object"})");
    }
  }
};

}  // namespace

// An open reclaims beside its own start: the reclaim's scan does not hold up the start's lookups, and the
// start's network and container are made only once the orphans are gone (nothing it joins can be removed
// under it, nothing removed is still in its way).
TEST(ReclaimOrphans, BesideAStartTheScanOverlapsItsLookupsAndTheRemovalsComeBeforeItsCreates) {
  Sleeper ended;
  ended.end();
  BesideDaemon daemon(owned_by(ended.pid));
  auto context = daemon.d.context(std::chrono::seconds(5));
  const std::string network = kc::unique_container_name("kelvo-test-own", "net");
  kc::ManagedContainer managed(context, network);
  kd::ContainerRequest request;
  request.image_name = "example/box";
  request.name = "box";
  request.platform = std::string();
  // The closure is kept in a variable because the coroutine reaches managed and request through
  // it, and it must outlive the run.
  auto start = [&]() -> awaitable<void> { co_await managed.start(request, "start box"); };
  EventLog::instance().clear();
  run(kc::run_beside_reclaim(context, start(), std::chrono::seconds(10)));
  EXPECT_TRUE(managed.holds_container());
  {
    // The daemon is still serving on its own threads, so the observations are read under its lock.
    // The block releases it before the cleanup below, whose requests need the handler again.
    std::lock_guard lock(daemon.m);
    ASSERT_TRUE(daemon.lookup_while_listing.has_value());
    EXPECT_TRUE(*daemon.lookup_while_listing) << "the start's lookups waited for the reclaim's scan";
    // Comparing with a filled optional fails both when the value is false and when the request
    // never came.
    EXPECT_EQ(daemon.reclaimed_before_network_lookup, std::optional<bool>(true));
    EXPECT_EQ(daemon.reclaimed_before_create, std::optional<bool>(true));
  }
  EXPECT_THAT(reclaim_events(), ElementsAre("INFO removed orphaned container orders-db",
                                            "INFO removed orphaned network kelvo-net-gone"));
  run(managed.remove());
  run(managed.leave_network());
}

// What the work beside the reclaim throws comes back once the reclaim has ended; the reclaim is not cut
// short.
TEST(ReclaimOrphans, AFailureBesideItComesBackAfterTheReclaim) {
  Sleeper ended;
  ended.end();
  ReclaimDaemon daemon;
  daemon.containers = {{"c-gone", "orders-db", owned_by(ended.pid)}};
  auto fails = []() -> awaitable<void> {
    throw kelvo::Abort("the open failed");
    // Never reached, but it makes the lambda a coroutine. Without it the body would be an ordinary
    // function that throws as soon as fails() is called, before run_beside_reclaim has started,
    // and the test would no longer cover a failure beside the reclaim.
    co_return;
  };
  EXPECT_EQ(abort_text(kc::run_beside_reclaim(daemon.d.context(), fails(), std::chrono::seconds(10))),
            "the open failed");
  // The removal is on record although the other work failed, which shows that the reclaim was
  // carried through.
  EXPECT_THAT(daemon.deletions(), ElementsAre("DELETE /v1.41/containers/c-gone"));
}
