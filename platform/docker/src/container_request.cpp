/*
 * Turns a container request into the JSON body of the engine's create call, and fills such a
 * request from an image description. The "port/protocol" key ties the two ends together: exposed
 * ports and bindings are written under it, and the published host port is later looked up by it in
 * the container's state. Most options the request leaves unset are omitted from the body, so the
 * engine applies the image's settings or its own defaults.
 */
#include "kelvo/platform/docker/container.hpp"

#include <fmt/format.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <string>

namespace kelvo::docker {

namespace json = boost::json;

namespace {

// The engine takes durations as integer nanoseconds; a negative one is sent as 0.
std::int64_t saturated_ns(std::chrono::nanoseconds d) {
  return d.count() < 0 ? 0 : static_cast<std::int64_t>(d.count());
}

json::array string_array(const std::vector<std::string>& v) {
  json::array a;
  for (const auto& s : v) a.emplace_back(s);
  return a;
}

}  // namespace

// An empty protocol counts as tcp: port 80 gives "80/tcp".
std::string ContainerPort::key() const {
  return fmt::format("{}/{}", port, protocol.empty() ? "tcp" : protocol);
}

Result<std::uint16_t> ContainerState::host_port(ContainerPort port) const {
  auto it = info_.ports.find(port.key());
  if (it != info_.ports.end()) {
    // An IPv4 binding first: the loopback address is what "localhost" reaches for sure.
    for (const auto& m : it->second) {
      if (m.host_port != 0 && m.host_ip.find(':') == std::string::npos) return m.host_port;
    }
    // No IPv4 binding had a port, so an IPv6 one will do; host port 0 means not published and is
    // skipped.
    for (const auto& m : it->second) {
      if (m.host_port != 0) return m.host_port;
    }
  }
  return make_error(fmt::format("container port {} is not published to a host port", port.key()));
}

std::string ContainerRequest::image_reference() const {
  if (image_tag.empty()) return image_name;
  return image_name + ":" + image_tag;
}

ContainerRequest ContainerRequest::from_image(std::shared_ptr<const ContainerImage> image) {
  ContainerRequest r;
  r.image_name = image->repository_name();
  r.image_tag = image->repository_tag();
  r.env = image->environment();
  if (auto ep = image->entry_point()) r.entrypoint = std::vector<std::string>{*ep};
  r.cmd = image->command_arguments();
  r.exposed_ports = image->exposed_ports();
  r.wait_conditions = image->readiness_conditions();
  // The callback captures the shared pointer, so the image lives as long as any copy of the
  // request.
  r.commands_after_start = [image](const ContainerState& s) { return image->commands_after_start(s); };
  return r;
}

json::object create_container_body(const ContainerRequest& r, std::string_view default_ip) {
  json::object body;
  body["Image"] = r.image_reference();
  if (!r.env.empty()) {
    json::array env;
    for (const auto& [k, v] : r.env) env.emplace_back(k + "=" + v);
    body["Env"] = std::move(env);
  }
  if (!r.cmd.empty()) body["Cmd"] = string_array(r.cmd);
  // Unlike the command, an entrypoint that is set but empty is still sent, as an empty array.
  if (r.entrypoint) body["Entrypoint"] = string_array(*r.entrypoint);
  if (r.managed_by || !r.labels.empty()) {
    json::object labels;
    for (const auto& [k, v] : r.labels) labels[k] = v;
    // Written after the request's own labels, so it wins over one with the same key.
    if (r.managed_by) labels[managed_by_label] = managed_by_value;
    body["Labels"] = std::move(labels);
  }

  json::object exposed;
  json::object bindings;
  for (const auto& b : r.port_bindings) {
    auto key = b.container.key();
    exposed[key] = json::object();
    json::object one;
    one["HostIp"] = b.host_ip.empty() ? std::string(default_ip) : b.host_ip;
    // An empty HostPort asks the engine to pick a free port.
    one["HostPort"] = b.host_port == 0 ? std::string() : std::to_string(b.host_port);
    // Bindings of the same container port share one list, so 80/tcp can be published on both 8080
    // and 8081.
    auto& list = bindings[key];
    if (!list.is_array()) list = json::array();
    list.as_array().push_back(std::move(one));
  }
  // Every exposed port is reachable from here: those without a binding get a free host port.
  for (const auto& p : r.exposed_ports) {
    auto key = p.key();
    exposed[key] = json::object();
    // A port with an explicit binding keeps just that: with 80 bound to 8080 and both 80 and 443
    // exposed, only 443 gets a free port.
    if (!bindings.contains(key)) {
      json::object one;
      one["HostIp"] = default_ip;
      one["HostPort"] = "";
      bindings[key] = json::array{std::move(one)};
    }
  }
  if (!exposed.empty()) body["ExposedPorts"] = std::move(exposed);

  json::object host;
  if (!r.binds.empty()) host["Binds"] = string_array(r.binds);
  if (r.network) host["NetworkMode"] = *r.network;
  if (!bindings.empty()) host["PortBindings"] = std::move(bindings);
  if (!r.extra_hosts.empty()) host["ExtraHosts"] = string_array(r.extra_hosts);
  body["HostConfig"] = std::move(host);

  // The endpoint is keyed by the same network name as NetworkMode. Aliases belong to that
  // endpoint, so without a network they are not sent.
  if (r.network) {
    json::object endpoint_settings;
    if (!r.network_aliases.empty()) endpoint_settings["Aliases"] = string_array(r.network_aliases);
    json::object endpoints;
    endpoints[*r.network] = std::move(endpoint_settings);
    json::object networking;
    networking["EndpointsConfig"] = std::move(endpoints);
    body["NetworkingConfig"] = std::move(networking);
  }

  if (r.healthcheck) {
    const auto& h = *r.healthcheck;
    json::object hc;
    hc["Test"] = string_array(h.test);
    if (h.interval) hc["Interval"] = saturated_ns(*h.interval);
    if (h.timeout) hc["Timeout"] = saturated_ns(*h.timeout);
    if (h.retries) hc["Retries"] = *h.retries;
    if (h.start_period) hc["StartPeriod"] = saturated_ns(*h.start_period);
    if (h.start_interval) hc["StartInterval"] = saturated_ns(*h.start_interval);
    body["Healthcheck"] = std::move(hc);
  }
  return body;
}

}  // namespace kelvo::docker
