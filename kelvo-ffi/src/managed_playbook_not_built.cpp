// Stand-ins for the managed playbook kinds that are not part of this build: they can be declared, and running
// one aborts.
#include "managed_playbook.hpp"

namespace kelvo::ffi {

std::unique_ptr<ManagedPlaybook> make_managed_mssql_playbook(std::string identifier, std::string) {
  return make_not_built_playbook(std::move(identifier), "mssql");
}

std::unique_ptr<ManagedPlaybook> make_managed_localstack_playbook(std::string identifier, std::string) {
  return make_not_built_playbook(std::move(identifier), "localstack");
}

}  // namespace kelvo::ffi
