// The shapes of the configuration records: keys in declared order, presence, forms and expected names.
#pragma once

#include "kelvo/config/codec.hpp"
#include "kelvo/config/records.hpp"

namespace kelvo::config::json {

using namespace kelvo::config;

// LocalStack resources
KELVO_JSON_RECORD(QueueSpecConfig, "struct QueueSpecConfig", true, required("name", &R::name),
                  defaulted("fifo", &R::fifo));
// The quoted text after the type is what errors print after `expected`, so changing it changes
// reader texts. Key order matters too: a record marked true can also be read from a list, whose
// elements fill the keys in this order. Here that is name, runtime, handler, source_dir and then
// environment, which may be left off the end.
KELVO_JSON_RECORD(LambdaSpecConfig, "struct LambdaSpecConfig", true, required("name", &R::name),
                  required("runtime", &R::runtime), required("handler", &R::handler),
                  required("source_dir", &R::source_dir), defaulted("environment", &R::environment));
KELVO_JSON_RECORD(EventBusSpecConfig, "struct EventBusSpecConfig", true, required("name", &R::name));
// event_bus may be absent from an object, but a list fills positions without gaps, so one that
// gives event_pattern and targets must give an event_bus before them.
KELVO_JSON_RECORD(EventRuleSpecConfig, "struct EventRuleSpecConfig", true, required("name", &R::name),
                  defaulted("event_bus", &R::event_bus), required("event_pattern", &R::event_pattern),
                  required("targets", &R::targets));
KELVO_JSON_RECORD(EventRuleTargetKind::SqsQueue, "struct variant EventRuleTargetKind::SqsQueue", true,
                  required("queue_name", &R::queue_name));
KELVO_JSON_RECORD(EventRuleTargetKind::Lambda, "struct variant EventRuleTargetKind::Lambda", true,
                  required("function_name", &R::function_name));
// Kind names are tied to the alternatives of `value` by position, and a number may stand for a
// name: 0 is sqs_queue and 1 is lambda. Keep both orders in step.
KELVO_JSON_TAGGED(EventRuleTargetKind, "internally tagged enum EventRuleTargetKind", "kind", value,
                  "sqs_queue", "lambda");
// The kind's own keys lie in the same object as target_id, as in {"target_id": "t", "kind":
// "lambda", "function_name": "f"}, so a key added here must not share a name with a key of a kind.
KELVO_JSON_FLAT(EventRuleTargetConfig, "struct EventRuleTargetConfig", kind,
                required("target_id", &R::target_id));

// Dependencies
KELVO_JSON_NAMES(MssqlEncryption, "off", "on");
// The names carry no enumerator beside them, so their order has to follow the enum's.
KELVO_JSON_NAMES(OAuthTransport, "tls", "http");

// identifier is the one key that must be there; an optional key that is absent or null leaves its
// field unset. `image` holds the tag, which check_dependency_names tests apart from image_name.
KELVO_JSON_RECORD(DependencyConfig::Postgres, "struct variant DependencyConfig::Postgres", true,
                  required("identifier", &R::identifier), optional("image_name", &R::image_name),
                  optional("image", &R::image), optional("port", &R::port),
                  optional("database_name", &R::database_name),
                  optional("database_username", &R::database_username),
                  optional("database_password", &R::database_password),
                  optional("container_name", &R::container_name),
                  optional("startup_sql_scripts", &R::startup_sql_scripts));
KELVO_JSON_RECORD(DependencyConfig::Mssql, "struct variant DependencyConfig::Mssql", true,
                  required("identifier", &R::identifier), optional("image_name", &R::image_name),
                  optional("image", &R::image), optional("port", &R::port),
                  optional("database_name", &R::database_name),
                  optional("database_username", &R::database_username),
                  optional("database_password", &R::database_password),
                  optional("container_name", &R::container_name),
                  optional("startup_sql_scripts", &R::startup_sql_scripts),
                  optional("encryption", &R::encryption));
KELVO_JSON_RECORD(DependencyConfig::Kafka, "struct variant DependencyConfig::Kafka", true,
                  required("identifier", &R::identifier), optional("image_name", &R::image_name),
                  optional("flavor", &R::flavor), optional("port", &R::port),
                  optional("container_name", &R::container_name), optional("topics", &R::topics));
// The tag is spelled `image_tag` here and `image` in the Postgres, Mssql, Temporal and Smtp
// records; both spellings lead to check_image_tag, but neither is an alias of the other.
KELVO_JSON_RECORD(DependencyConfig::Http, "struct variant DependencyConfig::Http", true,
                  required("identifier", &R::identifier), optional("image_name", &R::image_name),
                  optional("image_tag", &R::image_tag), optional("port", &R::port),
                  optional("container_name", &R::container_name));
KELVO_JSON_RECORD(DependencyConfig::Localstack, "struct variant DependencyConfig::Localstack", true,
                  required("identifier", &R::identifier), optional("port", &R::port),
                  optional("image_name", &R::image_name), optional("image_tag", &R::image_tag),
                  optional("container_name", &R::container_name), optional("services", &R::services),
                  optional("queues", &R::queues), optional("lambdas", &R::lambdas),
                  optional("event_buses", &R::event_buses), optional("event_rules", &R::event_rules));
// The one dependency kind without image or container keys. Certificate and private key are
// separate optionals: one without the other still reads.
KELVO_JSON_RECORD(DependencyConfig::Oauth, "struct variant DependencyConfig::Oauth", true,
                  required("identifier", &R::identifier), optional("port", &R::port),
                  optional("listen_ip", &R::listen_ip),
                  optional("server_tls_certificate_pem", &R::server_tls_certificate_pem),
                  optional("server_tls_private_key_pem", &R::server_tls_private_key_pem),
                  optional("metadata_base_url", &R::metadata_base_url), optional("transport", &R::transport));
KELVO_JSON_RECORD(DependencyConfig::Temporal, "struct variant DependencyConfig::Temporal", true,
                  required("identifier", &R::identifier), optional("image_name", &R::image_name),
                  optional("image", &R::image), optional("port", &R::port), optional("ui_port", &R::ui_port),
                  optional("container_name", &R::container_name));
KELVO_JSON_RECORD(DependencyConfig::Smtp, "struct variant DependencyConfig::Smtp", true,
                  required("identifier", &R::identifier), optional("image_name", &R::image_name),
                  optional("image", &R::image), optional("port", &R::port), optional("ui_port", &R::ui_port),
                  optional("container_name", &R::container_name), optional("tls_mode", &R::tls_mode));
// The position gives the number accepted in place of the name, postgres 0 to smtp 7, so a new kind
// belongs at the end, in `value` as here; inserted earlier it would renumber the rest.
KELVO_JSON_TAGGED(DependencyConfig, "internally tagged enum DependencyConfig", "type", value, "postgres",
                  "mssql", "kafka", "http", "localstack", "oauth", "temporal", "smtp");

// Components
KELVO_JSON_RECORD(RuntimeArgConfig, "struct RuntimeArgConfig", true, required("name", &R::name),
                  required("value", &R::value));
// The order decides the meaning of the short form: [8080, 80] is host port 8080 and container port
// 80. With the two keys swapped it would still read, with the ports exchanged.
KELVO_JSON_RECORD(PortMappingConfig, "struct PortMappingConfig", true, required("host_port", &R::host_port),
                  required("container_port", &R::container_port));
KELVO_JSON_RECORD(VolumeMappingConfig, "struct VolumeMappingConfig", true,
                  required("host_path", &R::host_path), required("container_path", &R::container_path));
// A timeout_ms left out becomes 10000, in the object and in the list form; null is refused with
// `expected u64`, since absence is what the default covers.
KELVO_JSON_RECORD(ReadinessCheckConfig::Http, "struct variant ReadinessCheckConfig::Http", true,
                  required("target", &R::target), defaulted("timeout_ms", &R::timeout_ms));
KELVO_JSON_RECORD(ReadinessCheckConfig::Tcp, "struct variant ReadinessCheckConfig::Tcp", true,
                  required("target", &R::target), defaulted("timeout_ms", &R::timeout_ms));
// In the list form the first element is the kind and the rest go to its record: ["http", "u", 7]
// gives target `u` and timeout 7. Length errors count without the kind, so ["tcp", "localhost:1",
// 5, 6] has length 3.
KELVO_JSON_TAGGED(ReadinessCheckConfig, "internally tagged enum ReadinessCheckConfig", "kind", value, "http",
                  "tcp");
// The custom build tool: an object only.
KELVO_JSON_RECORD(BuildToolConfig::Custom, "struct variant BuildToolConfig::Custom", false,
                  required("command", &R::command), required("args", &R::args));

// A tool name: any text (the component builder decides which names exist).
template <>
struct Codec<BuildToolConfig::Named> {
  // Reads through the string codec, so an object fails here and is left to Custom. The
  // specialization has to be declared before the first use that would instantiate Codec for this
  // type, hence ahead of KELVO_JSON_UNTAGGED.
  template <ContentRef C>
  static BuildToolConfig::Named from_content(C& c) {
    return {Codec<std::string>::from_content(c)};
  }
};
// Without a tag the value itself selects: a string can be just Named and an object just Custom,
// while a list fits neither because Custom is marked false. A failure gives one common text, so
// {"command": "npm", "args": [1]} does not say that the argument was wrong.
KELVO_JSON_UNTAGGED(BuildToolConfig, "BuildToolConfig", value);

// Missing keys are reported in this order: {"type": "exec"} complains of identifier, and
// executable_path comes up once that is present. Unknown keys, such as a container's image, are
// ignored.
KELVO_JSON_RECORD(ComponentConfig::Exec, "struct variant ComponentConfig::Exec", true,
                  required("identifier", &R::identifier), required("executable_path", &R::executable_path),
                  optional("source_path", &R::source_path), optional("build_tool", &R::build_tool),
                  optional("env_vars", &R::env_vars), optional("runtime_args", &R::runtime_args),
                  optional("readiness_checks", &R::readiness_checks),
                  optional("readiness_check_url", &R::readiness_check_url));
// dockerfile is a second spelling of containerfile and fills the same field, so giving both is a
// duplicate, reported as `containerfile`. Neither a containerfile nor an image is demanded here.
KELVO_JSON_RECORD(ComponentConfig::Container, "struct variant ComponentConfig::Container", true,
                  required("identifier", &R::identifier),
                  optional("containerfile", &R::containerfile, "dockerfile"), optional("image", &R::image),
                  optional("build_context", &R::build_context), optional("image_tag", &R::image_tag),
                  optional("platform", &R::platform), optional("network", &R::network),
                  optional("env_vars", &R::env_vars), optional("runtime_args", &R::runtime_args),
                  optional("port_mappings", &R::port_mappings),
                  optional("readiness_checks", &R::readiness_checks),
                  optional("host_mappings", &R::host_mappings),
                  optional("volume_mappings", &R::volume_mappings));
// Numbers work here too: {"type": 1, "identifier": "svc"} is a container. Names are compared by
// exact case, so `Exec` is unknown.
KELVO_JSON_TAGGED(ComponentConfig, "internally tagged enum ComponentConfig", "type", value, "exec",
                  "container");

// Stub mappings
KELVO_JSON_RECORD(DelayDistributionSpec, "struct DelayDistributionSpec", true, required("type", &R::type),
                  required("lower", &R::lower), required("upper", &R::upper));
// Each key has a default, so {} is a valid response. fixed_delay_ms and delay_distribution may
// both be set; this record does not choose between them.
KELVO_JSON_RECORD(ResponseSpec, "struct ResponseSpec", true, defaulted("status", &R::status),
                  defaulted("json_body", &R::json_body), defaulted("headers", &R::headers),
                  defaulted("fixed_delay_ms", &R::fixed_delay_ms),
                  defaulted("delay_distribution", &R::delay_distribution));
KELVO_JSON_RECORD(ExpectSpec::Exactly, "struct variant ExpectSpec::Exactly", true,
                  required("count", &R::count));
KELVO_JSON_RECORD(ExpectSpec::AtLeast, "struct variant ExpectSpec::AtLeast", true,
                  required("count", &R::count));
KELVO_JSON_RECORD(ExpectSpec::Never, "struct variant ExpectSpec::Never", true);
KELVO_JSON_TAGGED(ExpectSpec, "internally tagged enum ExpectSpec", "kind", value, "exactly", "at_least",
                  "never");
KELVO_JSON_RECORD(HeaderPatternSpec, "struct HeaderPatternSpec", true, defaulted("equal_to", &R::equal_to),
                  defaulted("matches", &R::matches));
KELVO_JSON_RECORD(BodyPatternSpec, "struct BodyPatternSpec", true,
                  defaulted("equal_to_json", &R::equal_to_json), defaulted("contains", &R::contains));
// Just method and url_path are demanded. The record lets response, responses and the direct status
// and json_body occur together, so which of them counts is for the code that uses the mapping to
// decide.
KELVO_JSON_RECORD(MappingSpec, "struct MappingSpec", true, required("method", &R::method),
                  required("url_path", &R::url_path), defaulted("priority", &R::priority),
                  defaulted("scenario_name", &R::scenario_name),
                  defaulted("when_state_is", &R::when_state_is),
                  defaulted("will_set_state_to", &R::will_set_state_to), defaulted("headers", &R::headers),
                  defaulted("body_patterns", &R::body_patterns), defaulted("response", &R::response),
                  defaulted("responses", &R::responses), defaulted("status", &R::status),
                  defaulted("json_body", &R::json_body), defaulted("expect", &R::expect));

// Managed playbooks
KELVO_JSON_RECORD(ManagedPlaybookKind::Http, "struct variant ManagedPlaybookKind::Http", true,
                  required("dependency_identifier", &R::dependency_identifier),
                  required("mappings", &R::mappings));
KELVO_JSON_RECORD(ManagedPlaybookKind::Mssql, "struct variant ManagedPlaybookKind::Mssql", true,
                  required("dependency_identifier", &R::dependency_identifier));
KELVO_JSON_RECORD(ManagedPlaybookKind::Localstack, "struct variant ManagedPlaybookKind::Localstack", true,
                  required("dependency_identifier", &R::dependency_identifier));
KELVO_JSON_RECORD(ManagedPlaybookKind::Postgres, "struct variant ManagedPlaybookKind::Postgres", true,
                  required("dependency_identifier", &R::dependency_identifier));
// This order differs from DependencyConfig's: postgres is 3 here and 0 there, so a number cannot
// be carried from one to the other.
KELVO_JSON_TAGGED(ManagedPlaybookKind, "internally tagged enum ManagedPlaybookKind", "kind", value, "http",
                  "mssql", "localstack", "postgres");
KELVO_JSON_FLAT(ManagedPlaybookConfig, "struct ManagedPlaybookConfig", kind,
                required("identifier", &R::identifier),
                defaulted("exec_on_dependency_start", &R::exec_on_dependency_start));

// The match configuration
KELVO_JSON_FLAT(DependencyNode, "struct DependencyNode", config, defaulted("children", &R::children));
// children makes the type recursive: each child is a whole component object again, and a leaf may
// leave the key out. An error inside the flattened config is placed at the closing brace of the
// node, not at the faulty value.
KELVO_JSON_FLAT(ComponentNode, "struct ComponentNode", config, defaulted("children", &R::children));
// No key is required, so {} reads; check_match_config then skips the unset parts.
KELVO_JSON_RECORD(MatchConfig, "struct MatchConfig", true, optional("network", &R::network),
                  optional("match_name", &R::match_name), optional("dependencies", &R::dependencies),
                  optional("components", &R::components), optional("playbooks", &R::playbooks));

// Playbook and verify requests
KELVO_JSON_RECORD(PlaybookSpec, "struct PlaybookSpec", true,
                  required("dependency_identifier", &R::dependency_identifier),
                  required("mappings", &R::mappings));
// The printed name is VerifySpec here and in SqlVerifySpec, so it does not tell which of the two
// was being read. expected_count and minimum_count can be given together or not at all.
KELVO_JSON_RECORD(HttpVerifySpec, "struct VerifySpec", true,
                  defaulted("dependency_identifier", &R::dependency_identifier),
                  required("method", &R::method), required("url_path", &R::url_path),
                  defaulted("expected_count", &R::expected_count),
                  defaulted("minimum_count", &R::minimum_count));
KELVO_JSON_RECORD(SqlVerifySpec, "struct VerifySpec", true,
                  defaulted("dependency_identifier", &R::dependency_identifier), required("query", &R::query),
                  required("expected_value", &R::expected_value));

}  // namespace kelvo::config::json
