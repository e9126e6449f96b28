// A directory proxy answers through the engine; any other directory (tests, the C interface's own
// edges) runs the same rule in this process.
#include "edge/ffi/engine_verifier.hpp"

#include "persist/ffi/directory/directory_proxy.hpp"

namespace morva::edge::ffi {

// Both checks offer their arguments to the proxy helper first and read an empty result as a
// directory that is no proxy; `reads_`, built over the same pointer, then decides. The blocking
// form returns the helper's verdict as it stands. The awaiting form receives it through a one-shot
// channel with a bounded wait, so a late or lost answer still ends in a verification result.
persist::federation::DirectoryVerification EngineVerifierDirectory::verify_hybrid_via_directory(
    ByteView canonical_bytes, std::string_view key_id, std::string_view ed25519_sig_b64,
    std::optional<std::string_view> ml_dsa_65_sig_b64, const persist::records::HybridPolicy& policy,
    std::optional<Duration> row_age) const {
  if (auto verified = persist::ffi::verify_hybrid_through_proxy(
          *proxy_, canonical_bytes, key_id, ed25519_sig_b64, ml_dsa_65_sig_b64, policy, row_age))
    return std::move(*verified);
  // A directory of this process (tests, the C interface's own edges): the same rule, run here.
  return reads_.verify_hybrid_via_directory(canonical_bytes, key_id, ed25519_sig_b64, ml_dsa_65_sig_b64,
                                            policy, row_age);
}

// The coroutine frame keeps only the views and the policy reference, so the caller must keep what
// they refer to alive until the await completes.
Awaitable<persist::federation::DirectoryVerification>
EngineVerifierDirectory::verify_hybrid_via_directory_async(ByteView canonical_bytes, std::string_view key_id,
                                                           std::string_view ed25519_sig_b64,
                                                           std::optional<std::string_view> ml_dsa_65_sig_b64,
                                                           const persist::records::HybridPolicy& policy,
                                                           std::optional<Duration> row_age) const {
  auto [sender, receiver] = make_one_shot<persist::federation::DirectoryVerification>();
  // The value returned here is how long to wait, not the verdict: that comes through the callback,
  // which owns the sender.
  const auto timeout = persist::ffi::verify_hybrid_through_proxy_then(
      *proxy_, canonical_bytes, key_id, ed25519_sig_b64, ml_dsa_65_sig_b64, policy, row_age,
      [sender = std::move(sender)](persist::federation::DirectoryVerification verified) mutable {
        sender.send(std::move(verified));
      });
  // Without a wait limit no answer is awaited; the local check runs to its end on the current
  // thread, without suspending.
  if (!timeout)
    co_return reads_.verify_hybrid_via_directory(canonical_bytes, key_id, ed25519_sig_b64, ml_dsa_65_sig_b64,
                                                 policy, row_age);
  auto [how, verified] = co_await receiver.receive_for(*timeout);
  if (verified) co_return std::move(*verified);
  // With no verdict, the wait either ran out, reported with its limit, or ended early because the
  // sender went unused.
  co_return how == OneShotWait::TimedOut ? persist::ffi::unanswered_verification(*timeout)
                                         : persist::ffi::dropped_verification();
}

}  // namespace morva::edge::ffi
