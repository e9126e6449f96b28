// JSON declarations of the trace batch records. A batch event is tagged inside its own object by
// `event_type` (anywhere among its members) or by the first element of its array form; its own
// codec finds the tag and hands the rest to the declared fields of the one variant.
#include "persist/records/traces/trace_batch.hpp"

#include "base/json/record.hpp"

#include <array>
#include <string_view>

namespace records = morva::persist::records;
using records::BatchEnvelope;
using records::BatchEvent;
using records::CorrelationMetadata;

// The fields of the "complete_trace" variant. No Codecs<BatchEvent> exists: an event is read and
// written only through BatchEventCodec, as an element of `events`.
template <>
struct morva::json::Record<BatchEvent> {
  static constexpr auto fields = std::tuple{
      required("trace", &BatchEvent::trace),
      required("trace_level", &BatchEvent::trace_level),
  };
};

namespace {

namespace json = morva::json;
using json::Reader;

constexpr std::string_view kTag = "event_type";
constexpr std::array<std::string_view, 1> kVariants = {"complete_trace"};
constexpr std::string_view kVariantFields = "struct variant BatchEvent::CompleteTrace with 2 elements";

struct BatchEventCodec {
  [[nodiscard]] static bool read(Reader& in, BatchEvent& out) {
    const int c = in.peek();
    if (c == Reader::kEnd) return in.fail_at_next("EOF while parsing a value");
    if (c == '{') return read_object(in, out);
    if (c == '[') return read_array(in, out);
    return in.invalid_type("internally tagged enum BatchEvent");
  }

  template <class Sink>
  static void write(Sink& s, const BatchEvent& event) {
    s.begin_object();
    s.key(kTag);
    s.string(kVariants[0]);
    json::RecordCodec<BatchEvent>::write_members(s, event);
    s.end_object();
  }

 private:
  // The tag must be a string naming the one variant; it is checked where it stands.
  [[nodiscard]] static bool read_tag(Reader& in) {
    const int c = in.peek();
    if (c == Reader::kEnd) return in.fail_at_next("EOF while parsing a value");
    if (c != '"') return in.invalid_type("variant identifier");
    std::string_view name;
    if (!in.string(name)) return false;
    if (name != kVariants[0]) return in.unknown_variant(name, kVariants);
    return true;
  }

  // First pass: find the tag, skipping the other members; second pass: the variant's fields,
  // read from the same members (the tag is then skipped as an unknown member).
  [[nodiscard]] static bool read_object(Reader& in, BatchEvent& out) {
    if (!in.enter()) return false;
    const std::size_t body = in.offset();
    bool tagged = false;
    Reader::Map map;
    std::string_view key;
    for (;;) {
      const Reader::Step step = in.next_key(map, key);
      if (step == Reader::Step::failed) return false;
      if (step == Reader::Step::done) break;
      if (key != kTag) {
        if (!in.colon() || !in.skip_value()) return false;
        continue;
      }
      if (tagged) return in.duplicate_field(kTag);
      if (!in.colon() || !read_tag(in)) return false;
      tagged = true;
    }
    if (!tagged) return in.missing_field(kTag);
    in.rewind(body);  // the second pass ends at the same closing brace
    if (!json::RecordCodec<BatchEvent>::read_object_body(in, out)) return false;
    in.leave();
    return true;
  }

  // [tag, trace, trace_level]
  [[nodiscard]] static bool read_array(Reader& in, BatchEvent& out) {
    if (!in.enter()) return false;
    Reader::Seq seq;
    Reader::Step step = in.next_element(seq);
    if (step == Reader::Step::failed) return false;
    if (step == Reader::Step::done) return in.missing_field(kTag);
    if (!read_tag(in)) return false;

    step = in.next_element(seq);
    if (step == Reader::Step::failed) return false;
    if (step == Reader::Step::done) return in.invalid_length(0, kVariantFields);
    if (!json::Codec<records::CompleteTrace>::read(in, out.trace)) return false;
    step = in.next_element(seq);
    if (step == Reader::Step::failed) return false;
    if (step == Reader::Step::done) return in.invalid_length(1, kVariantFields);
    if (!json::Codec<records::TraceLevel>::read(in, out.trace_level)) return false;

    // Surplus elements are counted to the end and reported with the field count found.
    std::size_t count = 2;
    for (;;) {
      step = in.next_element(seq);
      if (step == Reader::Step::failed) return false;
      if (step == Reader::Step::done) break;
      if (!in.skip_value()) return false;
      ++count;
    }
    if (count != 2) return in.invalid_length(count, "2 elements in sequence");
    in.leave();
    return true;
  }
};

}  // namespace

template <>
struct morva::json::Record<CorrelationMetadata> {
  using T = CorrelationMetadata;
  static constexpr std::string_view name = "CorrelationMetadata";
  static constexpr auto fields = std::tuple{
      defaulted("deployment_region", &T::deployment_region),
      defaulted("deployment_type", &T::deployment_type),
      defaulted("agent_role", &T::agent_role),
      defaulted("agent_template", &T::agent_template),
      defaulted("user_location", &T::user_location),
      defaulted("user_timezone", &T::user_timezone),
      defaulted("user_latitude", &T::user_latitude),
      defaulted("user_longitude", &T::user_longitude),
  };
};

template <>
struct morva::json::Record<BatchEnvelope> {
  using T = BatchEnvelope;
  static constexpr std::string_view name = "BatchEnvelope";
  static constexpr auto fields = std::tuple{
      required<ListOf<BatchEventCodec>>("events", &T::events),
      required("batch_timestamp", &T::batch_timestamp),
      required("consent_timestamp", &T::consent_timestamp),
      required("trace_level", &T::trace_level),
      defaulted<records::TraceSchemaVersionCodec>("trace_schema_version", &T::trace_schema_version),
      defaulted("correlation_metadata", &T::correlation_metadata),
  };
};

template struct morva::json::Codecs<CorrelationMetadata>;
template struct morva::json::Codecs<BatchEnvelope>;
