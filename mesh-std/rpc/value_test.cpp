// RPC bodies: format choice, MessagePack and pickle decoding with their limits and refusals, the
// request table, and answers in both formats; plus the event channels' overflow accounting.
#include "mesh-std/rpc/value.hpp"

#include "base/log.hpp"
#include "base/test_rows.hpp"
#include "mesh-std/driver/events.hpp"
#include "mesh-std/rpc/request.hpp"
#include "mesh-std/rpc/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <vector>

namespace morva::mesh {
namespace {

Bytes mp(const RpcValue& v) { return *msgpack_encode(v); }

RpcValue req(std::initializer_list<std::pair<const char*, RpcValue>> members) {
  RpcValue d = RpcValue::dict();
  for (const auto& [k, v] : members) d.set(k, v);
  return d;
}

struct RequestFormatCase {
  const char* name;
  RpcValue body;
  RpcRequest::Kind kind;
};

const std::vector<RequestFormatCase>& request_format_cases() {
  const Bytes hash(20, 7);
  static const std::vector<RequestFormatCase> cases = {
      {"link count", req({{"get", RpcValue::of_string("link_count")}}), RpcRequest::Kind::GetLinkCount},
      {"get wins over drop",
       req({{"get", RpcValue::of_string("link_table")}, {"drop", RpcValue::of_string("path")}}),
       RpcRequest::Kind::GetLinkTable},
      {"bytes get is absent",
       req({{"get", RpcValue::of_bytes(hash)}, {"drop", RpcValue::of_string("announce_queues")}}),
       RpcRequest::Kind::DropAnnounceQueues},
      {"drop path",
       req({{"drop", RpcValue::of_string("path")}, {"destination_hash", RpcValue::of_bytes(hash)}}),
       RpcRequest::Kind::DropPath},
      {"blackhole", req({{"blackhole_identity", RpcValue::of_bytes(hash)}, {"until", RpcValue::of_int(5)}}),
       RpcRequest::Kind::BlackholeIdentity},
  };
  return cases;
}

class RpcCodecRequests : public ::testing::TestWithParam<RequestFormatCase> {};

TEST_P(RpcCodecRequests, RequestsDecodeFromBothFormats) {
  const RequestFormatCase& c = GetParam();
  auto parsed = parse_rpc_request(mp(c.body));
  ASSERT_TRUE(parsed.has_value()) << c.name << ": " << parsed.error().message();
  EXPECT_EQ(parsed->first.kind, c.kind) << c.name;
  EXPECT_EQ(parsed->second, RpcCodec::Msgpack);
  Bytes pickled;
  ASSERT_TRUE(pickle_write_value(pickled, c.body));
  auto from_pickle = parse_rpc_request(pickled);
  ASSERT_TRUE(from_pickle.has_value()) << c.name << ": " << from_pickle.error().message();
  EXPECT_EQ(from_pickle->first.kind, c.kind) << c.name;
  EXPECT_EQ(from_pickle->second, RpcCodec::Pickle);
  if (c.kind == RpcRequest::Kind::BlackholeIdentity) {
    EXPECT_FALSE(parsed->first.until.has_value());  // an Int is not a Float
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, RpcCodecRequests, ::testing::ValuesIn(request_format_cases()),
                         morva::test::row_names(request_format_cases(), &RequestFormatCase::name));

TEST(RpcCodec, HopLimitsReadOnlyFromIntegers) {
  auto limited = parse_rpc_request(
      mp(req({{"get", RpcValue::of_string("path_table")}, {"max_hops", RpcValue::of_float(2.0)}})));
  EXPECT_FALSE(limited->first.max_hops.has_value());
  // 2^64 - 1 as an unsigned integer reads as -1.
  const Bytes u64max = {0x82, 0xA3, 'g',  'e',  't',  0xAA, 'p',  'a',  't',  'h', '_', 't',
                        'a',  'b',  'l',  'e',  0xA8, 'm',  'a',  'x',  '_',  'h', 'o', 'p',
                        's',  0xCF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(parse_rpc_request(u64max)->first.max_hops, std::optional<std::int64_t>(-1));
}

struct ErrorTextCase {
  const char* name;
  Bytes body;
  std::string message;
};

const std::vector<ErrorTextCase>& error_text_cases() {
  static const std::vector<ErrorTextCase> cases = {
      {"empty", {}, "invalid message format: msgpack decode: unexpected end of input"},
      {"not a dict", {0x01}, "invalid message format: expected dict"},
      {"ext value",
       {0x81, 0xA1, 'x', 0xD4, 0x01, 0x00},
       "invalid message format: unexpected msgpack ext type"},
      {"float key",
       {0x81, 0xCB, 0, 0, 0, 0, 0, 0, 0, 0, 0x01},
       "invalid message format: unsupported msgpack map key"},
      {"bad utf8", {0x81, 0xA1, 'x', 0xA1, 0xFF}, "invalid message format: non-utf8 msgpack string"},
      {"no request", {0xDE, 0x00, 0x00}, "invalid message format: unrecognized request"},
      {"unknown get", mp(req({{"get", RpcValue::of_string("nope")}})),
       "invalid message format: unknown get command: nope"},
      {"missing hash", mp(req({{"get", RpcValue::of_string("next_hop")}})),
       "invalid message format: missing destination_hash"},
      {"pickle global",
       {0x80, 0x02, 'c', 'o', 's', '\n', 's', 'y', 's', 't', 'e', 'm', '\n', '.'},
       "pickle error: deserialize: unsupported pickle opcode 0x63"},
      {"pickle reduce",
       {0x80, 0x02, 'N', ')', 'R', '.'},
       "pickle error: deserialize: unsupported pickle opcode 0x52"},
      {"pickle truncated",
       {0x80, 0x03, 'X', 0xFF, 0xFF, 0, 0},
       "pickle error: deserialize: pickle data was truncated"},
  };
  return cases;
}

class RpcCodecErrors : public ::testing::TestWithParam<ErrorTextCase> {};

TEST_P(RpcCodecErrors, ErrorsCarryTheirTexts) {
  const ErrorTextCase& c = GetParam();
  auto parsed = parse_rpc_request(c.body);
  ASSERT_FALSE(parsed.has_value()) << c.name;
  EXPECT_EQ(parsed.error().message(), c.message) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, RpcCodecErrors, ::testing::ValuesIn(error_text_cases()),
                         morva::test::row_names(error_text_cases(), &ErrorTextCase::name));

TEST(RpcCodec, DepthAndSizeAreBounded) {
  Bytes deep(2000, 0x91);  // 2000 nested one-element arrays
  deep.push_back(0xC0);
  EXPECT_TRUE(msgpack_decode(deep).error().message().starts_with("msgpack decode: "));
  Bytes pickle = {0x80, 0x03};
  for (int i = 0; i < 2000; ++i) pickle.push_back(']');
  for (int i = 0; i < 1999; ++i) pickle.push_back('a');
  pickle.push_back('.');
  EXPECT_EQ(pickle_decode(pickle).error().message(), "pickle nesting too deep");
  // A declared array of 2^32-1 elements in a few bytes is refused before any allocation.
  EXPECT_FALSE(msgpack_decode(Bytes{0xDD, 0xFF, 0xFF, 0xFF, 0xFF}).has_value());
}

// A BINBYTES of 64 KiB, and enough copies of it to pass the budget.
constexpr std::size_t BUDGET_BIG = 64 * 1024;
constexpr std::size_t BUDGET_COPIES = RPC_DECODE_BUDGET / BUDGET_BIG + 1;

Bytes budget_bin() {
  Bytes bin = {'B', 0x00, 0x00, 0x01, 0x00};
  bin.insert(bin.end(), BUDGET_BIG, 'x');
  return bin;
}

// A protocol-3 pickle of `parts` in turn, then STOP.
Bytes budget_pickle(std::initializer_list<Bytes> parts) {
  Bytes out = {0x80, 0x03};
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  out.push_back('.');
  return out;
}

Bytes budget_repeat(Bytes unit, std::size_t n) {
  Bytes out;
  for (std::size_t i = 0; i < n; ++i) out.insert(out.end(), unit.begin(), unit.end());
  return out;
}

struct OverBudgetCase {
  const char* name;
  std::function<Bytes()> body;  // made when the row runs
};

const std::vector<OverBudgetCase>& over_budget_cases() {
  static const std::vector<OverBudgetCase> cases = {
      {"DUP",
       [] { return budget_pickle({{']', '('}, budget_bin(), budget_repeat({'2'}, BUDGET_COPIES), {'e'}}); }},
      {"memo GET",
       [] {
         return budget_pickle(
             {{']', '('}, budget_bin(), {'q', 0}, budget_repeat({'h', 0}, BUDGET_COPIES), {'e'}});
       }},
      {"memo PUT", [] { return budget_pickle({budget_bin(), budget_repeat({'q', 0}, BUDGET_COPIES)}); }},
      {"marks", [] { return budget_pickle({budget_repeat({'('}, RPC_DECODE_BUDGET / RPC_NODE_COST + 1)}); }},
  };
  return cases;
}

// Every decode has one budget that counts each value node and each byte it builds, copies
// included: small frames that copy one large value many times are refused, whatever the copying
// opcode, and so are frames of many tiny values.
class RpcCodecOverBudget : public ::testing::TestWithParam<OverBudgetCase> {};

TEST_P(RpcCodecOverBudget, CopiesAndNodesCountAgainstTheDecodeBudget) {
  const Bytes body = GetParam().body();
  ASSERT_LT(body.size(), RPC_REQUEST_FRAME_LIMIT);
  auto decoded = pickle_decode(body);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().message(), "pickle value too large");
  EXPECT_EQ(parse_rpc_request(body).error().message(), "pickle error: deserialize: pickle value too large");
}

INSTANTIATE_TEST_SUITE_P(Rows, RpcCodecOverBudget, ::testing::ValuesIn(over_budget_cases()),
                         morva::test::row_names(over_budget_cases(), &OverBudgetCase::name));

TEST(RpcCodec, BelowTheDecodeBudgetCopiesAndNodesDecode) {
  const Bytes bin = budget_bin();
  auto pickle = [](std::initializer_list<Bytes> parts) { return budget_pickle(parts); };
  auto repeat = [](Bytes unit, std::size_t n) { return budget_repeat(std::move(unit), n); };
  // Below the budget the same copies decode.
  auto few = pickle_decode(pickle({{']', '('}, bin, {'q', 0}, repeat({'2'}, 3), repeat({'h', 0}, 3), {'e'}}));
  ASSERT_TRUE(few.has_value()) << few.error().message();
  EXPECT_EQ(few->items.size(), 7u);

  // MessagePack cannot copy, but one byte per element still builds a node each: an array and
  // its elements fit exactly, one element more does not.
  auto nils = [](std::size_t n) {
    Bytes out = {0xDD, static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                 static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    out.insert(out.end(), n, 0xC0);
    return out;
  };
  const std::size_t fitting = RPC_DECODE_BUDGET / RPC_NODE_COST - 1;
  EXPECT_TRUE(msgpack_decode(nils(fitting)).has_value());
  EXPECT_EQ(msgpack_decode(nils(fitting + 1)).error().message(), "msgpack decode: value too large");
}

// Dicts and sets keep key order and the last of equal keys however they were built, one member
// at a time or in batches, in either format.
TEST(RpcCodec, DecodedDictsAndSetsAreNormalised) {
  // {3: None, 2: None, 3: True} through SETITEMS, then 1: False through SETITEM.
  const Bytes dict = {0x80, 0x03, '}',  '(', 'K', 3, 'N',  'K', 2,  'N',
                      'K',  3,    0x88, 'u', 'K', 1, 0x89, 's', '.'};
  RpcValue expected = RpcValue::dict();
  expected.set(RpcValue::of_int(1), RpcValue::of_bool(false));
  expected.set(RpcValue::of_int(2), RpcValue::none());
  expected.set(RpcValue::of_int(3), RpcValue::of_bool(true));
  EXPECT_EQ(pickle_decode(dict).value(), expected);
  const Bytes map = {0x83, 0x03, 0xC0, 0x02, 0xC0, 0x03, 0xC3};
  expected.members.erase(expected.members.begin());
  EXPECT_EQ(msgpack_decode(map).value(), expected);

  // A set filled in two batches and a frozenset, both out of order with repeats.
  const Bytes sets = {0x80, 0x04, 0x8f, '(', 'K', 5,   'K', 1,   0x90, '(',  'K',  5,  'K',
                      0,    0x90, '(',  'K', 9,   'K', 7,   'K', 9,    0x91, 0x86, '.'};
  auto decoded = pickle_decode(sets);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  ASSERT_EQ(decoded->items.size(), 2u);
  auto ints = [](const RpcValue& set) {
    std::vector<std::int64_t> out;
    for (const RpcValue& v : set.items) out.push_back(v.integer);
    return out;
  };
  EXPECT_EQ(decoded->items[0].kind, RpcValue::Kind::Set);
  EXPECT_EQ(ints(decoded->items[0]), (std::vector<std::int64_t>{0, 1, 5}));
  EXPECT_EQ(decoded->items[1].kind, RpcValue::Kind::FrozenSet);
  EXPECT_EQ(ints(decoded->items[1]), (std::vector<std::int64_t>{7, 9}));
}

TEST(RpcCodec, AnswersKeepKeyOrderAndRoundTrip) {
  RpcValue answer = RpcValue::dict();
  answer.set("zeta", RpcValue::of_int(-70000));
  answer.set("alpha",
             RpcValue::list({RpcValue::of_float(1.5), RpcValue::of_bytes(Bytes{1, 2}), RpcValue::none()}));
  answer.set("alpha", RpcValue::of_bool(true));  // the last one wins
  EXPECT_EQ(answer.members.front().first.text, "alpha");
  for (RpcCodec codec : {RpcCodec::Msgpack, RpcCodec::Pickle}) {
    auto body = encode_response(answer, codec);
    ASSERT_TRUE(body.has_value());
    auto back = codec == RpcCodec::Pickle ? pickle_decode(*body) : msgpack_decode(*body);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, answer);
  }
  RpcValue set;
  set.kind = RpcValue::Kind::Set;
  EXPECT_TRUE(encode_response(set, RpcCodec::Msgpack)
                  .error()
                  .message()
                  .starts_with("invalid message format: cannot msgpack-encode response value: "));
  EXPECT_EQ(rpc_interface_type("TCPServer[Gateway 1]"), "TCPServerInterface");
  EXPECT_EQ(rpc_short_name("TCPServer[Gateway 1]"), "Gateway 1");
  EXPECT_EQ(rpc_short_name("a]b[c"), "a]b[c");
  EXPECT_EQ(rpc_interface_type("Loc"), "Interface");
}

TEST(EventChannels, ControlOverflowIsCountedAndReported) {
  EventChannels channels = make_event_channels(2, 1);
  auto control = [] { return NodeEvent{node_event::LinkStale{}}; };
  for (int i = 0; i < 5; ++i) channels.sink->deliver(control());
  EXPECT_EQ(channels.sink->pending_dropped(), 3u);
  ASSERT_TRUE(channels.receiver->try_recv());
  channels.sink->deliver(control());  // takes the free place; the notice finds the channel full
  EXPECT_EQ(channels.sink->pending_dropped(), 3u);
  ASSERT_TRUE(channels.receiver->try_recv());
  ASSERT_TRUE(channels.receiver->try_recv());
  channels.sink->deliver(control());
  EXPECT_EQ(channels.sink->pending_dropped(), 0u);
  ASSERT_TRUE(channels.receiver->try_recv());
  auto notice = channels.receiver->try_recv();
  ASSERT_TRUE(notice);
  ASSERT_TRUE(std::holds_alternative<node_event::ControlPlaneOverflow>(*notice));
  EXPECT_EQ(std::get<node_event::ControlPlaneOverflow>(*notice).dropped_count, 3u);

  // Control before data; a full data channel drops silently.
  channels.sink->deliver(NodeEvent{node_event::LinkDataReceived{}});
  channels.sink->deliver(NodeEvent{node_event::LinkDataReceived{}});
  channels.sink->deliver(control());
  EXPECT_TRUE(std::holds_alternative<node_event::LinkStale>(*channels.receiver->try_recv()));
  EXPECT_TRUE(std::holds_alternative<node_event::LinkDataReceived>(*channels.receiver->try_recv()));
  EXPECT_FALSE(channels.receiver->try_recv());
}

// Warnings the process logs while it lives.
class Warnings final : public ::morva::log::LogBackend {
 public:
  Warnings() { ::morva::log::install_backend(*this); }
  ~Warnings() override { ::morva::log::install_backend(::morva::log::stderr_backend()); }
  Warnings(const Warnings&) = delete;
  Warnings& operator=(const Warnings&) = delete;
  ::morva::log::Severity threshold(std::string_view) override { return ::morva::log::Severity::Trace; }
  void write(const ::morva::log::LogRecord& record) override {
    if (record.severity >= ::morva::log::Severity::Warn) ++count;
  }
  std::atomic<int> count{0};
};

// Announces and the paths they give and lose go on a lane of their own, half the control
// channel's size, read last: a flood of them, or its connections closing, never takes the room
// of the events the host acts on nor puts them behind itself, however slowly the host reads;
// what is turned away is the peers' doing, summarised, not a warning each.
TEST(EventChannels, PeerFedEventsTakeALaneOfTheirOwnReadAfterTheLinksEvents) {
  Warnings warnings;
  EventChannels channels = make_event_channels(6, 1);
  const auto announce = NodeEvent{node_event::AnnounceReceived{}}.index();
  const auto path = NodeEvent{node_event::PathFound{}}.index();
  for (int i = 0; i < 10; ++i) {
    channels.sink->deliver(NodeEvent{node_event::AnnounceReceived{}});
    channels.sink->deliver(NodeEvent{node_event::PathFound{}});
    channels.sink->deliver(NodeEvent{node_event::PathLost{}});
  }
  EXPECT_EQ(channels.sink->pending_dropped(), 27u);  // three taken: their lane is half of six
  EXPECT_EQ(warnings.count.load(), 0);
  channels.sink->deliver(NodeEvent{node_event::ResourceCompleted{}});
  channels.sink->deliver(NodeEvent{node_event::LinkDataReceived{}});
  channels.sink->deliver(NodeEvent{node_event::LinkClosed{}});
  EXPECT_EQ(channels.sink->pending_dropped(), 0u);
  // The six places of the control channel stay the link's: its events come first, though the
  // announces were queued before them.
  for (int i = 0; i < 3; ++i) channels.sink->deliver(NodeEvent{node_event::LinkStale{}});
  EXPECT_EQ(channels.sink->pending_dropped(), 0u);
  std::vector<std::size_t> kinds;
  while (auto event = channels.receiver->try_recv()) kinds.push_back(event->index());
  const auto stale = NodeEvent{node_event::LinkStale{}}.index();
  const std::vector<std::size_t> expected = {NodeEvent{node_event::ResourceCompleted{}}.index(),
                                             NodeEvent{node_event::ControlPlaneOverflow{}}.index(),
                                             NodeEvent{node_event::LinkClosed{}}.index(),
                                             stale,
                                             stale,
                                             stale,
                                             NodeEvent{node_event::LinkDataReceived{}}.index(),
                                             announce,
                                             path,
                                             NodeEvent{node_event::PathLost{}}.index()};
  EXPECT_EQ(kinds, expected);
  // Once read, the room is there for peer-fed events again.
  channels.sink->deliver(NodeEvent{node_event::PathFound{}});
  ASSERT_TRUE(channels.receiver->try_recv());
  EXPECT_EQ(channels.sink->pending_dropped(), 0u);
}

}  // namespace
}  // namespace morva::mesh
