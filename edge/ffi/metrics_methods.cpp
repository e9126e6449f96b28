// metrics_snapshot: the edge's counters and gauges as a dict of dicts, after the reachability
// ratios were refreshed from the tracker's window.
#include "base/python/guard.hpp"
#include "base/try.hpp"
#include "edge/ffi/edge_class.hpp"
#include "edge/ffi/edge_methods.hpp"
#include "persist/ffi/engine_call.hpp"

#include <map>
#include <string>

namespace morva::edge::ffi {

namespace call = persist::ffi::call;

namespace {

using python::Outcome;
using python::Ref;

// Entries are added or replaced, never removed: a pair whose attempts all left the window keeps
// the last ratio written.
void refresh_reachability_ratios(const Edge& edge) {
  // The ratio is worked out here, from what the tracker's window holds at this moment. The edge
  // comes in as const, yet its metrics can be written through it, so a call that looks like a
  // plain read changes shared gauges.
  for (const PeerReachability& pair : edge.reachability().snapshot())
    edge.metrics().set_peer_reachability_ratio(pair.peer_key_id, pair.medium, pair.ratio());
}

// The two overloads let inner_dict serve both value types: an integer map gives Python ints, a
// double map gives floats. Each hands back a null Ref with the Python error still pending, which
// the caller has to test.
Ref number(std::uint64_t value) { return Ref::steal(PyLong_FromUnsignedLongLong(value)); }
Ref number(double value) { return Ref::steal(PyFloat_FromDouble(value)); }

// Builds a new dict from one metric's map. An empty map gives an empty dict, not None. On failure
// the half-filled dict is released with its Ref and the caller gets the Python error instead.
template <class V>
Outcome inner_dict(const std::map<std::string, V>& values) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return python::fail(python::fetch_pending_error());
  for (const auto& [key, value] : values) {
    // The key's length is passed, so an embedded zero byte does not cut it short. The bytes must
    // be valid UTF-8: one bad key fails the whole snapshot.
    Ref name = Ref::steal(PyUnicode_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size())));
    if (!name) return python::fail(python::fetch_pending_error());
    Ref item = number(value);
    // The null test comes first because PyDict_SetItem must not be given a null value. The dict
    // takes its own references, so name and item still release theirs at the end of each round.
    if (!item || PyDict_SetItem(dict.get(), name.get(), item.get()) != 0)
      return python::fail(python::fetch_pending_error());
  }
  return dict;
}

Outcome metrics_snapshot_body(PyObject* self) {
  auto edge = edge_of(self);
  MORVA_TRY(edge);
  const Edge& core = *(*edge)->edge;
  // This has to come before the snapshot below, which is a copy: refreshed afterwards, the ratios
  // returned would be those of an earlier call.
  refresh_reachability_ratios(core);
  const EdgeMetricsSnapshot m = core.metrics().snapshot();

  Ref outer = Ref::steal(PyDict_New());
  if (!outer) return python::fail(python::fetch_pending_error());
  // Takes the inner dict as an Outcome, so a failure to build it and a failure to store it leave
  // by the same route.
  auto put = [&](const char* key, Outcome inner) -> std::expected<void, python::Failure> {
    MORVA_TRY(inner);
    if (PyDict_SetItemString(outer.get(), key, inner->get()) != 0)
      return std::unexpected(python::fetch_pending_error());
    return {};
  };
  // The list holds pointers so that the maps are not copied into it; they point into m, which
  // outlives the loop. The entries must share one type, so a map with another value type needs a
  // put of its own, as the ratios have below.
  for (auto&& [key, inner] : {std::pair{"envelopes_sent_total", &m.envelopes_sent_total},
                              std::pair{"envelopes_received_total", &m.envelopes_received_total},
                              std::pair{"send_failures_total", &m.send_failures_total},
                              std::pair{"verify_failures_total", &m.verify_failures_total},
                              std::pair{"durable_queue_depth", &m.durable_queue_depth},
                              std::pair{"transport_bytes_in_total", &m.transport_bytes_in_total},
                              std::pair{"transport_bytes_out_total", &m.transport_bytes_out_total}}) {
    MORVA_TRY(put(key, inner_dict(*inner)));
  }
  MORVA_TRY(put("peer_reachability_ratio", inner_dict(m.peer_reachability_ratio)));
  return outer;
}

}  // namespace

// ---- what the methods of this file raise ----

constexpr std::string_view METRICS_RAISES = python::raises_lines<call::RAISES_TYPE>;

constexpr python::Method METRICS_SNAPSHOT_METHOD{
    .class_name = "Edge",
    .name = "metrics_snapshot",
    .parameters = {},
    .returns = "MetricsSnapshot",
    .summary =
        "A point-in-time copy of the edge's metrics: a dict with "
        "envelopes_sent_total,\nenvelopes_received_total, send_failures_total, verify_failures_total, "
        "durable_queue_depth,\ntransport_bytes_in_total, transport_bytes_out_total and "
        "peer_reachability_ratio, each a dict\nholding only the keys counted or set so far. Refreshes the "
        "reachability ratios first.",
    .raises_doc = METRICS_RAISES};

std::vector<PyMethodDef> metrics_methods() {
  return {python::noargs_method<&metrics_snapshot_body>(METRICS_SNAPSHOT_METHOD)};
}

}  // namespace morva::edge::ffi
