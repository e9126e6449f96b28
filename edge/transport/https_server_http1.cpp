// HTTP/1.1 on an admitted connection: request heads one after another on a kept-alive
// connection, bodies by length or chunked under the body rate and the buffer budget, and one
// answer per request once its envelope is judged. A refusal before the body is read closes the
// connection (the unread body leaves it unusable). The listener (https_server.cpp) gives the
// connection its slot, deadlines and budget charge.
#include "base/log.hpp"
#include "edge/transport/https_client.hpp"
#include "edge/transport/https_server_connection.hpp"
#include "edge/transport/https_server_readers.hpp"

#include <charconv>
#include <iterator>
#include <limits>

namespace morva::edge::https_serving {

namespace {

// A chunk-size line at most (hex digits and extensions).
constexpr std::size_t CHUNK_LINE_MAX = 1024;
// The most of a connection's read buffer kept for its next request.
constexpr std::size_t KEPT_ROOM = 4096;

// Built in one allocation, without a format string: this runs once a request. The status text of
// 202, the answer to every envelope taken, is made once.
std::string http1_response(const Answer& answer, bool close) {
  static const std::string accepted = http_status_text(202);
  const std::string status = answer.status == 202 ? accepted : http_status_text(answer.status);
  char length[24];
  const std::string_view length_text(length, std::to_chars(length, std::end(length), answer.body.size()).ptr);
  std::string out;
  out.reserve(96 + status.size() + answer.content_type.size() + answer.body.size());
  out.append("HTTP/1.1 ").append(status).append("\r\ncontent-length: ").append(length_text).append("\r\n");
  if (!answer.content_type.empty()) out.append("content-type: ").append(answer.content_type).append("\r\n");
  if (answer.allow_post) out.append("allow: POST\r\n");
  if (!answer.retry_after.empty()) out.append("retry-after: ").append(answer.retry_after).append("\r\n");
  if (close) out.append("connection: close\r\n");
  out.append("\r\n").append(answer.body);
  return out;
}

// The answer's bytes; the one to nearly every request (an envelope taken, the connection kept)
// is made once.
std::string_view reply_to(const Answer& answer, bool close, std::string& room) {
  static const std::string taken = http1_response(Answer{202, {}, {}, false}, false);
  if (answer.status == 202 && answer.body.empty() && answer.content_type.empty() && !answer.allow_post &&
      !close)
    return taken;
  room = http1_response(answer, close);
  return room;
}

// Where a request body stands against its rate and the buffer budget: `read` more bytes came from
// the client and the connection now holds `held`. False once the budget refuses it.
struct BodyProgress {
  BodyProgress(Connection& connection, BodyRate& body_rate) : c(connection), rate(body_rate) {
    rate.restart(SteadyClock::now());
  }
  Connection& c;
  BodyRate& rate;  // the connection's, so its marks' room is made once
  bool operator()(std::size_t read, std::size_t held) {
    const auto now = SteadyClock::now();
    rate.received(read, now);
    c.deadline.set(rate.deadline());
    return c.charge.resize(held);
  }
};

// The body of a chunked request, refused (none) once it passes the limit or the budget; false on
// a broken stream or framing.
Awaitable<std::variant<BodyText, Answer, bool>> read_chunked(Connection& c, BodyText& in, BodyRate& rate) {
  BodyText body;
  BodyProgress progress{c, rate};
  if (!progress(in.size(), resident(in))) co_return over_budget(c.state);
  const auto more = [&]() -> Awaitable<std::optional<Answer>> {
    const std::size_t before = in.size();
    if (!charge_room(c, in, std::numeric_limits<std::size_t>::max(), resident(body)))
      co_return over_budget(c.state);
    if (!co_await read_more(c, in)) co_return Answer{};
    if (!progress(in.size() - before, resident(body) + resident(in))) co_return over_budget(c.state);
    co_return std::nullopt;
  };
  for (;;) {
    std::size_t line_end;
    while ((line_end = in.find("\r\n")) == std::string::npos) {
      if (in.size() > CHUNK_LINE_MAX) co_return false;
      if (auto stop = co_await more()) {
        if (stop->status == 0) co_return false;
        co_return std::move(*stop);
      }
    }
    auto size = parse_chunk_size(std::string_view(in).substr(0, line_end));
    if (!size) co_return plain(400, "Failed to buffer the request body: " + size.error().text());
    in.erase(0, line_end + 2);
    if (*size == 0) {
      // Trailer fields up to the empty line; they are not kept.
      for (;;) {
        std::size_t end;
        while ((end = in.find("\r\n")) == std::string::npos) {
          if (in.size() > REQUEST_HEAD_MAX) co_return false;
          if (auto stop = co_await more()) {
            if (stop->status == 0) co_return false;
            co_return std::move(*stop);
          }
        }
        in.erase(0, end + 2);
        if (end == 0) co_return body;
      }
    }
    if (*size > HTTPS_MAX_BODY_BYTES - body.size()) co_return plain(413, LENGTH_LIMIT_TEXT);
    while (in.size() < *size + 2) {
      if (auto stop = co_await more()) {
        if (stop->status == 0) co_return false;
        co_return std::move(*stop);
      }
    }
    if (in.compare(*size, 2, "\r\n") != 0)
      co_return plain(400, "Failed to buffer the request body: malformed chunk");
    const std::size_t room = room_for(body, body.size() + *size);
    if (!progress(0, (room > body.capacity() ? room : resident(body)) + resident(in)))
      co_return over_budget(c.state);
    make_room(body, body.size() + *size);
    body.append(in, 0, *size);
    in.erase(0, *size + 2);
  }
}

// Refused early: the body stays unread, so the connection cannot carry another request. What was
// read of it (`in`) goes with its charge, before the answer and the drain: held uncharged for their
// second, the buffers of many refused clients together would pass the budget.
Awaitable<void> refuse_http1(Connection& c, BodyText& in, const Answer& answer) {
  BodyText().swap(in);
  (void)c.charge.resize(0);
  const std::string reply = http1_response(answer, true);
  if (co_await write_all(c, reply)) co_await drain_briefly(c.stream);
}

// A read of a request ended: a connection whose slot another client wanted says so first.
Awaitable<void> read_ended(Connection& c, BodyText& in) {
  if (c.slot.evicted) co_await refuse_http1(c, in, plain(503, SLOT_WANTED_TEXT));
}

// The first `length` bytes of `in`, which holds them: the buffer itself when it holds no more.
BodyText take_body(BodyText& in, std::size_t length) {
  BodyText body;
  if (in.size() == length) {
    body = std::move(in);
    in.clear();
  } else {
    body.assign(in, 0, length);
    in.erase(0, length);
  }
  return body;
}

// Hands `body` to the edge in `handing`, made afresh. The body stays charged while its envelope is
// queued and judged: its bytes are held for the request until it is answered and the edge is done
// with its envelope.
void hand_over(Connection& c, BodyText& in, BodyText& body, std::optional<std::string>& key_id,
               Handing& handing) {
  const std::size_t share = std::min(c.charge.held(), body.size());
  queue_frame(c.state, c.charge, share, body, key_id, handing);
  // A small body was copied into its envelope: its buffer, charged again, is where the next
  // request is read, so a kept-alive connection does not make one a request.
  if (in.empty() && resident(body) > resident(in) && body.capacity() <= KEPT_ROOM) {
    in.swap(body);
    if (!c.charge.resize(resident(in))) BodyText().swap(in);
  }
  BodyText().swap(body);
}

// A handed request's answer once it needs no wait; none while it waits for room in the channel
// or for its verdict. Judged as it was taken, on this thread, the verdict is there already.
std::optional<Answer> settled_answer(Handing& handing) {
  if (handing.waiting_for_room) return std::nullopt;
  Handed& handed = handing.handed;
  if (!handed.verdict) return answer_of(handed);
  auto settled = handed.verdict->try_receive();
  if (!settled) return std::nullopt;
  return answer_of(settled->first, std::move(settled->second));
}

// Writes `answer` as far as the socket takes it at once (it nearly always takes all): true once
// all went, false on an error; none when `rest` holds what waits for the socket.
std::optional<bool> answer_at_once(Connection& c, BodyText& in, Handing& handing, const Answer& answer,
                                   bool close, std::string& rest) {
  handing.handed.held.reset();
  // What a large body left of the buffer is not kept between requests.
  if (in.capacity() > KEPT_ROOM) in.shrink_to_fit();
  (void)c.charge.resize(resident(in));
  std::string_view out = reply_to(answer, close, rest);
  std::optional<bool> written = c.stream.write_at_once(out);
  if (!written) rest = std::string(out);
  return written;
}

// The answer of a handed request, waited for; whether the connection goes on.
Awaitable<bool> answer_handed(Connection& c, BodyText& in, Handing& handing, bool keep_alive) {
  c.deadline.clear();  // the server's own wait
  if (handing.waiting_for_room) co_await queue_when_room(c.state, handing);
  std::optional<Answer> answer = settled_answer(handing);
  if (!answer) {
    auto [how, verdict] = co_await handing.handed.verdict->receive_for(INBOUND_VERDICT_WAIT);
    answer = answer_of(how, std::move(verdict));
  }
  const bool close = !keep_alive || c.slot.evicted;
  std::string rest;
  std::optional<bool> written = answer_at_once(c, in, handing, *answer, close, rest);
  if (!written) written = co_await write_all(c, rest);
  co_return *written && !close;
}

// The most of one request a reader reads: past it the loop reads the rest.
constexpr std::size_t LENT_READ_MAX = 64 * 1024;
static_assert(REQUEST_HEAD_MAX < LENT_READ_MAX, "a head a reader read leaves room for its body");

// What a step made of the request at the front of `in`: not there whole (`in` as it was), one
// only the loop serves (`in` as it was), refused before its body (`refusal`), or handed over
// (`handing`).
enum class Taken : std::uint8_t { NotWhole, ForTheLoop, Refused, Handed };

// The body's bytes a head declares by its length; none for no body.
std::uint64_t length_of_body(const RequestHead& head) {
  return head.body == RequestHead::Body::Length ? head.content_length : 0;
}

// Whether a reader serves the request of `head` (its head `head_length` bytes long) whole: one
// that asks for nothing the loop must do over time (a chunked body, a 100 Continue) and is no
// longer than a reader reads.
bool a_reader_takes(const RequestHead& head, std::size_t head_length) {
  if (head.expects_continue || head.body == RequestHead::Body::Chunked) return false;
  return length_of_body(head) <= LENT_READ_MAX - head_length;
}

// The request at the front of `in` when it is there whole (its head and a body of a declared
// length) and a reader takes it. One it does not take is for the loop as soon as its head is
// read: what a reader read of its body would only be moved again.
Taken take_whole(Lent& lent, std::optional<Answer>& refusal, std::optional<Handing>& handing) {
  Connection& c = lent.c;
  BodyText& in = lent.in;
  RequestHead& head = lent.head;
  // One not all there yet, or that fails to parse, goes back as it came: the loop reads on, or
  // answers it with the reason.
  const auto end = parse_request_head_at_front(in, head, lent.fields);
  if (!end) return Taken::NotWhole;
  if (!a_reader_takes(head, *end)) return Taken::ForTheLoop;
  const std::uint64_t length = length_of_body(head);
  if (length > in.size() - *end) return Taken::NotWhole;
  std::optional<std::uint64_t> declared;
  if (head.body == RequestHead::Body::Length) declared = head.content_length;
  auto decision = admit(c.state, c.certified, head.method, head.target, head.headers, declared);
  if (auto* refused = std::get_if<Answer>(&decision)) {
    refusal = std::move(*refused);
    return Taken::Refused;
  }
  if (!c.charge.resize(resident(in))) {
    refusal = over_budget(c.state);
    return Taken::Refused;
  }
  // The body is copied into its envelope from where it was read, and the buffer read into again.
  const auto body = static_cast<std::size_t>(length);
  const std::size_t share = std::min(c.charge.held(), body);
  queue_frame(c.state, c.charge, share, std::string_view(in).substr(*end, body),
              std::get<Admitted>(decision).key_id, handing.emplace());
  in.erase(0, *end + body);
  // Charged for the room it keeps for the next request, or freed when the budget has none.
  if (in.empty() && !c.charge.resize(resident(in))) BodyText().swap(in);
  return Taken::Handed;
}

constexpr auto UNTIL_HANDED_BACK = std::chrono::milliseconds::max();

// Lends the connection, idle with nothing read, to a reader until it hands it back.
Awaitable<Handback> lend_to_reader(Connection& c, Lent& lent) {
  Readers& readers = *c.state.readers;
  auto [sender, receiver] = make_one_shot<Handback>();
  lent.back.emplace(std::move(sender));
  c.deadline.clear();  // the reader keeps the idle limit
  const int descriptor = c.stream.lend();
  if (descriptor < 0) co_return Handback::ended();
  lent.descriptor = descriptor;
  // Ends the loan however this frame ends: one ended unresumed (its runtime gone) closes the
  // descriptor, which no socket owns then.
  struct Loan {
    Loan(Readers& r, Lent& l, Connection& connection) : readers(r), lent(l), c(connection) {}
    Readers& readers;
    Lent& lent;
    Connection& c;
    bool taken_back = false;
    Loan(const Loan&) = delete;
    Loan& operator=(const Loan&) = delete;
    ~Loan() {
      readers.withdraw(lent);
      c.slot.lent = nullptr;
      if (!taken_back) ::close(lent.descriptor);
    }
  } loan{readers, lent, c};
  if (!readers.lend(lent)) {
    c.stream.take_back(descriptor);
    loan.taken_back = true;
    co_return Handback::read();  // read as the loop reads a request
  }
  c.slot.lent = &lent;
  auto [how, back] = co_await receiver.receive_for(UNTIL_HANDED_BACK);
  c.stream.take_back(descriptor);
  loan.taken_back = true;
  co_return back ? std::move(*back) : Handback::ended();
}

}  // namespace

std::optional<Handback> serve_lent(Lent& lent, SteadyClock::time_point now) {
  Connection& c = lent.c;
  BodyText& in = lent.in;
  for (bool woken = true;; woken = false) {
    asio::error_code error;
    const auto wait = c.stream.read_lent(in, &make_room, error);
    if (error) return Handback::ended();               // the client closed it, or it broke
    if (wait && !in.empty()) return Handback::read();  // the rest of a request is still to come
    if (wait) {
      // Woken with nothing to read yet, or OpenSSL held only part of a record.
      if (!woken && c.state.becomes_idle(c.slot, now)) return Handback::ended();
      return std::nullopt;
    }
    if (woken) c.state.becomes_busy(c.slot);
    // Every request the bytes hold whole, then either more of the one they hold in part or the
    // next request, or a rest of the last read that OpenSSL holds.
    for (;;) {
      std::optional<Answer> refusal;
      std::optional<Handing> handing;
      const Taken taken = take_whole(lent, refusal, handing);
      if (taken == Taken::NotWhole) break;
      if (taken == Taken::ForTheLoop) return Handback::read();
      if (taken == Taken::Refused) return Handback::refused(std::move(*refusal));
      const bool keep_alive = lent.head.keep_alive;
      std::optional<Answer> answer = settled_answer(*handing);
      if (!answer && handing->waiting_for_room) return Handback::handed(std::move(*handing), keep_alive);
      if (!answer) {
        // Judged elsewhere: the reader answers once the verdict comes, and meanwhile only keeps
        // what the client sends before it reads.
        lent.pending = std::move(*handing);
        lent.pending_keep_alive = keep_alive;
        ++lent.pending_serial;
        return std::nullopt;
      }
      std::string rest;
      const std::optional<bool> written = answer_at_once(c, in, *handing, *answer, !keep_alive, rest);
      if (!written) return Handback::writing(std::move(rest), keep_alive);
      if (!*written || !keep_alive) return Handback::ended();
      lent.served = true;
      if (in.empty()) break;
    }
    // Part of a request: the rest of a large one is often there already. Read on within the
    // budget, as the loop reads a body, and only as far as a reader reads at all.
    if (!in.empty()) {
      if (in.size() >= LENT_READ_MAX || !charge_room(c, in, LENT_READ_MAX, 0)) return Handback::read();
      continue;
    }
    if (c.stream.holds_read()) continue;
    if (c.state.becomes_idle(c.slot, now)) return Handback::ended();  // the slot goes to a waiting connection
    return std::nullopt;
  }
}

std::optional<Handback> read_ahead(Lent& lent) {
  Connection& c = lent.c;
  if (lent.in.size() >= LENT_READ_MAX || !charge_room(c, lent.in, LENT_READ_MAX, 0)) {
    lent.read_full = true;
    return std::nullopt;
  }
  asio::error_code error;
  (void)c.stream.read_lent(lent.in, &make_room, error);
  if (!error) return std::nullopt;
  lent.pending.reset();  // the client is gone: nobody is left to answer
  return Handback::ended();
}

std::optional<Handback> answer_pending(Lent& lent, bool timed_out, SteadyClock::time_point now) {
  Connection& c = lent.c;
  Handing& handing = *lent.pending;
  std::optional<Answer> answer = settled_answer(handing);
  if (!answer && !timed_out) return std::nullopt;  // not yet
  if (!answer) answer = answer_of(OneShotWait::TimedOut, std::nullopt);
  const bool keep_alive = lent.pending_keep_alive;
  std::string rest;
  const std::optional<bool> written = answer_at_once(c, lent.in, handing, *answer, !keep_alive, rest);
  lent.pending.reset();
  lent.read_full = false;
  if (!written) return Handback::writing(std::move(rest), keep_alive);
  if (!*written || !keep_alive) return Handback::ended();
  lent.served = true;
  if (!lent.in.empty() || c.stream.holds_read()) return Handback::read();  // the loop reads on
  if (c.state.becomes_idle(c.slot, now)) return Handback::ended();
  return std::nullopt;
}

Awaitable<void> serve_http1(Connection& c, BodyText& in) {
  const HttpServerDeadlines& limits = c.state.deadlines;
  BodyRate rate(limits, SteadyClock::now());
  RequestHead head;  // the connection's: each head is read into the room the last one left
  // Past the framing only the bearer gate reads a field.
  const HeadFields fields = c.state.bearer ? HeadFields::Kept : HeadFields::FramingOnly;
  Lent lent(c, in, head, fields);
  // Whether the connection is lent between requests: not after one a reader would only hand back
  // (a client that sent one likely sends more), which its loop reads whole, as with no readers.
  bool lending = true;
  for (bool first = true;; first = false) {
    // The first head runs under the deadline set at the handshake; a later one may wait idle
    // for its first byte.
    if (!first) {
      if (in.empty()) {
        if (c.state.becomes_idle(c.slot)) co_return;  // the slot goes to a waiting connection
        if (c.state.readers && lending && !c.stream.holds_read()) {
          Handback back = co_await lend_to_reader(c, lent);
          c.state.becomes_busy(c.slot);
          switch (back.kind) {
            case Handback::Kind::Ended:
              co_return;
            case Handback::Kind::Read:
              break;
            case Handback::Kind::Refused:
              co_await refuse_http1(c, in, *back.refusal);
              co_return;
            case Handback::Kind::Handed:
              if (!co_await answer_handed(c, in, *back.handing, back.keep_alive)) co_return;
              continue;
            case Handback::Kind::Writing:
              if (!co_await write_all(c, back.rest) || !back.keep_alive || c.slot.evicted) co_return;
              continue;
          }
        } else {
          c.deadline.set_after(limits.idle);
          // The client reads the answer before it sends its next request.
          const bool more = co_await read_more(c, in, true);
          c.state.becomes_busy(c.slot);
          if (!more) co_return;
        }
      }
      c.deadline.set_after(limits.request_head);
    }
    std::optional<std::size_t> end;
    while (!(end = request_head_end(in))) {
      if (in.size() > REQUEST_HEAD_MAX) {
        const std::string reply = http1_response(Answer{431, {}, {}, false}, true);
        (void)co_await write_all(c, reply);
        co_return;
      }
      if (!co_await read_more(c, in)) {
        co_await read_ended(c, in);
        co_return;
      }
    }
    const auto parsed = parse_request_head(std::string_view(in).substr(0, *end), head, fields);
    in.erase(0, *end);
    if (!parsed) {
      const std::string reply = http1_response(plain(400, parsed.error().text()), true);
      (void)co_await write_all(c, reply);
      co_return;
    }
    lending = a_reader_takes(head, *end);
    std::optional<std::uint64_t> declared;
    if (head.body == RequestHead::Body::Length) declared = head.content_length;
    auto decision = admit(c.state, c.certified, head.method, head.target, head.headers, declared);
    if (auto* refused = std::get_if<Answer>(&decision)) {
      co_await refuse_http1(c, in, *refused);
      co_return;
    }
    if (head.expects_continue) {
      if (!co_await write_all(c, "HTTP/1.1 100 Continue\r\n\r\n")) co_return;
    }
    BodyText body;
    BodyProgress progress{c, rate};
    if (head.body == RequestHead::Body::Length) {
      bool within = progress(in.size(), resident(in));
      while (within && in.size() < head.content_length) {
        const std::size_t before = in.size();
        if (!charge_room(c, in, head.content_length, 0)) {
          within = false;
          break;
        }
        if (!co_await read_more(c, in)) {
          co_await read_ended(c, in);
          co_return;
        }
        within = progress(in.size() - before, resident(in));
      }
      if (!within) {
        co_await refuse_http1(c, in, over_budget(c.state));
        co_return;
      }
      body = take_body(in, head.content_length);
    } else if (head.body == RequestHead::Body::Chunked) {
      auto chunked = co_await read_chunked(c, in, rate);
      if (auto* refused = std::get_if<Answer>(&chunked)) {
        co_await refuse_http1(c, in, *refused);
        co_return;
      }
      if (std::holds_alternative<bool>(chunked)) {
        co_await read_ended(c, in);
        co_return;
      }
      body = std::move(std::get<BodyText>(chunked));
    }
    c.deadline.clear();  // the server's own wait
    Handing handing;
    hand_over(c, in, body, std::get<Admitted>(decision).key_id, handing);
    if (!co_await answer_handed(c, in, handing, head.keep_alive)) co_return;
  }
}

}  // namespace morva::edge::https_serving
