#include "persist/federation/schema_resolver.hpp"

namespace morva::persist::federation {

std::string_view SchemaResolverError::kind_token() const {
  switch (kind) {
    case Kind::BlobMissing:
      return "schema_resolver_blob_missing";
    case Kind::NotJson:
      return "schema_resolver_not_json";
    case Kind::Backend:
      return "schema_resolver_backend";
  }
  return "schema_resolver_backend";
}

}  // namespace morva::persist::federation
