// HTTP/2 on an admitted connection, through an nghttp2 server session fed from memory: streams
// up to HTTP2_MAX_CONCURRENT_STREAMS (nghttp2 refuses one past them with REFUSED_STREAM), each
// admitted at its HEADERS and its body charged to the connection's budget share as it arrives,
// every complete request handed on and answered as its verdict comes while the connection reads
// on (streams are independent: a slow verdict holds up no other stream), resets of open streams under a
// refilling budget (ENHANCE_YOUR_CALM past it) and resets of closed streams dropped before nghttp2
// counts them. A HEADERS frame that would open a stream below one already opened ends the
// connection with PROTOCOL_ERROR (nghttp2 alone ignores such a frame when it no longer remembers
// the stream). Every refusal carries a short text body, so a client waiting for DATA gets some.
// The listener (https_server.cpp) gives the connection its slot, deadlines and budget charge.
#include "base/log.hpp"
#include "edge/transport/http2_frames.hpp"
#include "edge/transport/https_client.hpp"
#include "edge/transport/https_server_connection.hpp"

#include <nghttp2/nghttp2.h>

#include <cstring>
#include <limits>

namespace morva::edge::https_serving {

using log::LogField;
using log::LogLevel;

namespace {

// Each stream's initial flow-control window (SETTINGS_INITIAL_WINDOW_SIZE).
constexpr std::int32_t STREAM_WINDOW = 1 << 20;

struct H2Stream {
  std::string method;
  std::string path;
  HttpHeaders headers;
  std::optional<std::uint64_t> declared_length;
  BodyText body;
  std::size_t charged = 0;    // the body's capacity, counted in the connection's budget share
  bool answered = false;      // a refusal went out; later data is dropped
  bool request_done = false;  // its END_STREAM arrived
  std::optional<std::string> key_id;
  std::string response;
  std::size_t response_sent = 0;
};

// Resets of open streams a client may send: a burst, refilled at a steady rate (a client that
// cancels requests now and then never runs out; a rapid-reset flood does).
constexpr double RESET_BURST = 1000;
constexpr double RESET_REFILL_PER_SECOND = 33;

// The streams last opened that a HEADERS frame may still name (trailers, or a late frame on a
// stream the server has already closed): far more than can be open at once.
constexpr std::size_t OPENED_REMEMBERED = 8 * HTTP2_MAX_CONCURRENT_STREAMS;
constexpr std::uint8_t FRAME_HEADERS = 0x1;

struct H2Connection {
  const ServerState* state = nullptr;
  const std::optional<std::string>* certified = nullptr;  // never null: the connection's sender
  Connection* connection = nullptr;
  nghttp2_session* session = nullptr;
  double resets_left = RESET_BURST;
  SteadyClock::time_point resets_counted = SteadyClock::now();
  bool receiving = false;        // some stream's request is still arriving
  bool idle = false;             // a request was served and no stream is open: the slot is idle
  bool opened_any = false;       // some request was opened
  std::optional<BodyRate> rate;  // of the DATA bytes while `receiving`
  SteadyClock::time_point idle_since = SteadyClock::now();
  std::map<std::int32_t, H2Stream> streams;
  std::vector<std::int32_t> complete;  // bodies fully received and admitted, to queue
  Http2FrameSplitter frames;           // where the client's bytes stand in its frame sequence
  std::int32_t highest_opened = 0;     // of the client's HEADERS frames, as the splitter saw them
  std::deque<std::int32_t> opened;     // the last OPENED_REMEMBERED of them
  bool stream_id_refused = false;      // a HEADERS frame went below `highest_opened`: the end
  std::size_t awaiting = 0;            // requests handed on whose verdicts have not come
  ~H2Connection() {
    if (session != nullptr) nghttp2_session_del(session);
  }
};

ssize_t read_response(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length,
                      std::uint32_t* flags, nghttp2_data_source* source, void*) {
  auto* stream = static_cast<H2Stream*>(source->ptr);
  const std::size_t n = std::min(length, stream->response.size() - stream->response_sent);
  std::memcpy(buffer, stream->response.data() + stream->response_sent, n);
  stream->response_sent += n;
  if (stream->response_sent == stream->response.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

// A refusal with no text of its own gets one naming it: a client that waits for the response's
// DATA, as on a half-closed stream it keeps open, gets a frame.
std::string body_of(const Answer& answer) {
  if (!answer.body.empty() || answer.status < 400) return answer.body;
  if (answer.status == 404) return std::string(ROUTE_NOT_FOUND_TEXT);
  if (answer.status == 405) return std::string(METHOD_NOT_ALLOWED_TEXT);
  return http_status_text(answer.status);
}

void submit_answer(H2Connection& connection, std::int32_t id, H2Stream& stream, const Answer& answer) {
  const std::string status = std::to_string(answer.status);
  stream.response = body_of(answer);
  const std::string length = std::to_string(stream.response.size());
  const auto nv = [](std::string_view name, std::string_view value) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                      value.size(), NGHTTP2_NV_FLAG_NONE};
  };
  // No length on an empty answer: its END_STREAM says it, and a client that also sees
  // "content-length: 0" may finish early and reset a stream that is already closed.
  std::vector<nghttp2_nv> fields{nv(":status", status)};
  if (!stream.response.empty()) fields.push_back(nv("content-length", length));
  if (!answer.content_type.empty() || !stream.response.empty())
    fields.push_back(
        nv("content-type", answer.content_type.empty() ? "text/plain; charset=utf-8" : answer.content_type));
  if (answer.allow_post) fields.push_back(nv("allow", "POST"));
  if (!answer.retry_after.empty()) fields.push_back(nv("retry-after", answer.retry_after));
  stream.answered = true;
  stream.response_sent = 0;
  nghttp2_data_provider provider{};
  provider.source.ptr = &stream;
  provider.read_callback = &read_response;
  nghttp2_submit_response(connection.session, id, fields.data(), fields.size(),
                          stream.response.empty() ? nullptr : &provider);
}

H2Stream* find_stream(H2Connection& c, std::int32_t id) {
  auto it = c.streams.find(id);
  return it == c.streams.end() ? nullptr : &it->second;
}

// The stream's body leaves the connection's share of the budget.
void drop_body(H2Connection& c, H2Stream& s) {
  BufferCharge& charge = c.connection->charge;
  (void)charge.resize(charge.held() - std::min(charge.held(), std::exchange(s.charged, 0)));
  s.body.clear();
  s.body.shrink_to_fit();
}

// false once the client has spent its resets: the session then ends with ENHANCE_YOUR_CALM.
bool spend_reset(H2Connection& c) {
  const auto now = SteadyClock::now();
  const double elapsed = std::chrono::duration<double>(now - c.resets_counted).count();
  c.resets_counted = now;
  c.resets_left = std::min(RESET_BURST, c.resets_left + elapsed * RESET_REFILL_PER_SECOND);
  if (c.resets_left < 1) return false;
  c.resets_left -= 1;
  return true;
}

int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto& c = *static_cast<H2Connection*>(user);
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    c.streams.try_emplace(frame->hd.stream_id);
    c.opened_any = true;
  }
  return 0;
}

int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_length,
              const std::uint8_t* value, std::size_t value_length, std::uint8_t, void* user) {
  auto& c = *static_cast<H2Connection*>(user);
  H2Stream* s = find_stream(c, frame->hd.stream_id);
  if (s == nullptr || s->answered) return 0;
  const std::string_view n(reinterpret_cast<const char*>(name), name_length);
  const std::string_view v(reinterpret_cast<const char*>(value), value_length);
  if (n == ":method")
    s->method = v;
  else if (n == ":path")
    s->path = v;
  else if (!n.starts_with(':')) {
    if (s->headers.fields.size() >= REQUEST_HEADERS_MAX) {
      // The rest of the block is still decoded (the header table must stay in step) but not kept.
      s->answered = true;
      nghttp2_submit_rst_stream(c.session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_ENHANCE_YOUR_CALM);
      return 0;
    }
    if (n == "content-length") {
      std::uint64_t length = 0;
      for (const char ch : v)
        length = length * 10 + static_cast<std::uint64_t>(ch - '0');  // checked by nghttp2
      s->declared_length = length;
    }
    s->headers.fields.emplace_back(std::string(n), std::string(v));
  }
  return 0;
}

int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto& c = *static_cast<H2Connection*>(user);
  const std::int32_t id = frame->hd.stream_id;
  if (frame->hd.type == NGHTTP2_RST_STREAM) {
    c.state->control->counters().http2_resets_of_open_streams.fetch_add(1, std::memory_order_relaxed);
    if (!spend_reset(c)) {
      log::log_event(HTTP_LOG_TARGET, LogLevel::Warn, "HTTP/2 client reset streams past its budget", {});
      nghttp2_session_terminate_session(c.session, NGHTTP2_ENHANCE_YOUR_CALM);
      return 0;
    }
  }
  H2Stream* s = find_stream(c, id);
  if (s == nullptr || s->answered) return 0;
  const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (end_stream && (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA))
    s->request_done = true;
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    auto decision = admit(*c.state, *c.certified, s->method, s->path, s->headers, s->declared_length);
    if (auto* refused = std::get_if<Answer>(&decision)) {
      submit_answer(c, id, *s, *refused);
      return 0;
    }
    s->key_id = std::move(std::get<Admitted>(decision).key_id);
  }
  if (end_stream && (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA))
    c.complete.push_back(id);
  return 0;
}

int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                  std::size_t length, void* user) {
  auto& c = *static_cast<H2Connection*>(user);
  H2Stream* s = find_stream(c, id);
  if (s == nullptr || s->answered) return 0;
  if (c.rate) c.rate->received(length, SteadyClock::now());
  if (length > HTTPS_MAX_BODY_BYTES - s->body.size()) {
    drop_body(c, *s);
    submit_answer(c, id, *s, plain(413, LENGTH_LIMIT_TEXT));
    return 0;
  }
  // What stays resident is the buffer's capacity, not its size: the budget is charged for the
  // capacity the buffer is about to take, before it grows.
  const std::size_t room = room_for(s->body, s->body.size() + length);
  if (room > s->body.capacity()) {
    BufferCharge& charge = c.connection->charge;
    if (!charge.resize(charge.held() - std::min(charge.held(), s->charged) + room)) {
      drop_body(c, *s);
      submit_answer(c, id, *s, over_budget(*c.state));
      return 0;
    }
    make_room(s->body, s->body.size() + length);
    s->charged = room;
  }
  s->body.append(reinterpret_cast<const char*>(data), length);
  return 0;
}

int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
  auto& c = *static_cast<H2Connection*>(user);
  if (H2Stream* s = find_stream(c, id)) drop_body(c, *s);
  c.streams.erase(id);
  return 0;
}

// The deadline the connection is under between reads: the body deadline while some request is
// still arriving, else the idle deadline from when the last one ended. Frames that open no
// request (PING, SETTINGS, WINDOW_UPDATE) do not keep a connection. False when the connection,
// idle, is to close now: a waiting connection wants its slot.
bool set_http2_deadline(H2Connection& c) {
  const HttpServerDeadlines& limits = c.state->deadlines;
  const bool receiving = std::ranges::any_of(
      c.streams, [](const auto& entry) { return !entry.second.answered && !entry.second.request_done; });
  const auto now = SteadyClock::now();
  if (receiving && !c.receiving) c.rate.emplace(limits, now);
  if (!receiving && c.receiving) {
    c.idle_since = now;
    c.rate.reset();
  }
  c.receiving = receiving;
  // A connection that has not asked anything yet is not idle: it has just been given its slot.
  const bool idle = !receiving && c.streams.empty() && c.opened_any;
  if (idle != c.idle) {
    if (idle && c.connection->state.becomes_idle(c.connection->slot)) return false;
    if (!idle) c.connection->state.becomes_busy(c.connection->slot);
    c.idle = idle;
  }
  // While verdicts are awaited and no body arrives, the wait is the server's own.
  if (receiving)
    c.connection->deadline.set(c.rate->deadline());
  else if (c.awaiting > 0)
    c.connection->deadline.clear();
  else
    c.connection->deadline.set(c.idle_since + limits.idle);
  return true;
}

// A reset of a stream already closed on both sides asks nothing of the server, but nghttp2 counts
// every reset against the connection's budget (its guard against rapidly reset requests) and
// ends the connection once the budget is spent. The packaged libcurl resets every HTTP/2
// stream it has finished, after the answer's END_STREAM: a busy peer spends the budget in
// about a thousand requests. Such resets are dropped here, before nghttp2 reads them; a reset
// of a stream still open reaches nghttp2 and its guard as before.
bool resets_closed_stream(const H2Connection& c, const Http2FrameHeader& frame) {
  const std::int32_t id = frame.stream_id;
  return frame.type == HTTP2_FRAME_RST_STREAM && frame.length == 4 && id > 0 && (id & 1) == 1 &&
         id <= nghttp2_session_get_last_proc_stream_id(c.session) &&
         !c.streams.contains(id);  // nghttp2 keeps closed streams for a while; this map does not
}

// A HEADERS frame of the client that names a stream below the highest it opened, which is neither
// open nor among the last opened: a new stream out of order (RFC 9113, 5.1.1). Counts the streams
// that frames open as it goes, before nghttp2 has read them.
bool opens_stream_out_of_order(H2Connection& c, const Http2FrameHeader& frame) {
  const std::int32_t id = frame.stream_id;
  if (frame.type != FRAME_HEADERS || (id & 1) == 0) return false;
  if (id > c.highest_opened) {
    c.highest_opened = id;
    c.opened.push_back(id);
    if (c.opened.size() > OPENED_REMEMBERED) c.opened.pop_front();
    return false;
  }
  return !c.streams.contains(id) && std::ranges::find(c.opened, id) == c.opened.end();
}

// The client's bytes as nghttp2 is to read them: everything but resets of closed streams, and
// nothing from a HEADERS frame that opens a stream out of order on.
std::string take_input(H2Connection& c, std::string_view in) {
  return c.frames.take(in, [&c](const Http2FrameHeader& frame) {
    if (c.stream_id_refused) return true;
    if (opens_stream_out_of_order(c, frame)) {
      c.stream_id_refused = true;
      return true;
    }
    if (!resets_closed_stream(c, frame)) return false;
    c.state->control->counters().http2_resets_of_closed_streams.fetch_add(1, std::memory_order_relaxed);
    return true;
  });
}

// Writes what the session has to send; false once the session or the connection failed.
Awaitable<bool> send_pending(H2Connection& c) {
  std::string out;
  for (;;) {
    const std::uint8_t* data = nullptr;
    const auto n = nghttp2_session_mem_send(c.session, &data);
    if (n < 0) co_return false;
    if (n == 0) break;
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  // What the socket takes at once is written without a wait of its own.
  std::string_view rest = out;
  if (const auto written = c.connection->stream.write_at_once(rest)) co_return *written;
  co_return co_await write_all(*c.connection, rest);
}

// The connection's coroutine waits for whichever comes first: the client's bytes or a verdict.
// Both arrive through tasks of their own on the connection's strand, which leave what they got
// here and wake it; every session call stays on the connection's coroutine.
struct H2Wake {
  explicit H2Wake(const asio::any_io_executor& executor) : timer(executor) {}
  asio::steady_timer timer;
  bool woken = false;
  std::vector<std::pair<std::int32_t, Answer>> answers;  // verdicts come in, in any order
  void wake() {
    woken = true;
    timer.cancel();
  }
  Awaitable<void> wait() {
    if (!woken) {
      timer.expires_at(SteadyClock::time_point::max());
      (void)co_await timer.async_wait(as_tuple(asio::use_awaitable));
    }
    woken = false;
  }
};

// The one read in flight at a time: started when the connection wants more, never restarted
// while outstanding; its bytes wait in `bytes` until the connection takes them.
struct H2Read {
  bool outstanding = false;
  bool ended = false;  // the stream broke, the client ended it, or its deadline closed it
  BodyText bytes;
};

void start_read(Connection& connection, H2Read& read, const std::shared_ptr<H2Wake>& wake,
                const asio::any_io_executor& executor) {
  read.outstanding = true;
  asio::co_spawn(
      executor,
      [](Connection& connection, H2Read& read, std::shared_ptr<H2Wake> wake) -> Awaitable<void> {
        if (!co_await read_more(connection, read.bytes)) read.ended = true;
        read.outstanding = false;
        wake->wake();
      }(connection, read, wake),
      asio::detached);
}

// Awaits one request's verdict beside the connection; its answer reaches the connection unless
// the connection has ended by then. The request's part of the budget goes once it is answered.
void await_verdict(std::int32_t id, Handed request, const std::weak_ptr<H2Wake>& wake,
                   const asio::any_io_executor& executor) {
  asio::co_spawn(
      executor,
      [](std::int32_t id, Handed request, std::weak_ptr<H2Wake> weak) -> Awaitable<void> {
        Answer answer = answer_of(request);
        if (request.verdict) {
          auto [how, verdict] = co_await request.verdict->receive_for(INBOUND_VERDICT_WAIT);
          answer = answer_of(how, std::move(verdict));
        }
        request.held.reset();
        if (auto wake = weak.lock()) {
          wake->answers.emplace_back(id, std::move(answer));
          wake->wake();
        }
      }(id, std::move(request), wake),
      asio::detached);
}

Awaitable<void> run_session(H2Connection& c, Connection& connection, BodyText& in,
                            const asio::any_io_executor& executor, H2Read& read,
                            const std::shared_ptr<H2Wake>& wake) {
  const ServerState& state = connection.state;
  for (;;) {
    if (!in.empty()) {
      const std::string input = take_input(c, in);
      const auto used = nghttp2_session_mem_recv(
          c.session, reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
      if (used < 0) {
        log::log_event(HTTP_LOG_TARGET, LogLevel::Debug, "HTTP/2 session ended on bad input",
                       {LogField("error", nghttp2_strerror(static_cast<int>(used)))});
        co_return;
      }
      in.clear();
    }
    if (c.stream_id_refused) {
      log::log_event(HTTP_LOG_TARGET, LogLevel::Debug, "HTTP/2 session ended: a stream opened out of order",
                     {LogField("highest_opened", static_cast<std::int64_t>(c.highest_opened))});
      nghttp2_session_terminate_session(c.session, NGHTTP2_PROTOCOL_ERROR);
      (void)co_await send_pending(c);
      co_return;
    }
    std::vector<std::int32_t> complete;
    complete.swap(c.complete);
    // Each complete request is handed on and its verdict awaited beside the connection, which
    // reads on meanwhile and answers each stream as its verdict comes.
    for (const std::int32_t id : complete) {
      H2Stream* s = find_stream(c, id);
      if (s == nullptr || s->answered) continue;
      // Its bytes stay charged until it is answered and the edge is done with its envelope.
      const std::size_t share = std::min(s->charged, s->body.size());
      s->charged -= share;
      Handing handing;
      queue_frame(state, connection.charge, share, s->body, s->key_id, handing);
      s->body.shrink_to_fit();
      if (handing.waiting_for_room) {
        // The server's own wait: the client is not read meanwhile.
        connection.deadline.clear();
        const auto waited_from = SteadyClock::now();
        co_await queue_when_room(state, handing);
        if (c.rate) c.rate->shift(SteadyClock::now() - waited_from);
      }
      ++c.awaiting;
      await_verdict(id, std::move(handing.handed), wake, executor);
    }
    for (auto& [id, answer] : std::exchange(wake->answers, {})) {
      --c.awaiting;
      c.idle_since = SteadyClock::now();  // idle, if at all, from its last answer
      if (H2Stream* s = find_stream(c, id)) {
        drop_body(c, *s);
        submit_answer(c, id, *s, answer);
      }
    }
    if (!co_await send_pending(c)) co_return;
    if (nghttp2_session_want_read(c.session) == 0 && nghttp2_session_want_write(c.session) == 0) co_return;
    // Evicted or its deadline passed: the streams already handed on are answered first.
    const bool evicted = connection.slot.evicted;
    if (read.ended && !evicted) co_return;
    if (evicted) connection.deadline.clear();  // the verdicts' own wait is bounded
    if (evicted ? c.awaiting == 0 : !set_http2_deadline(c)) {
      // Idle and its slot wanted: GOAWAY, so the client opens its next request elsewhere.
      nghttp2_session_terminate_session(c.session, NGHTTP2_NO_ERROR);
      (void)co_await send_pending(c);
      co_return;
    }
    if (!read.outstanding && !read.ended && !evicted) start_read(connection, read, wake, executor);
    co_await wake->wait();
    if (!read.outstanding && !read.bytes.empty()) std::swap(in, read.bytes);
  }
}

}  // namespace

Awaitable<void> serve_http2(Connection& connection, BodyText& in) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  H2Connection c;
  c.state = &connection.state;
  c.certified = &connection.certified;
  c.connection = &connection;
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) co_return;
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &on_stream_close);
  // nghttp2's own reset guard ends a session with INTERNAL_ERROR; ours (spend_reset) says why.
  nghttp2_option* options = nullptr;
  if (nghttp2_option_new(&options) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    co_return;
  }
  nghttp2_option_set_stream_reset_rate_limit(options, std::numeric_limits<std::uint64_t>::max(),
                                             std::numeric_limits<std::uint64_t>::max());
  const int made = nghttp2_session_server_new2(&c.session, callbacks, &c, options);
  nghttp2_option_del(options);
  nghttp2_session_callbacks_del(callbacks);
  if (made != 0) co_return;
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, HTTP2_MAX_CONCURRENT_STREAMS},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, STREAM_WINDOW}};
  nghttp2_submit_settings(c.session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  const auto wake = std::make_shared<H2Wake>(executor);
  H2Read read;
  co_await run_session(c, connection, in, executor, read, wake);
  // The read in flight refers to this connection: it is ended, and awaited, before the
  // connection goes (a shut receive side ends it even if it was about to wait again).
  while (read.outstanding) {
    asio::error_code ignored;
    connection.stream.lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_receive, ignored);
    connection.stream.lowest_layer().cancel(ignored);
    co_await wake->wait();
  }
}

}  // namespace morva::edge::https_serving
