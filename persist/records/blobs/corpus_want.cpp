// JSON declarations of the corpus-want records. The wire form repeats the payload's six members
// by name: they are its first members.
#include "persist/records/blobs/corpus_want.hpp"

#include "base/json/record.hpp"

using morva::persist::records::CorpusWantPayload;
using morva::persist::records::CorpusWantWire;

template <>
struct morva::json::Record<CorpusWantPayload> {
  using T = CorpusWantPayload;
  static constexpr std::string_view name = "CorpusWantPayload";
  static constexpr auto fields = std::tuple{
      required("node_id", &T::node_id),
      required("epoch_id", &T::epoch_id),
      required("cohort_scope", &T::cohort_scope),
      required("size_cap_bytes", &T::size_cap_bytes),
      required("remaining_budget_bytes", &T::remaining_budget_bytes),
      required("want", &T::want),
  };
};

template <>
struct morva::json::Record<CorpusWantWire> {
  using T = CorpusWantWire;
  static constexpr std::string_view name = "CorpusWantWire";
  static constexpr auto fields = std::tuple{
      required("node_id", &T::node_id),
      required("epoch_id", &T::epoch_id),
      required("cohort_scope", &T::cohort_scope),
      required("size_cap_bytes", &T::size_cap_bytes),
      required("remaining_budget_bytes", &T::remaining_budget_bytes),
      required("want", &T::want),
      required("signature_ed25519_base64", &T::signature_ed25519_base64),
      required("signature_ml_dsa_65_base64", &T::signature_ml_dsa_65_base64),
  };
};

template struct morva::json::Codecs<CorpusWantPayload>;
template struct morva::json::Codecs<CorpusWantWire>;
