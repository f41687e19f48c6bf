/*
 * Keeps the table of dependency kinds and looks one up by name. find_kind scans kind_table from
 * the front and hands back the table's own pointer, so callers own nothing; a null result is the
 * case not_built_text words.
 */
#include "kinds.hpp"

#include <algorithm>

#include "kelvo/http/kind.hpp"
#include "kelvo/kafka/kind.hpp"
#include "kelvo/localstack/kind.hpp"
#include "kelvo/mssql/kind.hpp"
#include "kelvo/oauth/kind.hpp"
#include "kelvo/postgres/kind.hpp"
#include "kelvo/smtp/kind.hpp"
#include "kelvo/temporal/kind.hpp"

namespace kelvo::ffi {

std::span<const KindDescriptor* const> kind_table() {
  // Static because the returned span only refers to this array; a local one would dangle after the
  // return.
  static const KindDescriptor* const table[] = {
      &postgres::kind_descriptor(), &http::kind_descriptor(),       &kafka::kind_descriptor(),
      &oauth::kind_descriptor(),    &smtp::kind_descriptor(),       &temporal::kind_descriptor(),
      &mssql::kind_descriptor(),    &localstack::kind_descriptor(),
  };
  return table;
}

const KindDescriptor* find_kind(std::string_view name) {
  const auto table = kind_table();
  const auto it =
      std::find_if(table.begin(), table.end(), [&](const KindDescriptor* k) { return k->name == name; });
  return it == table.end() ? nullptr : *it;
}

std::string not_built_text(std::string_view kind) {
  return "dependency type '" + std::string(kind) + "' is not available in this build of the library";
}

}  // namespace kelvo::ffi
