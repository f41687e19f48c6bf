// The host's configuration records: the match configuration with its dependency, component and playbook
// trees, the stub mappings, and the playbook and verify requests.
//
// Conventions:
// - std::optional marks a field whose unset state differs from every given value (an empty text, list or map
//   is a value).
// - A tagged record (a choice between kinds named by a `type` or `kind` key) is a struct holding the kinds as
//   nested structs (or nested names of them) and the chosen one in `value` (a std::variant whose alternatives
//   stand in the declared order, so `value.index()` is the kind's position).
// - String maps have no order of their own; they are held sorted by key.
// - An arbitrary JSON value is held as a boost::json::value (never a bare null: null means none).
#pragma once

#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

namespace kelvo::config {

using StringMap = std::map<std::string, std::string>;

// ---------------------------------------------------------------------------------------------------------
// LocalStack resources

struct QueueSpecConfig {
  std::string name;
  bool fifo = false;
  bool operator==(const QueueSpecConfig&) const = default;
};

struct LambdaSpecConfig {
  std::string name;
  std::string runtime;
  std::string handler;
  std::string source_dir;
  // Variable name and value, in list order.
  std::optional<std::vector<std::pair<std::string, std::string>>> environment;
  bool operator==(const LambdaSpecConfig&) const = default;
};

struct EventBusSpecConfig {
  std::string name;
  bool operator==(const EventBusSpecConfig&) const = default;
};

// What a rule target points at; tag key `kind`.
struct EventRuleTargetKind {
  struct SqsQueue {  // "sqs_queue"
    std::string queue_name;
    bool operator==(const SqsQueue&) const = default;
  };
  struct Lambda {  // "lambda"
    std::string function_name;
    bool operator==(const Lambda&) const = default;
  };
  std::variant<SqsQueue, Lambda> value;
  bool operator==(const EventRuleTargetKind&) const = default;
};

struct EventRuleTargetConfig {
  std::string target_id;
  EventRuleTargetKind kind;  // flattened into the target's object
  bool operator==(const EventRuleTargetConfig&) const = default;
};

struct EventRuleSpecConfig {
  std::string name;
  std::optional<std::string> event_bus;
  std::string event_pattern;  // a JSON document as text, passed on unchanged
  std::vector<EventRuleTargetConfig> targets;
  bool operator==(const EventRuleSpecConfig&) const = default;
};

// ---------------------------------------------------------------------------------------------------------
// Dependencies; tag key `type`, kinds in this order: postgres, mssql, kafka, http, localstack, oauth,
// temporal, smtp.

enum class MssqlEncryption { Off, On };   // "off", "on"
enum class OAuthTransport { Tls, Http };  // "tls", "http"

struct DependencyConfig {
  struct Postgres {
    std::string identifier;
    std::optional<std::string> image_name;
    std::optional<std::string> image;
    std::optional<std::uint16_t> port;
    std::optional<std::string> database_name;
    std::optional<std::string> database_username;
    std::optional<std::string> database_password;
    std::optional<std::string> container_name;
    std::optional<std::vector<std::string>> startup_sql_scripts;
    bool operator==(const Postgres&) const = default;
  };
  struct Mssql {
    std::string identifier;
    std::optional<std::string> image_name;
    std::optional<std::string> image;
    std::optional<std::uint16_t> port;
    std::optional<std::string> database_name;
    std::optional<std::string> database_username;
    std::optional<std::string> database_password;
    std::optional<std::string> container_name;
    std::optional<std::vector<std::string>> startup_sql_scripts;
    std::optional<MssqlEncryption> encryption;  // unset: no encryption
    bool operator==(const Mssql&) const = default;
  };
  struct Kafka {
    std::string identifier;
    std::optional<std::string> image_name;
    std::optional<std::string> flavor;
    std::optional<std::uint16_t> port;
    std::optional<std::string> container_name;
    std::optional<std::vector<std::string>> topics;
    bool operator==(const Kafka&) const = default;
  };
  struct Http {
    std::string identifier;
    std::optional<std::string> image_name;
    std::optional<std::string> image_tag;
    std::optional<std::uint16_t> port;
    std::optional<std::string> container_name;
    bool operator==(const Http&) const = default;
  };
  struct Localstack {
    std::string identifier;
    std::optional<std::uint16_t> port;
    std::optional<std::string> image_name;
    std::optional<std::string> image_tag;
    std::optional<std::string> container_name;
    std::optional<std::vector<std::string>> services;
    std::optional<std::vector<QueueSpecConfig>> queues;
    std::optional<std::vector<LambdaSpecConfig>> lambdas;
    std::optional<std::vector<EventBusSpecConfig>> event_buses;
    std::optional<std::vector<EventRuleSpecConfig>> event_rules;
    bool operator==(const Localstack&) const = default;
  };
  struct Oauth {
    std::string identifier;
    std::optional<std::uint16_t> port;
    std::optional<std::string> listen_ip;
    std::optional<std::string> server_tls_certificate_pem;
    std::optional<std::string> server_tls_private_key_pem;
    std::optional<std::string> metadata_base_url;
    std::optional<OAuthTransport> transport;  // unset: TLS
    bool operator==(const Oauth&) const = default;
  };
  struct Temporal {
    std::string identifier;
    std::optional<std::string> image_name;
    std::optional<std::string> image;
    std::optional<std::uint16_t> port;
    std::optional<std::uint16_t> ui_port;
    std::optional<std::string> container_name;
    bool operator==(const Temporal&) const = default;
  };
  struct Smtp {
    std::string identifier;
    std::optional<std::string> image_name;
    std::optional<std::string> image;
    std::optional<std::uint16_t> port;
    std::optional<std::uint16_t> ui_port;
    std::optional<std::string> container_name;
    std::optional<std::string> tls_mode;
    bool operator==(const Smtp&) const = default;
  };

  std::variant<Postgres, Mssql, Kafka, Http, Localstack, Oauth, Temporal, Smtp> value;

  // The configured `identifier` of whichever kind this is.
  const std::string& identifier() const {
    return std::visit([](const auto& k) -> const std::string& { return k.identifier; }, value);
  }
  // The `type` text of whichever kind this is ("postgres", "mssql", …).
  std::string_view type_name() const {
    static constexpr std::string_view names[] = {"postgres",   "mssql", "kafka",    "http",
                                                 "localstack", "oauth", "temporal", "smtp"};
    static_assert(std::size(names) == std::variant_size_v<decltype(value)>);
    return names[value.index()];
  }
  bool operator==(const DependencyConfig&) const = default;
};

// ---------------------------------------------------------------------------------------------------------
// Components; tag key `type`, kinds in this order: exec, container.

inline constexpr std::uint64_t DEFAULT_READINESS_TIMEOUT_MS = 10000;

struct RuntimeArgConfig {
  std::string name;  // a label only
  std::string value;
  bool operator==(const RuntimeArgConfig&) const = default;
};

struct PortMappingConfig {
  std::uint16_t host_port = 0;
  std::uint16_t container_port = 0;
  bool operator==(const PortMappingConfig&) const = default;
};

struct VolumeMappingConfig {
  std::string host_path;
  std::string container_path;
  bool operator==(const VolumeMappingConfig&) const = default;
};

// The two kinds of readiness check (declared outside ReadinessCheckConfig so that they are complete, with
// their defaults, where the variant is declared).
struct ReadinessCheckHttpConfig {
  std::string target;
  std::uint64_t timeout_ms = DEFAULT_READINESS_TIMEOUT_MS;
  bool operator==(const ReadinessCheckHttpConfig&) const = default;
};
struct ReadinessCheckTcpConfig {
  std::string target;
  std::uint64_t timeout_ms = DEFAULT_READINESS_TIMEOUT_MS;
  bool operator==(const ReadinessCheckTcpConfig&) const = default;
};

// Tag key `kind`: "http", "tcp".
struct ReadinessCheckConfig {
  using Http = ReadinessCheckHttpConfig;
  using Tcp = ReadinessCheckTcpConfig;
  std::variant<Http, Tcp> value;
  bool operator==(const ReadinessCheckConfig&) const = default;
};

// Untagged: a tool name (any text; the component builder decides which names exist) or a custom command.
struct BuildToolConfig {
  struct Named {
    std::string name;
    bool operator==(const Named&) const = default;
  };
  struct Custom {
    std::string command;
    std::vector<std::string> args;
    bool operator==(const Custom&) const = default;
  };
  std::variant<Named, Custom> value;
  bool operator==(const BuildToolConfig&) const = default;
};

struct ComponentConfig {
  struct Exec {
    std::string identifier;
    std::string executable_path;
    std::optional<std::string> source_path;
    std::optional<BuildToolConfig> build_tool;
    std::optional<StringMap> env_vars;
    std::optional<std::vector<RuntimeArgConfig>> runtime_args;
    std::optional<std::vector<ReadinessCheckConfig>> readiness_checks;
    std::optional<std::string> readiness_check_url;
    bool operator==(const Exec&) const = default;
  };
  struct Container {
    std::string identifier;
    std::optional<std::string> containerfile;  // JSON key `containerfile` or its alias `dockerfile`
    std::optional<std::string> image;
    std::optional<std::string> build_context;
    std::optional<std::string> image_tag;
    std::optional<std::string> platform;
    std::optional<std::string> network;
    std::optional<StringMap> env_vars;
    std::optional<std::vector<RuntimeArgConfig>> runtime_args;
    std::optional<std::vector<PortMappingConfig>> port_mappings;
    std::optional<std::vector<ReadinessCheckConfig>> readiness_checks;
    std::optional<std::vector<std::string>> host_mappings;
    std::optional<std::vector<VolumeMappingConfig>> volume_mappings;
    bool operator==(const Container&) const = default;
  };

  std::variant<Exec, Container> value;

  const std::string& identifier() const {
    return std::visit([](const auto& k) -> const std::string& { return k.identifier; }, value);
  }
  bool operator==(const ComponentConfig&) const = default;
};

// ---------------------------------------------------------------------------------------------------------
// Stub mappings, responses and expectations

struct DelayDistributionSpec {
  std::string type;  // only "uniform" takes effect
  std::uint64_t lower = 0;
  std::uint64_t upper = 0;
  bool operator==(const DelayDistributionSpec&) const = default;
};

struct ResponseSpec {
  std::uint16_t status = 200;
  std::optional<boost::json::value> json_body;
  std::optional<StringMap> headers;
  std::optional<std::uint64_t> fixed_delay_ms;
  std::optional<DelayDistributionSpec> delay_distribution;
  bool operator==(const ResponseSpec&) const = default;
};

struct ExpectExactlySpec {
  std::uint64_t count = 0;
  bool operator==(const ExpectExactlySpec&) const = default;
};
struct ExpectAtLeastSpec {
  std::uint64_t count = 0;
  bool operator==(const ExpectAtLeastSpec&) const = default;
};
struct ExpectNeverSpec {
  bool operator==(const ExpectNeverSpec&) const = default;
};

// Tag key `kind`: "exactly", "at_least", "never".
struct ExpectSpec {
  using Exactly = ExpectExactlySpec;
  using AtLeast = ExpectAtLeastSpec;
  using Never = ExpectNeverSpec;
  std::variant<Exactly, AtLeast, Never> value;
  bool operator==(const ExpectSpec&) const = default;
};

struct HeaderPatternSpec {
  std::optional<std::string> equal_to;
  std::optional<std::string> matches;
  bool operator==(const HeaderPatternSpec&) const = default;
};

struct BodyPatternSpec {
  std::optional<std::string> equal_to_json;  // JSON as text, not parsed while reading
  std::optional<std::string> contains;
  bool operator==(const BodyPatternSpec&) const = default;
};

struct MappingSpec {
  std::string method;
  std::string url_path;
  std::optional<std::uint32_t> priority;
  std::optional<std::string> scenario_name;
  std::optional<std::string> when_state_is;
  std::optional<std::string> will_set_state_to;
  std::optional<std::map<std::string, HeaderPatternSpec>> headers;
  std::optional<std::vector<BodyPatternSpec>> body_patterns;
  std::optional<ResponseSpec> response;
  std::optional<std::vector<ResponseSpec>> responses;
  std::optional<std::uint16_t> status;
  std::optional<boost::json::value> json_body;
  std::optional<ExpectSpec> expect;
  bool operator==(const MappingSpec&) const = default;
};

// ---------------------------------------------------------------------------------------------------------
// Managed playbooks; tag key `kind`, kinds in this order: http, mssql, localstack, postgres.

struct ManagedPlaybookKind {
  struct Http {
    std::string dependency_identifier;
    std::vector<MappingSpec> mappings;
    bool operator==(const Http&) const = default;
  };
  struct Mssql {
    std::string dependency_identifier;
    bool operator==(const Mssql&) const = default;
  };
  struct Localstack {
    std::string dependency_identifier;
    bool operator==(const Localstack&) const = default;
  };
  struct Postgres {
    std::string dependency_identifier;
    bool operator==(const Postgres&) const = default;
  };

  std::variant<Http, Mssql, Localstack, Postgres> value;

  const std::string& dependency_identifier() const {
    return std::visit([](const auto& k) -> const std::string& { return k.dependency_identifier; }, value);
  }
  // The `kind` text of whichever kind this is ("http", "mssql", "localstack", "postgres").
  std::string_view kind_name() const {
    static constexpr std::string_view names[] = {"http", "mssql", "localstack", "postgres"};
    static_assert(std::size(names) == std::variant_size_v<decltype(value)>);
    return names[value.index()];
  }
  bool operator==(const ManagedPlaybookKind&) const = default;
};

struct ManagedPlaybookConfig {
  std::string identifier;
  bool exec_on_dependency_start = true;
  ManagedPlaybookKind kind;  // flattened into the playbook's object
  bool operator==(const ManagedPlaybookConfig&) const = default;
};

// ---------------------------------------------------------------------------------------------------------
// The match configuration

struct DependencyNode {
  DependencyConfig config;  // flattened into the node's object
  std::vector<DependencyNode> children;
  bool operator==(const DependencyNode&) const = default;
};

struct ComponentNode {
  ComponentConfig config;  // flattened into the node's object
  std::vector<ComponentNode> children;
  bool operator==(const ComponentNode&) const = default;
};

struct MatchConfig {
  std::optional<std::string> network;
  std::optional<std::string> match_name;  // unset: the match is named "kelvo-match"
  std::optional<std::vector<DependencyNode>> dependencies;
  std::optional<std::vector<ComponentNode>> components;
  std::optional<std::vector<ManagedPlaybookConfig>> playbooks;
  bool operator==(const MatchConfig&) const = default;
};

// ---------------------------------------------------------------------------------------------------------
// Playbook and verify requests

// The ad-hoc HTTP playbook of kelvo_http_playbook_open.
struct PlaybookSpec {
  std::string dependency_identifier;
  std::vector<MappingSpec> mappings;
  bool operator==(const PlaybookSpec&) const = default;
};

// The verify request of kelvo_http_playbook_verify (JSON record name VerifySpec).
struct HttpVerifySpec {
  std::optional<std::string> dependency_identifier;
  std::string method;
  std::string url_path;
  std::optional<std::uint64_t> expected_count;
  std::optional<std::uint64_t> minimum_count;
  bool operator==(const HttpVerifySpec&) const = default;
};

// The verify request of kelvo_mssql_playbook_verify and kelvo_postgres_playbook_verify (JSON record name
// VerifySpec).
struct SqlVerifySpec {
  std::optional<std::string> dependency_identifier;
  std::string query;
  std::int32_t expected_value = 0;
  bool operator==(const SqlVerifySpec&) const = default;
};

}  // namespace kelvo::config
