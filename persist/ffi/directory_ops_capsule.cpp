// The directory capsule's table and tasks: the op read once in build_op, executed when the task
// runs, the reply written as compact JSON.
#include "persist/ffi/directory_ops_capsule.hpp"

#include "base/json/json.hpp"
#include "persist/ffi/directory/directory_op_executor.hpp"
#include "persist/ffi/directory/directory_trace.hpp"
#include "persist/records/capsule_ops.hpp"

#include <exception>
#include <string>
#include <utility>

namespace morva::persist::ffi {

namespace {

namespace reply = records::directory_result;

// Copied whole into each task. `directory` must not be null, since run_directory_op dereferences
// it without a test.
struct DirectoryCell {
  std::shared_ptr<const federation::FederationDirectory> directory;
  std::shared_ptr<const std::atomic<bool>> engine_closed;  // null: never closed
};

using DirectoryOpRead = std::expected<records::DirectoryOp, json::ReadError>;

// A result that cannot be written still gets an answer, an Err with the reason. That second write
// is outside the try, so an exception from it reaches the caller.
std::string serialize(const records::DirectoryOpResult& result) {
  try {
    return json::write_compact(result);
  } catch (const std::exception& e) {
    return json::write_compact(records::DirectoryOpResult(
        reply::Err{std::string("directory op result serialize failure: ") + e.what()}));
  }
}

// The order of the checks decides the answer: a malformed op on a closed engine reports the parse
// failure.
records::DirectoryOpResult run_directory_op(const DirectoryCell& cell, const DirectoryOpRead& read,
                                            Delivery delivery) {
  if (!read) return reply::Err{"directory op parse failure: " + read.error().text()};
  // Read when the task runs, so a task built before the engine closed is refused too.
  if (cell.engine_closed && cell.engine_closed->load(std::memory_order_acquire))
    return reply::Err{"directory op refused: the engine is closed"};
  try {
    // The time is taken at execution, so a task that waited in a queue does not carry its build
    // time.
    return execute_directory_op(*cell.directory, *read, Timestamp::now(), delivery);
  } catch (const std::exception& e) {
    return reply::Err{std::string("directory op failed: ") + e.what()};
  }
}

// Gives a failure text the same Err wording that run_directory_op uses for a caught exception.
std::string directory_fault(std::string_view what) {
  return serialize(reply::Err{"directory op failed: " + std::string(what)});
}

TaskOpaque* build_op_delivered_as(Delivery delivery, void* data, const std::uint8_t* op, std::size_t length,
                                  OpReplyCallback callback, void* context) noexcept {
  // A copy, because directory_drop may delete the capsule's cell while the task is still pending.
  DirectoryCell cell = *static_cast<const DirectoryCell*>(data);
  const std::string_view text(reinterpret_cast<const char*>(op), op == nullptr ? 0 : length);
  // A read failure is not reported here but kept in `read`, and becomes the task's answer when it
  // runs. A null `op` counts as empty text whatever `length` says.
  DirectoryOpRead read = records::directory_op_from_slice(ByteView(op, op == nullptr ? 0 : length));
  std::string preview;
  // With the switch off the preview stays empty and its copy is saved; the later directory_trace
  // calls then return before using it.
  if (directory_trace_enabled()) {
    preview = directory_trace_preview(text);
    directory_trace("BUILD_OP", preview);
  }
  return make_op_task(
      [cell = std::move(cell), read = std::move(read), preview = std::move(preview), delivery] {
        directory_trace("EXECUTE", preview);
        const records::DirectoryOpResult result = run_directory_op(cell, read, delivery);
        directory_trace("COMPLETE", preview);
        std::string bytes = serialize(result);
        directory_trace("CALLBACK", preview);
        return bytes;
      },
      &directory_fault, callback, context);
}

// Fixes the delivery as relayed, so a caller of this entry has no argument with which to claim
// otherwise.
TaskOpaque* directory_build_op(void* data, const std::uint8_t* op, std::size_t length,
                               OpReplyCallback callback, void* context) noexcept {
  return build_op_delivered_as(Delivery::relayed, data, op, length, callback, context);
}

TaskOpaque* directory_build_delivered_op(void* data, const std::uint8_t* op, std::size_t length,
                                         OpReplyCallback callback, void* context) noexcept {
  return build_op_delivered_as(Delivery::by_its_signer, data, op, length, callback, context);
}

void directory_drop(void* data) noexcept {
  std::unique_ptr<DirectoryCell> cell(static_cast<DirectoryCell*>(data));
}

constexpr OpCapsuleTable DIRECTORY_TABLE{DIRECTORY_ABI_VERSION, 0, &directory_build_op, &directory_drop};
// Known to this library alone: no capsule carries it, so no host, C caller or op text reaches it.
constexpr OpCapsuleTable DELIVERED_TABLE{DIRECTORY_ABI_VERSION, 0, &directory_build_delivered_op,
                                         &directory_drop};

}  // namespace

OpCapsuleHandle* new_directory_ops_handle(std::shared_ptr<const federation::FederationDirectory> directory,
                                          std::shared_ptr<const std::atomic<bool>> engine_closed) noexcept {
  auto cell = std::make_unique<DirectoryCell>(DirectoryCell{std::move(directory), std::move(engine_closed)});
  // release() hands the cell to the handle; from then on directory_drop is what deletes it.
  return new_op_capsule_handle(cell.release(), &DIRECTORY_TABLE);
}

const OpCapsuleTable& directory_ops_table() { return DIRECTORY_TABLE; }

const OpCapsuleTable* delivered_ops_table(const OpCapsuleTable* table) {
  // Compares addresses, not fields. The delivered ops cast `data` to DirectoryCell, which a table
  // with equal fields from elsewhere would not guarantee.
  return table == &DIRECTORY_TABLE ? &DELIVERED_TABLE : nullptr;
}

}  // namespace morva::persist::ffi
