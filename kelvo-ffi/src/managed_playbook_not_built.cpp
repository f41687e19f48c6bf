// Stand-ins for the managed playbook kinds whose modules are not part of the library yet; each kind's module
// defines its make_managed_<kind>_playbook instead and deletes the stand-in here.
#include "managed_playbook.hpp"

namespace kelvo::ffi {

std::unique_ptr<ManagedPlaybook> make_managed_mssql_playbook(std::string identifier, std::string) {
  return make_not_built_playbook(std::move(identifier), "mssql");
}

std::unique_ptr<ManagedPlaybook> make_managed_localstack_playbook(std::string identifier, std::string) {
  return make_not_built_playbook(std::move(identifier), "localstack");
}

}  // namespace kelvo::ffi
