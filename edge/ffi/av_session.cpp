// `AvSession`: the group-key holder of one realtime AV stream, as Python sees it: the creating
// side and the existing-member side of the native session. Members are given as (key_id,
// x25519_pub, mlkem768_pub) tuples and join as receive-only members known by those keys; each
// epoch's 32-byte DEK comes back as bytes. Every method runs on the calling thread with the
// interpreter lock held.
#include "base/python/class_type.hpp"
#include "base/python/declare.hpp"
#include "base/python/guard.hpp"
#include "base/try.hpp"
#include "edge/av/realtime_av_session.hpp"
#include "edge/ffi/av_args.hpp"
#include "edge/ffi/edge_errors.hpp"
#include "edge/ffi/edge_surface.hpp"
#include "persist/ffi/engine_call.hpp"

#include <array>
#include <string>
#include <string_view>

namespace morva::edge::ffi {

namespace {

using av::AvSession;
using av::AvSessionError;
using python::Outcome;
using python::PyErrorValue;
using python::Ref;
namespace call = persist::ffi::call;

// Shared by the type definition and by `create_session`, which passes it to `new_object` for the
// instance it makes.
constexpr const char* AV_SESSION_NAME = "AvSession";

// Maps a native session error to its Python code and keeps the message. `Mls` is the general case
// and leaves the switch for `av_group`, as would a kind without a case here. `Hndl` shares its
// code with the refusals made by hand in `member_from_tuple` and `process_welcome`, so callers see
// one code for a missing ML-KEM key.
python::Failure av_session_error_to_py(const AvSessionError& e) {
  using K = AvSessionError::Kind;
  switch (e.kind()) {
    case K::Hndl:
      return edge_call_failure("av_peer_lacks_mlkem", e.message());
    case K::WelcomeMalformed:
      return edge_call_failure("av_welcome_malformed", e.message());
    case K::NoJoinerMaterial:
      return edge_call_failure("av_no_joiner_material", e.message());
    case K::AlreadyInitialized:
      return edge_call_failure("av_already_initialized", e.message());
    case K::LocalRemoval:
      return edge_call_failure("av_local_removal", e.message());
    case K::WelcomeRejected:
      return edge_call_failure("av_welcome_rejected", e.message());
    case K::NotJoined:
      return edge_call_failure("av_not_joined", e.message());
    case K::Mls:
      break;
  }
  return edge_call_failure("av_group", e.message());
}

// Reads one member in a fixed order that decides which error is reported: tuple type, tuple
// length, the three conversions, the X25519 length, and last the presence of the ML-KEM key.
// `param` is the argument's name, used for conversion errors; `label` names the exact element,
// such as `initial_members[2]` for the third member.
call::Decoded<av::Member> member_from_tuple(const std::string& label, PyObject* object,
                                            std::string_view param) {
  // Subclasses of tuple, named tuples among them, pass this test. A list of the same three values
  // does not and gives a type error.
  if (!PyTuple_Check(object)) {
    return std::unexpected(
        python::annotate_argument_error(python::Failure(python::downcast_error(object, "PyTuple")), param));
  }
  // A pair ends here with "expected tuple of length 3, but got tuple of length 2". The item reads
  // below use the indexes 0 to 2 without checking for null, so they depend on this test.
  if (PyTuple_Size(object) != 3) {
    return std::unexpected(python::annotate_argument_error(
        python::Failure(PyErrorValue::value_error("expected tuple of length 3, but got tuple of length " +
                                                  std::to_string(PyTuple_Size(object)))),
        param));
  }
  // `PyTuple_GetItem` returns a borrowed reference, so nothing is released here. The caller must
  // keep the tuple alive until this function returns.
  auto key_id = python::extract_string_arg(PyTuple_GetItem(object, 0), param);
  MORVA_TRY(key_id);
  auto x_bytes = python::extract_byte_sequence_arg(PyTuple_GetItem(object, 1), param);
  MORVA_TRY(x_bytes);
  PyObject* kem = PyTuple_GetItem(object, 2);
  std::optional<Bytes> kem_bytes;
  // None is not refused at once; it leaves `kem_bytes` empty, and the decision falls after the
  // X25519 length check. A value that is neither None nor convertible fails right here.
  if (kem != Py_None) {
    auto b = python::extract_byte_sequence_arg(kem, param);
    MORVA_TRY(b);
    kem_bytes = std::move(*b);
  }
  // The length is judged only after both keys have been converted. A member with a 31-byte X25519
  // key and a number as ML-KEM key is therefore reported for the number, and with a proper ML-KEM
  // key as `initial_members[0].x25519_pub` if it comes first in the list.
  auto x = as_array32(label + ".x25519_pub", *x_bytes);
  MORVA_TRY(x);
  // A member without an ML-KEM key is refused before any native session call sees it. The message
  // carries both the element's label and the key id, so the caller can find the entry in a long
  // list.
  if (!kem_bytes) {
    return python::fail(edge_call_failure("av_peer_lacks_mlkem",
                                          label +
                                              ": ML-KEM-768 pubkey required by ciphersuite 0x004D (HNDL "
                                              "discipline) \u2014 peer " +
                                              std::string(*key_id)));
  }
  // The key id is copied into an owned string, so the member outlives the Python tuple it was read
  // from. The last field stays empty because the tuple has no part for it; such a member joins as
  // receive-only.
  return av::Member{std::string(*key_id), {*x, std::move(kem_bytes)}, std::nullopt};
}

// Needed early because `session_of` uses the cell, while its definition depends on the method
// table and so on bodies that call `session_of`.
python::TypeCell& av_session_type_cell();

// The flag picks the kind of borrow: the read-only accessors ask for false, and `SelfOf` asks for
// true on behalf of the methods that change the group. The caller must hold the returned borrow
// for as long as it uses the session.
template <bool Exclusive>
call::Decoded<python::Borrow<AvSession, Exclusive>> session_of(PyObject* self) {
  auto type = av_session_type_cell().get();
  MORVA_TRY(type);
  // Guards the borrow below, which assumes the instance layout of an `AvSession` object. Any other
  // object is answered with a type error before its memory is interpreted.
  if (PyObject_TypeCheck(self, *type) == 0) {
    return python::fail(PyErrorValue::type_error("descriptor requires a 'morva_edge.AvSession' object"));
  }
  return python::Borrow<AvSession, Exclusive>::take(self);
}

// Joins finished results into one Python tuple, or returns the first failure in list order.
// Callers can thus convert all their values first and leave the checking to this function. It
// takes pointers because the elements of an initializer list are const and could not be moved
// from.
Outcome tuple_of(std::initializer_list<Outcome*> items) {
  // All items are checked before the tuple exists, so the filling loop below never meets a failed
  // one.
  for (Outcome* item : items) {
    if (!*item) return std::move(*item);
  }
  Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  if (!tuple) return python::fail(python::fetch_pending_error());
  Py_ssize_t i = 0;
  // `PyTuple_SetItem` takes over the reference it is given, hence `release()` and not `get()`:
  // keeping a reference here too would release the object twice. It is meant for a tuple nobody
  // else has seen yet, which holds for this new one.
  for (Outcome* item : items) PyTuple_SetItem(tuple.get(), i++, (*item)->release());
  return tuple;
}

}  // namespace
}  // namespace morva::edge::ffi

// An `AvSession` method that changes the group takes the session borrowed exclusively.
template <>
struct morva::python::SelfOf<morva::edge::av::AvSession> {
  // Used for the methods whose body takes `AvSession&` as its first parameter. A specialization
  // must be declared in a scope that encloses its template's namespace, which is why the inner
  // namespaces are closed above and reopened below. It also has to stand before the method table,
  // where the bindings would first use it.
  static std::expected<ExclusiveBorrow<morva::edge::av::AvSession>, Failure> get(PyObject* self) {
    return morva::edge::ffi::session_of<true>(self);
  }
};

namespace morva::edge::ffi {
namespace {

// The members: a str or a non-sequence is refused with the conversions, each member is read after
// the stream id's length is judged.
struct Members {
  // What is kept between the two steps: a borrowed pointer to the sequence, valid because the
  // caller's arguments stay alive during the call, and the argument's name for later messages.
  struct value {
    PyObject* list;
    std::string_view name;
  };
  static constexpr std::string_view stub = "Sequence[tuple[str, bytes, bytes | None]]";
  static std::expected<value, python::Failure> convert(PyObject* list, std::string_view name) {
    // Looks at the container only. A bad element, say a pair among triples, passes this step and
    // is reported by `decode`.
    if (auto checked = python::check_tuple_sequence_arg(list, name); !checked)
      return std::unexpected(std::move(checked.error()));
    return value{list, name};
  }
  // The second step, which turns the sequence into native members. It runs before
  // `create_session`, so one bad member means that no group is created. An empty sequence gives an
  // empty vector and no error here.
  static std::expected<std::vector<av::Member>, python::Failure> decode(value&& given) {
    const Py_ssize_t count = PySequence_Size(given.list);
    // A size of -1 means that a Python exception is pending, for example from a `__len__` written
    // in Python. It is fetched and returned; the loop would otherwise just not run and hide the
    // error.
    if (count < 0) return python::fail(python::fetch_pending_error());
    std::vector<av::Member> members;
    for (Py_ssize_t i = 0; i < count; ++i) {
      // Unlike `PyTuple_GetItem`, this returns a new reference. `item` holds it for the whole
      // round, which keeps the tuple alive while `member_from_tuple` borrows its parts.
      Ref item = Ref::steal(PySequence_GetItem(given.list, i));
      if (!item) return python::fail(python::fetch_pending_error());
      auto m =
          member_from_tuple(std::string(given.name) + "[" + std::to_string(i) + "]", item.get(), given.name);
      MORVA_TRY(m);
      members.push_back(std::move(*m));
    }
    return members;
  }
};

// One (key_id, x25519_pub, mlkem768_pub) member, read whole before the session is checked.
struct NewMember {
  using value = av::Member;
  static constexpr std::string_view stub = "tuple[str, bytes, bytes | None]";
  // Label and argument name are the same here, as there is no index to add: a wrong X25519 length
  // is reported for `new_member.x25519_pub`.
  static std::expected<value, python::Failure> convert(PyObject* object, std::string_view name) {
    return member_from_tuple(std::string(name), object, name);
  }
};

// --- create(stream_id, own_key_id, initial_members) ---------------------------------------------

// ---- what the methods of this file raise ----

constexpr std::string_view AV_GROUP_REFUSAL =
    "ValueError: \"expected tuple of length 3, but got ...\"\n"
    "EdgeInputRefused (a ValueError): a member without its ML-KEM-768 key (av_peer_lacks_mlkem), a welcome "
    "that does not decode (av_welcome_malformed), av_no_joiner_material, av_already_initialized, "
    "av_local_removal\n"
    "EdgeRefused (a RuntimeError): the group refused the step (av_group, av_welcome_rejected, "
    "av_not_joined)\n"
    "EdgePermanent (a RuntimeError): \"advance_epoch(Join) returned ...\" (av_internal), \"process_welcome: "
    "...\" (av_unsupported)";
constexpr std::string_view AV_GROUP_RAISES =
    python::raises_lines<call::RAISES_TYPE, call::RAISES_INT, AV_GROUP_REFUSAL>;
constexpr std::string_view AV_GROUP_VALUE_RAISES = python::raises_lines<call::RAISES_TYPE>;

constexpr python::Signature AV_SESSION_CREATE{
    python::Method{
        .class_name = "AvSession",
        .name = "create",
        .returns = "tuple[AvSession, bytes]",
        .summary = "A new group holding the local participant and the initial members (key_id, x25519_pub, "
                   "mlkem768_pub); returns (session, initial_epoch_dek).",
        .raises_doc = AV_GROUP_RAISES,
        .kind = python::MethodKind::static_method},
    python::arg<Bytes32>("stream_id", "id of the stream, 32 bytes"),
    python::arg<python::Str>("own_key_id", "key id of the local participant"),
    python::arg<Members>(
        "initial_members",
        "(key_id, x25519_pub, mlkem768_pub) per member; x25519_pub 32 bytes, mlkem768_pub None "
        "when the member has none")};

// Creates the native group, then splits the result into the Python session object and the DEK as
// bytes. A native refusal returns before any Python object is made.
Outcome create_session(av::StreamId stream, std::string_view own, std::vector<av::Member> members) {
  auto created = AvSession::create(stream, own, members);
  if (!created) return python::fail(av_session_error_to_py(created.error()));
  // The native creation also returns the initial Welcome; its receive-only members join natively.
  Outcome dek = call::as_bytes(created->dek);
  // Only the session is moved out of `created`; the DEK has already been copied into a Python
  // object above. From here on the Python instance owns the session, and dropping that instance
  // ends it.
  Outcome object = python::new_object(av_session_type_cell(), AV_SESSION_NAME, std::move(created->session));
  // The tuple's order is the documented one, session first, and differs from the order in which
  // the parts were made. If either conversion failed, its error is returned and the other object
  // is released.
  return tuple_of({&object, &dek});
}

// --- accessors ------------------------------------------------------------------------------

Outcome epoch_body(PyObject* self) {
  // A shared borrow is enough because nothing is changed. These bodies take the raw `self` and
  // borrow it themselves, as they are bound with `noargs_method` and do not go through `SelfOf`.
  auto session = session_of<false>(self);
  MORVA_TRY(session);
  return call::as_u64((*session)->epoch());
}

Outcome stream_id_body(PyObject* self) {
  auto session = session_of<false>(self);
  MORVA_TRY(session);
  return call::as_bytes((*session)->stream_id());
}

Outcome roster_size_body(PyObject* self) {
  auto session = session_of<false>(self);
  MORVA_TRY(session);
  auto size = (*session)->roster_size();
  // Unlike the epoch and the stream id, the native size comes as a result that may hold an error,
  // so it has to be checked and mapped before the number is read.
  if (!size) return python::fail(av_session_error_to_py(size.error()));
  return call::as_u64(*size);
}

// --- roster changes ---------------------------------------------------------------------------

constexpr python::Signature AV_SESSION_JOIN{
    python::Method{
        .class_name = "AvSession",
        .name = "advance_epoch_join",
        .returns = "tuple[int, bytes, bytes, bytes]",
        .summary =
            "Commits the admission of one member; returns (new_epoch, commit_bytes, welcome_bytes, new_dek).",
        .raises_doc = AV_GROUP_RAISES},
    python::arg<NewMember>(
        "new_member",
        "(key_id, x25519_pub, mlkem768_pub) of the member admitted; mlkem768_pub None when it has "
        "none")};

// `session` is already checked and exclusively borrowed when this body starts, and the member is
// fully read, so a malformed tuple never advances the epoch.
Outcome advance_epoch_join(AvSession& session, av::Member member) {
  auto advanced = session.advance_epoch(av::Join{std::move(member)});
  if (!advanced) return python::fail(av_session_error_to_py(advanced.error()));
  // One admitted member must yield exactly one Welcome, since the returned tuple has a single
  // place for it. The check also guards the index 0 below: with none, the caller gets
  // "advance_epoch(Join) returned 0 Welcomes" under `av_internal`.
  if (advanced->welcomes.size() != 1) {
    return python::fail(edge_call_failure(
        "av_internal", "advance_epoch(Join) returned " + std::to_string(advanced->welcomes.size()) +
                           " Welcomes \u2014 internal invariant violated (want 1)"));
  }
  Outcome epoch = call::as_u64(advanced->epoch);
  Outcome commit = call::as_bytes(advanced->commit);
  Outcome welcome = call::as_bytes(advanced->welcomes[0]);
  Outcome dek = call::as_bytes(*advanced->dek);
  // The order here is the public one: epoch, commit, welcome, DEK. The three byte strings look
  // alike to Python, so a swap would raise no error and would only show up when they are used.
  return tuple_of({&epoch, &commit, &welcome, &dek});
}

constexpr python::Signature AV_SESSION_LEAVE{
    python::Method{.class_name = "AvSession",
                   .name = "advance_epoch_leave",
                   .returns = "tuple[int, bytes, bytes | None]",
                   .summary = "Commits the removal of one member; returns (new_epoch, commit_bytes, "
                              "new_dek). The local member's "
                              "own leave returns None as new_dek.",
                   .raises_doc = AV_GROUP_RAISES},
    python::arg<python::Str>("member_key_id", "key id of the member removed")};

// The member is named by key id alone. The result has no Welcome, so the tuple has three places,
// and the DEK stands third where a join has it fourth.
Outcome advance_epoch_leave(AvSession& session, std::string_view key_id) {
  auto advanced = session.advance_epoch(av::Leave{std::string(key_id)});
  if (!advanced) return python::fail(av_session_error_to_py(advanced.error()));
  Outcome epoch = call::as_u64(advanced->epoch);
  Outcome commit = call::as_bytes(advanced->commit);
  // The local member's own leave has no key for the epoch it leaves the others in.
  Outcome dek = advanced->dek ? call::as_bytes(*advanced->dek) : python::none();
  return tuple_of({&epoch, &commit, &dek});
}

constexpr python::Signature AV_SESSION_COMMIT{
    python::Method{.class_name = "AvSession",
                   .name = "process_commit",
                   .returns = "bytes",
                   .summary = "Applies another member's commit; returns the new epoch's DEK.",
                   .raises_doc = AV_GROUP_RAISES},
    python::arg<python::Bytes>("commit_bytes",
                               "the commit as its author's advance_epoch_* call returned it")};

// `commit` is a view of the caller's bytes and is only read during this call. The DEK comes back
// alone; a caller who also wants the number of the new epoch asks `epoch` afterwards.
Outcome process_commit(AvSession& session, std::span<const std::uint8_t> commit) {
  auto dek = session.process_commit(commit);
  if (!dek) return python::fail(av_session_error_to_py(dek.error()));
  return call::as_bytes(*dek);
}

// --- process_welcome (refused) ----------------------------------------------------------------

constexpr python::Signature AV_SESSION_WELCOME{
    python::Method{.class_name = "AvSession",
                   .name = "process_welcome",
                   .returns = "NoReturn",
                   .summary = "Not offered from Python: always raises.",
                   .raises_doc = AV_GROUP_RAISES,
                   .kind = python::MethodKind::static_method},
    python::arg<python::Bytes>("welcome_bytes", "the welcome message (refused: welcomes are not taken here)"),
    python::arg<Bytes32>("own_x25519_priv", "the joiner's X25519 private key"),
    python::arg<python::Bytes>("own_mlkem768_priv", "the joiner's ML-KEM-768 private key"),
    python::arg<python::OptionalBytes>("own_mlkem768_pub", "the joiner's ML-KEM-768 public key; None: none")
        .typed("bytes | None")};

// Fails on both paths and touches no session, being a static method. Its parameters are still
// converted before the body runs, so an X25519 key of the wrong length gives an argument error and
// not `av_unsupported`. The unnamed ones are not read here.
Outcome process_welcome(std::span<const std::uint8_t> /*welcome*/,
                        std::array<std::uint8_t, 32> /*x25519_priv*/,
                        std::span<const std::uint8_t> /*mlkem768_priv*/,
                        std::optional<std::span<const std::uint8_t>> mlkem768_pub) {
  // Checked first so that a joiner without the key gets the same code as in `create` and
  // `advance_epoch_join`. Passing a key leads to the `av_unsupported` refusal below, whatever the
  // bytes are.
  if (!mlkem768_pub) {
    return python::fail(edge_call_failure(
        "av_peer_lacks_mlkem",
        "peer joiner lacks ML-KEM-768 \u2014 required by ciphersuite 0x004D (HNDL discipline)"));
  }
  return python::fail(edge_call_failure(
      "av_unsupported",
      "process_welcome: joining from a Welcome exists in the session layer (AvSession::new_joiner, then "
      "AvSession::process_welcome) but is not offered through this signature; native callers build the "
      "joiner's "
      "key material and keep it with its session"));
}

constexpr const char* AV_SESSION_DOC =
    "The group-key holder of one realtime audio/video stream: an MLS group of ciphersuite 0x004D whose every "
    "roster change is one commit to the next epoch, each epoch yielding the 32-byte DEK of the end-to-end "
    "layer. "
    "Made by AvSession.create only.";

// The accessors are described by a bare `Method` with an empty parameter list, not by a
// `Signature`, because `noargs_method` takes the description as a function argument.
constexpr python::Method EPOCH_METHOD{.class_name = "AvSession",
                                      .name = "epoch",
                                      .parameters = {},
                                      .returns = "int",
                                      .summary = "The group's current epoch.",
                                      .raises_doc = AV_GROUP_VALUE_RAISES};
constexpr python::Method STREAM_ID_METHOD{.class_name = "AvSession",
                                          .name = "stream_id",
                                          .parameters = {},
                                          .returns = "bytes",
                                          .summary = "The 32-byte stream id.",
                                          .raises_doc = AV_GROUP_VALUE_RAISES};
constexpr python::Method ROSTER_SIZE_METHOD{
    .class_name = "AvSession",
    .name = "roster_size",
    .parameters = {},
    .returns = "int",
    .summary = "The number of members of the group, the local participant included.",
    .raises_doc = AV_GROUP_VALUE_RAISES};

// A signature and its body are paired here, so a changed parameter list has to be changed in both.
// The closing null entry is required, as the interpreter reads on until it finds one.
PyMethodDef g_av_session_methods[] = {
    python::def<AV_SESSION_CREATE, &create_session>(),
    python::noargs_method<&epoch_body>(EPOCH_METHOD),
    python::noargs_method<&stream_id_body>(STREAM_ID_METHOD),
    python::noargs_method<&roster_size_body>(ROSTER_SIZE_METHOD),
    python::def<AV_SESSION_JOIN, &advance_epoch_join>(),
    python::def<AV_SESSION_LEAVE, &advance_epoch_leave>(),
    python::def<AV_SESSION_COMMIT, &process_commit>(),
    python::def<AV_SESSION_WELCOME, &process_welcome>(),
    {nullptr, nullptr, 0, nullptr},
};

// The instance size and the deallocator are both written for `AvSession` and must stay in step.
// With `instantiable` false, sessions reach Python through `create` and not by calling the type.
python::ClassDefinition define_av_session() {
  return {
      .qualified_name = "morva_edge.AvSession",
      .short_name = AV_SESSION_NAME,
      .doc = AV_SESSION_DOC,
      .basic_size = static_cast<int>(sizeof(python::Instance<AvSession>)),
      .instantiable = false,
      .slots =
          {
              {Py_tp_dealloc, reinterpret_cast<void*>(&python::dealloc_instance<AvSession>)},
              {Py_tp_methods, static_cast<void*>(g_av_session_methods)},
          },
  };
}

// The cell is given the defining function, not a finished type, and `get()` returns a result that
// may be a failure. That is why `session_of` has to check it before using the type.
python::TypeCell g_av_session_type(&define_av_session);
python::TypeCell& av_session_type_cell() { return g_av_session_type; }

}  // namespace

// Gives code outside this namespace the type object that `session_of` compares against, or the
// error met while obtaining it.
TypeResult av_session_type() { return g_av_session_type.get(); }

}  // namespace morva::edge::ffi
