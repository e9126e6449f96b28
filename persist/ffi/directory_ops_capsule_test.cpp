// The directory capsule's serving side: its table, the task's one answer (parse failures, a
// closed engine, a dropped task, a task that outlives the capsule), the four trace lines; and the
// edge's proxy driving the real capsule over an executor on both backends, every forwarded
// method with an accepted and a refused call.
#include "persist/ffi/directory_ops_capsule.hpp"

#include "base/encoding.hpp"
#include "base/json/json.hpp"
#include "persist/federation/fake_directory_test_support.hpp"
#include "persist/federation/registration_test_support.hpp"
#include "persist/ffi/directory/directory_proxy.hpp"
#include "persist/ffi/directory/directory_trace.hpp"
#include "persist/ffi/executor_capsule.hpp"
#include "persist/store/dual_backend_test_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace morva::persist::ffi {
namespace {

using federation::FederationDirectory;
using federation::testing::FakeDirectory;

std::shared_ptr<Runtime> start_runtime() {
  auto runtime = Runtime::start({2, "dir-capsule"});
  EXPECT_TRUE(runtime.has_value());
  return std::move(*runtime);
}

// One executor over a runtime of its own, released with the fixture.
struct Executor {
  // The handle is freed through release_capsule_handle instead of delete, hence the custom
  // deleter. The const_cast is needed because the shared pointer holds the handle as const.
  std::shared_ptr<const AsyncExecutor> handle{
      new_async_executor(start_runtime()),
      [](const AsyncExecutor* e) { release_capsule_handle(const_cast<AsyncExecutor*>(e)); }};
};

// `calls` counts answers, and `text` stays empty for a null reply, so a dropped task can be told
// from one that answered with an empty string.
struct Reply {
  int calls = 0;
  std::optional<std::string> text;
};
// `context` is the Reply given to build, which therefore has to outlive the task. The bytes are
// copied, so the test relies on nothing the task owns once the call returns.
void record_reply(void* context, const std::uint8_t* text, std::size_t length) {
  auto* reply = static_cast<Reply*>(context);
  ++reply->calls;
  if (text != nullptr) reply->text.emplace(reinterpret_cast<const char*>(text), length);
}

// Nothing has run when this returns. The caller passes the task on to run_task or drop_task, and
// `reply` is filled in then.
TaskOpaque* build(const OpCapsuleHandle& handle, std::string_view op, Reply& reply) {
  return handle.vtable->build_op(handle.data, reinterpret_cast<const std::uint8_t*>(op.data()), op.size(),
                                 &record_reply, &reply);
}

// Runs the task on the calling thread, so the local Reply is complete when it is read. "(dropped)"
// is not JSON and cannot be mistaken for a real answer.
std::string run_here(const OpCapsuleHandle& handle, std::string_view op) {
  Reply reply;
  run_task(build(handle, op, reply));
  EXPECT_EQ(reply.calls, 1);
  return reply.text.value_or("(dropped)");
}

TEST(DirectoryOpsCapsule, TableAndOneAnswerPerTask) {
  auto directory = std::make_shared<FakeDirectory>();
  OpCapsuleHandle* handle = new_directory_ops_handle(directory);
  // Checks the table's address, which is what delivered_ops_table goes by to recognise this
  // library's capsules.
  EXPECT_EQ(handle->vtable, &directory_ops_table());
  EXPECT_EQ(handle->vtable->abi_version, 1u);
  EXPECT_EQ(handle->vtable->abi_version_high, 0u);

  // A key that is not there is a normal answer holding null, not an Err.
  EXPECT_EQ(run_here(*handle, R"({"LookupPublicKey":{"key_id":"absent"}})"), R"({"PublicKey":null})");
  EXPECT_TRUE(
      run_here(*handle, "").starts_with(R"({"Err":"directory op parse failure: EOF while parsing a value)"));
  // The bare name is refused even for an op without arguments; the accepted form is
  // {"ListAccordHolders":{}}, as used further down.
  EXPECT_EQ(run_here(*handle, R"("ListAccordHolders")"),
            R"({"Err":"directory op parse failure: invalid type: unit variant, expected struct variant"})");
  // 0xff occurs in no valid UTF-8. It is written in an ordinary literal because a raw string would
  // keep the backslash escape as plain characters. The expected prefix is 36 bytes long: 8 for
  // {"Err":" and 28 for the failure text up to its last space.
  EXPECT_EQ(run_here(*handle, "{\"LookupPublicKey\":{\"key_id\":\"\xff\"}}").substr(0, 36),
            R"({"Err":"directory op parse failure: )");
  // A dropped task answers once, with the null text.
  Reply dropped;
  drop_task(build(*handle, R"({"ListAccordHolders":{}})", dropped));
  EXPECT_EQ(dropped.calls, 1);
  EXPECT_FALSE(dropped.text.has_value());
  // A task built before the capsule is released keeps its own directory reference.
  Reply late;
  // The order matters: the task is built first, then the capsule goes, then the test's own
  // reference. What is left is the task's copy of the cell, so the directory's lifetime from here
  // on shows whether that copy holds it.
  TaskOpaque* task = build(*handle, R"({"LookupPublicKey":{"key_id":"absent"}})", late);
  release_capsule_handle(handle);
  // A weak pointer watches the directory without keeping it alive. It has to be made before the
  // reset, while `directory` still points to it.
  std::weak_ptr<FakeDirectory> watched = directory;
  directory.reset();
  EXPECT_FALSE(watched.expired());
  run_task(task);
  EXPECT_EQ(late.text, R"({"PublicKey":null})");
  EXPECT_TRUE(watched.expired());  // the task let go of it when it answered
}

TEST(DirectoryOpsCapsule, ClosedEngineIsRefusedWithoutTouchingTheDirectory) {
  auto directory = std::make_shared<FakeDirectory>();
  // Shared between the test and the capsule's cell, so the later store(true) is seen by tasks that
  // already exist.
  auto closed = std::make_shared<std::atomic<bool>>(false);
  OpCapsuleHandle* handle = new_directory_ops_handle(directory, closed);
  // With the flag still false the op runs as usual: a flag that is given but not set refuses
  // nothing.
  EXPECT_EQ(run_here(*handle, R"({"LookupPublicKey":{"key_id":"k"}})"), R"({"PublicKey":null})");
  Reply pending;
  // Built while the engine is open and run after it closed, which shows that the flag is tested at
  // execution and not in build_op.
  TaskOpaque* built_before = build(*handle, R"({"LookupPublicKey":{"key_id":"k"}})", pending);
  closed->store(true);
  // Taken after the successful lookup, so its reads are already counted. Neither of the two
  // refused tasks below may add to the number.
  const std::size_t reads = directory->reads.size();
  EXPECT_EQ(run_here(*handle, R"({"LookupPublicKey":{"key_id":"k"}})"),
            R"({"Err":"directory op refused: the engine is closed"})");
  run_task(built_before);
  EXPECT_EQ(pending.text, R"({"Err":"directory op refused: the engine is closed"})");
  EXPECT_EQ(directory->reads.size(), reads);
  release_capsule_handle(handle);
}

TEST(DirectoryOpsCapsule, TraceLinesFollowTheSwitch) {
  auto directory = std::make_shared<FakeDirectory>();
  OpCapsuleHandle* handle = new_directory_ops_handle(directory);
  // 200 bytes with a two-byte character across byte 90 of the trace text.
  const std::string op = R"({"LookupPublicKey":{"key_id":")" + std::string(59, 'a') + "\xc3\xa9" +
                         std::string(106, 'k') + R"("}})";
  // The opening up to the key's first quote is 30 bytes, and 59 letters bring it to 89. The
  // two-byte character then takes bytes 89 and 90, 106 letters lead to 197, and the closing quote
  // and braces make 200.
  ASSERT_EQ(op.size(), 200u);
  // Byte 90 is the second half of the character, so a plain cut at 90 would split it. Should the
  // op's spelling change, this assertion fails before the trace comparison can mislead.
  ASSERT_EQ(static_cast<unsigned char>(op[90]), 0xa9);

  ::setenv("MORVA_PERSIST_TRACE", "", 1);
  // Needed because an earlier test in the same process may already have fixed the flag. The
  // variable was set to an empty value on purpose: its presence counts, not its content.
  testing::reset_directory_trace_flag();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run_here(*handle, op), R"({"PublicKey":null})");
  ::unsetenv("MORVA_PERSIST_TRACE");  // read once: no effect any more
  // This op ends in an Err, and still has to write the same four trace lines as the successful
  // one.
  EXPECT_EQ(run_here(*handle, R"({"ListAccordHolders":{}})").substr(0, 6), R"({"Err")");
  const std::string captured = ::testing::internal::GetCapturedStderr();
  // 89 rather than 90, as the character that starts at byte 89 is left out whole.
  const std::string detail = op.substr(0, 89);
  std::string expected;
  // The four lines of one op stand together because run_here finishes a task before the next one
  // is built.
  for (const char* phase : {"BUILD_OP", "EXECUTE", "COMPLETE", "CALLBACK"})
    expected += std::string("[morva_persist directory_op] ") + phase + " " + detail + "\n";
  // This op is 24 bytes long, below the limit, so it appears uncut.
  for (const char* phase : {"BUILD_OP", "EXECUTE", "COMPLETE", "CALLBACK"})
    expected += std::string("[morva_persist directory_op] ") + phase + " {\"ListAccordHolders\":{}}\n";
  EXPECT_EQ(captured, expected);

  // Without this the flag would stay on, although the variable is gone from the environment by
  // now.
  testing::reset_directory_trace_flag();  // unset now: off
  ::testing::internal::CaptureStderr();
  (void)run_here(*handle, op);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // Leaves the flag unset, so a test that runs later decides from the environment and not from
  // what this one left behind.
  testing::reset_directory_trace_flag();
  release_capsule_handle(handle);
}

TEST(DirectoryOpsCapsule, TracePreviewReplacesInvalidText) {
  EXPECT_EQ(directory_trace_preview("ok"), "ok");
  // The literal is split because a hex escape takes in every hex digit that follows, and "b" is
  // one. The single bad byte becomes the three bytes EF BF BD, the UTF-8 form of U+FFFD, and its
  // neighbours are kept.
  EXPECT_EQ(directory_trace_preview("a\xff"
                                    "b"),
            "a\xef\xbf\xbd"
            "b");
  // Single-byte characters need no backing off, so 95 of them are cut at exactly 90.
  EXPECT_EQ(directory_trace_line("SEND", std::string(95, 'x')),
            "[morva_persist directory_op] SEND " + std::string(90, 'x'));
}

// The proxy over the real capsule, spawning on a real executor, against a real backend.
TEST(DirectoryOpsCapsule, ProxyDrivesTheCapsuleOnBothBackends) {
  store::testing::DualBackends b;
  Executor executor;
  b.on_both([&](FederationDirectory& backend) {
    // Built from an empty owner, this shared pointer refers to the backend without owning it. The
    // backend belongs to `b`, and dropping the last copy here must not delete it.
    std::shared_ptr<const FederationDirectory> directory(std::shared_ptr<void>(), &backend);
    OpCapsuleHandle* handle = new_directory_ops_handle(directory);
    // No keepalive is passed, so the handle has to stay alive for as long as ops go through the
    // proxy.
    auto made = make_directory_proxy(executor.handle, handle->data, handle->vtable);
    ASSERT_TRUE(made.has_value());
    const FederationDirectory& proxy = **made;
    using federation::testing::HybridSigner;
    // Static, so the lambda's runs for the two backends share one pair of signers.
    static const HybridSigner node("node", 0x41);
    static const HybridSigner peer("peer", 0x42);

    // keys: a registration that verifies goes in, an unsigned one is refused with the engine's text
    records::KeyRecord row = federation::testing::key_row(node, "node-a", "agent", node, "node-a");
    // The sections below build on this row: "node-a" is later the key of a transport destination
    // and of a revocation.
    EXPECT_TRUE(proxy.put_public_key(row).has_value());
    records::KeyRecord unsigned_row = row;
    // The copy keeps the signature that was made for node-a's row. With both ids changed it no
    // longer matches the content, and verification fails.
    unsigned_row.key_id = unsigned_row.scrub_key_id = "node-b";
    auto refused = proxy.put_public_key(unsigned_row);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().message().starts_with("backend: scrub-signature verification failed: "))
        << refused.error().message();
    // An Err from the engine comes back as this kind with "backend: " before its text, unlike the
    // calls that the proxy refuses by itself.
    EXPECT_EQ(refused.error().kind_token(), "federation_backend");
    auto found = proxy.lookup_public_key("node-a");
    ASSERT_TRUE(found.has_value());
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->pubkey_ed25519_base64, row.pubkey_ed25519_base64);
    // Confirms that the refused row was not stored. The lookup itself succeeds and holds no key.
    EXPECT_EQ(proxy.lookup_public_key("node-b").value(), std::nullopt);
    // One method, two outcomes by argument: "accord_holder" has an op and reaches the engine,
    // while the identity type below has none and gets the proxy's own error text.
    EXPECT_TRUE(proxy.list_keys_by_identity_type("accord_holder").value().empty());
    EXPECT_TRUE(proxy.list_keys_by_identity_type("trusted_publisher")
                    .error()
                    .message()
                    .starts_with("directory ops proxy: method list_keys_by_identity_type(non-accord) has no "
                                 "DirectoryOp — the consumer needs it; add the op in persist"));

    // peers
    const std::string peer_pub = base64_encode(peer.ed_public);
    EXPECT_TRUE(proxy.add_peer_record("peer-a", peer_pub, "agent", std::nullopt).has_value());
    // "AAAA" is valid base64 but decodes to three bytes, and an Ed25519 public key has 32. The
    // check stops at the prefix, leaving the engine's wording open.
    EXPECT_TRUE(proxy.add_peer_record("peer-a", "AAAA", "agent", std::nullopt)
                    .error()
                    .message()
                    .starts_with("backend: "));
    EXPECT_TRUE(proxy.update_peer_alias("peer-a", "alias").has_value());
    EXPECT_TRUE(proxy.update_peer_trust("peer-a", records::TrustClass::trusted).has_value());
    EXPECT_TRUE(proxy.update_peer_notes("peer-a", std::string("n")).has_value());
    EXPECT_TRUE(
        proxy.update_peer_policy("peer-a", json::Value(json::Object{{"x", json::Value(1)}})).has_value());
    auto metadata = proxy.peer_metadata_for("peer-a");
    ASSERT_TRUE(metadata.has_value() && metadata->has_value());
    // Reads one of the updates back, so a forwarded call that reported success without changing
    // the record would show up.
    EXPECT_EQ((*metadata)->alias, "alias");
    // All five calls name a peer that was not added, and must agree on one message. The empty
    // notes and the null policy show that the missing record is reported whatever the value sent.
    for (auto failed :
         {proxy.update_peer_alias("peer-x", "a"), proxy.update_peer_notes("peer-x", std::nullopt),
          proxy.update_peer_trust("peer-x", records::TrustClass::blocked),
          proxy.update_peer_policy("peer-x", json::Value()), proxy.remove_peer_record("peer-x", false)})
      EXPECT_EQ(failed.error().message(), "backend: peer record not found for key_id=peer-x");
    EXPECT_TRUE(proxy.remove_peer_record("peer-a", false).has_value());
    EXPECT_EQ(proxy.peer_metadata_for("peer-a").value(), std::nullopt);

    // leases
    auto lease = proxy.try_acquire_shared_instance("edge", 11, "host", std::nullopt);
    // Two levels to check: the outer value says that the call worked, the inner one that the lease
    // was granted.
    ASSERT_TRUE(lease.has_value() && lease->has_value());
    // A lease held by another process is no error: the call succeeds and returns nothing.
    EXPECT_EQ(proxy.try_acquire_shared_instance("edge", 12, "other", Duration{3600, 0}).value(),
              std::nullopt);
    // 0x80000000 is 2147483648, one more than a signed 32-bit integer can hold. It is refused as
    // an invalid argument, a different kind from the engine's Err replies.
    EXPECT_EQ(proxy.try_acquire_shared_instance("edge", 0x80000000u, "h", std::nullopt).error().kind_token(),
              "federation_invalid_argument");
    // The owner is still process 11, so neither of the two failed attempts displaced the first
    // holder.
    EXPECT_EQ(proxy.lookup_shared_instance_lease("edge").value()->owner_pid, 11);
    auto beat = proxy.heartbeat_shared_instance(**lease);
    ASSERT_TRUE(beat.has_value() && beat->has_value());
    records::SharedInstanceLease stale = **lease;
    // A version five ahead matches no stored lease, so the heartbeat returns nothing. As with a
    // held lease, that is a result and not an error.
    stale.lease_version += 5;
    EXPECT_EQ(proxy.heartbeat_shared_instance(stale).value(), std::nullopt);
    // Released with the lease that the heartbeat returned, the newest copy the test holds, and not
    // with the one from the first acquire.
    EXPECT_TRUE(proxy.release_shared_instance_lease(**beat).has_value());
    EXPECT_EQ(proxy.lookup_shared_instance_lease("edge").value(), std::nullopt);

    // transport destinations
    records::TransportDestination destination{"node-a", "mesh", "addr",
                                              Timestamp::from_unix_seconds(1'767'225'600), std::nullopt};
    EXPECT_TRUE(proxy.put_transport_destination(destination).has_value());
    EXPECT_EQ(proxy.list_transport_destinations_for("node-a").value().size(), 1u);
    // The same destination as the accepted one except for its key id, so the unknown id is what
    // gets it refused.
    destination.occurrence_key_id = "nobody";
    EXPECT_TRUE(proxy.put_transport_destination(destination).error().message().starts_with("backend: "));

    // listings and fountain content
    EXPECT_TRUE(proxy.list_organizations_since(std::nullopt, 10).value().empty());
    // Passes a cursor where the organisations call above passes none, so the optional argument
    // crosses the op text in both forms.
    EXPECT_TRUE(proxy
                    .list_org_memberships_since(
                        federation::ListingCursor{Timestamp::from_unix_seconds(1), std::nullopt}, 10)
                    .value()
                    .empty());
    EXPECT_TRUE(proxy.list_held_fountain_content("node-a").value().empty());
    // Nothing is stored under this content, so both evictions succeed with a count of zero.
    EXPECT_EQ(proxy.evict_fountain_content_to_tier("c", "k", records::FountainTier::T2).value(), 0u);
    EXPECT_EQ(proxy.evict_fountain_content_hard_delete("c", "k").value(), 0u);

    // signed records the store's admission refuses come back as Backend with its text
    records::Attestation attestation;
    attestation.attestation_id = "00000000-0000-4000-8000-000000000009";
    // "nobody" is not a registered key, and no signature is filled in, so admission has reason to
    // refuse the record.
    attestation.attesting_key_id = attestation.scrub_key_id = "nobody";
    attestation.attested_key_id = "node-a";
    attestation.attestation_type = "vouches_for";
    EXPECT_TRUE(proxy.put_attestation(records::SignedAttestation{attestation})
                    .error()
                    .message()
                    .starts_with("backend: "));
    records::Revocation revocation;
    revocation.revocation_id = "00000000-0000-4000-8000-00000000000a";
    revocation.revoked_key_id = revocation.revoking_key_id = revocation.scrub_key_id = "node-a";
    EXPECT_TRUE(proxy.put_revocation(records::SignedRevocation{revocation})
                    .error()
                    .message()
                    .starts_with("backend: "));
    EXPECT_TRUE(proxy.put_identity_occurrence(records::IdentityOccurrence{})
                    .error()
                    .message()
                    .starts_with("backend: "));
    EXPECT_TRUE(proxy.put_family(records::Family{}).error().message().starts_with("backend: "));
    EXPECT_TRUE(proxy.put_community(records::Community{}).error().message().starts_with("backend: "));
    EXPECT_TRUE(
        proxy.put_location_proof(records::LocationProof{}).error().message().starts_with("backend: "));
    // and a method without an op never reaches the engine
    EXPECT_EQ(proxy.lookup_family("f").error().kind_token(), "federation_ops_proxy_unsupported");
    // No op is sent through the proxy after this point. The handle is made anew for each backend
    // and released here.
    release_capsule_handle(handle);
  });
}

TEST(DirectoryOpsCapsule, ProxyWaitsAtMostItsTimeOut) {
  // A serving side that never answers: the task is kept, never run, until the test ends.
  static std::vector<TaskOpaque*> held;
  // A lambda without captures converts to the plain function pointers these tables hold. That is
  // why `held` is static: the spawn function below can reach it without capturing it.
  static const OpCapsuleTable silent{
      DIRECTORY_ABI_VERSION, 0,
      [](void*, const std::uint8_t*, std::size_t, OpReplyCallback callback, void* context) noexcept {
        // The reply would be a valid one if it came in time, so the error below is due to the wait
        // alone.
        return make_op_task([] { return std::string("\"Unit\""); },
                            [](std::string_view) { return std::string(); }, callback, context);
      },
      [](void*) noexcept {}};
  // Spawning puts the task aside instead of running it, so the proxy's op is accepted and then
  // stays unanswered.
  static const AsyncExecutorTable keeping{ASYNC_EXECUTOR_ABI_VERSION,
                                          [](void*, TaskOpaque* task) noexcept { held.push_back(task); },
                                          [](void*) noexcept {}};
  // A local object that the proxy gets through a non-owning shared pointer. It has no data of its
  // own, and its table ignores that argument.
  AsyncExecutor executor{nullptr, &keeping};
  auto made =
      make_directory_proxy(std::shared_ptr<const AsyncExecutor>(std::shared_ptr<void>(), &executor), nullptr,
                           &silent, DirectoryProxyOptions{std::chrono::milliseconds(50), nullptr});
  ASSERT_TRUE(made.has_value());
  // The 50 ms in the text is the time-out from the options above, so the message follows the
  // setting.
  EXPECT_EQ((*made)->remove_peer_record("k", false).error().message(),
            "backend: directory ops proxy: no reply within 50 ms");
  // The late answer lands in the slot the proxy gave up on, and frees it.
  for (TaskOpaque* task : held) run_task(task);
  // run_task has used these pointers up. The vector is static and would otherwise bring them into
  // a repeated run of this test.
  held.clear();
}

TEST(DirectoryOpsCapsule, ProxyKeepsTheCapsuleAlive) {
  auto directory = std::make_shared<FakeDirectory>();
  Executor executor;
  OpCapsuleHandle* handle = new_directory_ops_handle(directory);
  // Declared outside the block, because the deleter writes to it through a reference when the
  // block ends.
  bool released = false;
  {
    // The deleter records the release and then really frees the handle, so the test has no release
    // call of its own.
    std::shared_ptr<const void> keepalive(handle, [&released](const void* h) {
      released = true;
      release_capsule_handle(const_cast<void*>(h));
    });
    // The keepalive is moved, not copied, which leaves the local pointer empty. With a copy, the
    // local pointer would keep the capsule alive by itself and the check after the block would
    // prove nothing about the proxy.
    auto made = make_directory_proxy(executor.handle, handle->data, handle->vtable,
                                     DirectoryProxyOptions{DEFAULT_OP_REPLY_TIMEOUT, std::move(keepalive)});
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ((*made)->lookup_public_key("k").value(), std::nullopt);
    // A completed op must not give the capsule up; it goes with the proxy at the end of the block.
    EXPECT_FALSE(released);
  }
  EXPECT_TRUE(released);
}

// Records whether each put reached the directory as its record's owner's own hand-over.
struct DeliveryRecorder final : FakeDirectory {
  // The overridden puts are const, hence mutable. The lock is there because they run on the
  // executor's threads and not on the test's.
  mutable std::mutex mutex;
  mutable std::vector<std::string> puts;
  // Records the flag and reports success without storing or checking anything, so the recorded
  // line depends on the flag alone.
  federation::Result<void> put_attestation(records::SignedAttestation a) const override {
    std::lock_guard lock(mutex);
    puts.push_back(std::string("attestation ") + (a.from_signer ? "by its signer" : "relayed"));
    return {};
  }
  federation::Result<void> put_public_key(records::KeyRecord r) const override {
    std::lock_guard lock(mutex);
    puts.push_back(std::string("key ") + (r.from_owner ? "by its owner" : "relayed"));
    return {};
  }
};

// A capsule of another library: this one's ops, under a table of its own.
TaskOpaque* forwarding_build_op(void* data, const std::uint8_t* op, std::size_t length,
                                OpReplyCallback callback, void* context) noexcept {
  // Passes `data` on untouched, so it has to be a cell made by this library, as handle->data is in
  // the test below.
  return directory_ops_table().build_op(data, op, length, callback, context);
}
void forwarding_drop(void* data) noexcept { directory_ops_table().drop(data); }
// Behaves like the directory's own table but has another address, so delivered_ops_table returns
// null for it.
const OpCapsuleTable FORWARDING_TABLE{DIRECTORY_ABI_VERSION, 0, &forwarding_build_op, &forwarding_drop};

// Where a record came from is the replication bridge's word alone, through this library's own
// capsule: no op text carries it (a member that says so is refused, naming it), and a capsule of
// another table takes the bridge's hand-over as any put.
TEST(DirectoryOpsCapsule, OnlyTheBridgeMarksARecordAsItsOwnersHandOver) {
  Executor executor;
  using federation::testing::HybridSigner;
  static const HybridSigner node("node", 0x43);
  auto recorder = std::make_shared<DeliveryRecorder>();
  // Put into the fake's list directly and not through put_public_key, so `puts` starts out empty.
  recorder->keys.push_back(federation::testing::key_row(node, "node-a", "agent", node, "node-a"));
  records::SignedAttestation attestation;
  attestation.attestation.attestation_id = "00000000-0000-4000-8000-000000000001";
  attestation.attestation.attesting_key_id = "node-a";
  const records::KeyRecord key = federation::testing::key_row(node, "node-a", "agent", node, "node-a");

  // The op text's own members.
  OpCapsuleHandle* handle = new_directory_ops_handle(recorder);
  for (const auto& [op, member] :
       {std::pair{records::DirectoryOp(records::directory_op::PutAttestation{attestation, std::nullopt}),
                  "from_signer"},
        std::pair{records::DirectoryOp(
                      records::directory_op::PutPublicKey{records::SignedKeyRecord{key}, std::nullopt}),
                  "from_owner"}}) {
    std::string text = json::write_compact(op);
    // The first colon follows the op's name and the next character is the inner brace, so inner +
    // 2 is just inside the object. {"PutAttestation":{... thus becomes
    // {"PutAttestation":{"from_signer":true,... and stays well-formed JSON.
    const std::size_t inner = text.find(':');
    ASSERT_NE(inner, std::string::npos);
    text.insert(inner + 2, std::string("\"") + member + "\":true,");
    const std::string answer = run_here(*handle, text);
    EXPECT_TRUE(answer.starts_with(R"({"Err":)")) << answer;
    // The answer has to name the member, which shows that it was refused for that reason and not
    // for some other fault in the text.
    EXPECT_NE(answer.find(std::string("`") + member + "` is no member of the op text"), std::string::npos)
        << answer;
  }
  // Both texts were turned away before a put reached the directory.
  EXPECT_TRUE(recorder->puts.empty());

  // `reached` lists the expected puts in the order of the loops below: attestations before keys,
  // and for each the marked record before the unmarked one.
  struct Case {
    const char* name;
    const OpCapsuleTable* table;
    std::vector<std::string> reached;
  };
  const Case cases[] = {
      {"this library's capsule",
       handle->vtable,
       {"attestation by its signer", "attestation relayed", "key by its owner", "key relayed"}},
      {"another table",
       &FORWARDING_TABLE,
       {"attestation relayed", "attestation relayed", "key relayed", "key relayed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recorder->puts.clear();
    // Both cases use the same cell and differ in the table alone, so a difference in what is
    // recorded comes from the table.
    auto made = make_directory_proxy(executor.handle, handle->data, c.table);
    ASSERT_TRUE(made.has_value());
    for (const bool own : {true, false}) {
      records::SignedAttestation put = attestation;
      // The mark is set on the record in memory. It cannot travel in the op text, so it reaches
      // the recorder only where the delivered table is used.
      put.from_signer = own;
      EXPECT_TRUE((*made)->put_attestation(put).has_value());
    }
    for (const bool own : {true, false}) {
      records::KeyRecord put = key;
      put.from_owner = own;
      auto stored = (*made)->put_public_key(put);
      EXPECT_TRUE(stored.has_value()) << stored.error().message();
    }
    // Read without the lock: each proxy call above waited for its reply, and the task sends that
    // after its put has returned.
    EXPECT_EQ(recorder->puts, c.reached);
  }
  release_capsule_handle(handle);
}

}  // namespace
}  // namespace morva::persist::ffi
