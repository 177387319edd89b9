#include "nats/core.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/channel_error.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>

#include "base/ascii.hpp"
#include "nats/errors.hpp"

namespace qmt::nats::detail {
namespace {

constexpr auto kAwait = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::size_t kWriteBatch = 64 * 1024;
constexpr std::string_view kClosedCause = "client closed";

Failure timed_out() { return Failure{std::string(kTimedOut)}; }

std::string describe_server_error(std::string_view text) {
  if (ascii::contains_ignoring_case(text, kAuthorizationError))
    return std::string(kAuthorizationError);
  // Built by appending: g++ 12 warns falsely (-Wrestrict) on a literal + string temporary.
  std::string quoted = "'";
  quoted.append(text).push_back('\'');
  return describe(kServerError, quoted);
}

}  // namespace

Core::Core(asio::any_io_executor io, std::vector<ServerAddress> servers, Options options)
    : strand_(asio::make_strand(io)),
      options_(std::move(options)),
      servers_(std::move(servers)),
      outbound_(strand_, kOutboundFrames),
      notices_(strand_, kNoticeCapacity),
      pause_timer_(strand_),
      random_(std::random_device{}()),
      ping_timer_(strand_),
      tasks_done_(strand_) {}

asio::ssl::context& Core::tls_context() {
  if (!tls_) tls_ = make_tls_context();
  return *tls_;
}

void Core::emit(EventKind kind, std::string text) {
  // A dropped handle closes the channel at once, before the core hears of it: from then
  // on the owner wants no more reports (its logger may be gone).
  if (!options_.on_event || !outbound_.is_open()) return;
  try {
    const Event event{kind, std::move(text)};
    options_.on_event(event);
  } catch (...) {  // a reporting fault must not take the connection down
  }
}

asio::awaitable<FirstOutcome> Core::first_connect() {
  FirstOutcome outcome;
  const std::size_t configured = servers_.size();
  for (std::size_t index = 0; index < configured; ++index) {
    auto link = co_await attempt(index);
    if (!link) {
      outcome.error = link.error();
      continue;
    }
    outcome.ok = true;
    outcome.error.clear();
    outcome.max_payload = link.value().info.max_payload.value_or(kDefaultMaxPayload);
    asio::co_spawn(
        strand_,
        [self = shared_from_this(), first = std::move(link).value()]() mutable {
          return self->keep_connected(std::move(first));
        },
        [self = shared_from_this()](std::exception_ptr failure) {
          if (failure) self->emit(EventKind::Failed, "NATS client stopped on an internal error");
        });
    co_return outcome;
  }
  co_return outcome;
}

asio::awaitable<Expected<ServerOp>> Core::read_op(Transport& transport, InboundParser& parser) {
  for (;;) {
    if (auto op = parser.next()) co_return std::move(*op);
    if (parser.broken()) {
      co_return Failure{describe(kIoError, "malformed protocol line from the server")};
    }
    char* space = parser.prepare(4096);
    auto [error, count] = co_await transport.read_some(asio::buffer(space, 4096));
    if (error) co_return Failure{describe(kIoError, io_cause(error))};
    parser.commit(count);
  }
}

asio::awaitable<Expected<Core::Link>> Core::attempt(std::size_t index) {
  if (stopping_) co_return Failure{std::string(kClosedCause)};
  const KnownServer server = servers_[index];
  auto transport = std::make_shared<Transport>(strand_);
  attempt_transport_ = transport;
  StepDeadline deadline(strand_, transport);
  Link link{transport, InboundParser{}, ServerInfo{}, index};
  Status opened = co_await open(server, deadline, link);
  if (!opened) co_return Failure{opened.error()};
  Status greeted = co_await greet(server, deadline, link);
  if (!greeted) co_return Failure{greeted.error()};
  if (stopping_) co_return Failure{std::string(kClosedCause)};
  co_return link;
}

asio::awaitable<Status> Core::open(const KnownServer& server, StepDeadline& deadline, Link& link) {
  const auto limit = options_.connect_timeout;
  Transport& transport = *link.transport;
  deadline.start(limit);
  auto [resolve_error, endpoints] =
      co_await transport.resolve(server.address.host, server.address.port);
  if (deadline.finish()) co_return timed_out();
  if (resolve_error) co_return Failure{describe(kDnsError, dns_cause(resolve_error))};
  std::vector<std::string> resolved;
  for (const auto& endpoint : endpoints) {
    resolved.push_back(endpoint_key(endpoint.address().to_string(), endpoint.port()));
  }
  servers_.set_resolved(link.server, std::move(resolved));

  Status connected = co_await connect_in_turn(transport, endpoints, deadline);
  if (!connected) co_return connected;

  deadline.start(limit);
  auto first = co_await read_op(transport, link.parser);
  if (deadline.finish()) co_return timed_out();
  if (!first) co_return Failure{first.error()};
  if (first.value().kind != OpKind::Info) {
    co_return Failure{describe(kIoError, "the server's first message is not INFO")};
  }
  auto info = parse_info(first.value().argument);
  if (!info) co_return Failure{describe(kIoError, "malformed INFO from the server")};
  link.info = std::move(*info);

  if (link.info.tls_required) {
    deadline.start(limit);
    const auto tls_failure = co_await transport.start_tls(tls_context(), server.tls_host);
    if (deadline.finish()) co_return timed_out();
    if (tls_failure) co_return Failure{describe(kTlsError, *tls_failure)};
  }
  co_return Status{};
}

asio::awaitable<Status> Core::connect_in_turn(Transport& transport,
                                              const Transport::Endpoints& endpoints,
                                              StepDeadline& deadline) {
  // An address that never answers must not use up the time of those after it: each gets
  // an equal share of what is left of the step's time.
  using Clock = std::chrono::steady_clock;
  const auto step_end = Clock::now() + options_.connect_timeout;
  Status outcome = Failure{describe(kIoError, io_cause(asio::error::not_found))};
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    if (stopping_) co_return Failure{std::string(kClosedCause)};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(step_end - Clock::now());
    if (left.count() <= 0) break;
    deadline.start(left / static_cast<std::int64_t>(endpoints.size() - i));
    const auto error = co_await transport.connect(endpoints[i]);
    const bool expired = deadline.finish();
    if (!error && !expired) co_return Status{};
    outcome = expired ? timed_out() : Failure{describe(kIoError, io_cause(error))};
  }
  co_return outcome;
}

asio::awaitable<Status> Core::greet(const KnownServer& server, StepDeadline& deadline, Link& link) {
  Transport& transport = *link.transport;
  deadline.start(options_.connect_timeout);
  const std::string hello = connect_command(server.address, link.info.tls_required) + "PING\r\n";
  auto [write_error, written] = co_await transport.write(asio::buffer(hello));
  (void)written;
  if (write_error) {
    if (deadline.finish()) co_return timed_out();
    co_return Failure{describe(kIoError, io_cause(write_error))};
  }
  for (;;) {
    auto op = co_await read_op(transport, link.parser);
    if (deadline.expired()) co_return timed_out();
    if (!op) co_return Failure{op.error()};
    switch (op.value().kind) {
      case OpKind::Pong:
        if (deadline.finish()) co_return timed_out();
        co_return Status{};
      case OpKind::Err:
        deadline.finish();
        co_return Failure{describe_server_error(op.value().argument)};
      case OpKind::Info:
        if (auto update = parse_info(op.value().argument)) link.info.update(std::move(*update));
        break;
      case OpKind::Ping: {
        auto [pong_error, pong_written] = co_await transport.write(asio::buffer("PONG\r\n", 6));
        (void)pong_error;
        (void)pong_written;
        break;
      }
      default:
        break;
    }
  }
}

asio::awaitable<void> Core::keep_connected(Link link) {
  int short_sessions = 0;
  for (;;) {
    const auto began = std::chrono::steady_clock::now();
    auto session = run_session(std::move(link));  // not inside the co_await: g++ 12
    const std::string cause = co_await std::move(session);
    if (stopping_) co_return;
    // An announcement during the session may have moved the server in the list.
    const std::size_t lost = current_;
    emit(EventKind::Disconnected,
         "Disconnected from NATS server " + servers_[lost].address.display() + ": " + cause);
    // A server that takes connections only to fail them at once is not taken up again at
    // once: the pause grows as after failed passes, which bounds the reconnects (and their
    // log lines) to one every few seconds.
    if (std::chrono::steady_clock::now() - began < kShortSession) {
      auto pausing = pause(short_sessions++);  // not inside the co_await: g++ 12
      co_await std::move(pausing);
      if (stopping_) co_return;
    } else {
      short_sessions = 0;
    }
    auto next = co_await reconnect(lost);
    if (!next) co_return;
    link = std::move(*next);
    emit(EventKind::Reconnected,
         "Reconnected to NATS server " + servers_[link.server].address.display());
  }
}

std::chrono::milliseconds Core::backoff(int round) {
  const auto grown = options_.reconnect_wait * (std::int64_t{1} << std::min(round, 16));
  const auto ceiling =
      std::max(std::min(grown, options_.reconnect_wait_max), std::chrono::milliseconds(2));
  std::uniform_int_distribution<std::int64_t> pick(ceiling.count() / 2, ceiling.count());
  return std::chrono::milliseconds(pick(random_));
}

asio::awaitable<void> Core::pause(int round) {
  pause_timer_.expires_after(backoff(round));
  auto [error] = co_await pause_timer_.async_wait(kAwait);
  (void)error;  // cancelled by shutdown(): the caller looks at stopping_
}

asio::awaitable<std::optional<Core::Link>> Core::reconnect(std::size_t lost) {
  for (int round = 0;; ++round) {
    for (const std::size_t index : servers_.reconnect_order(lost, random_)) {
      if (stopping_) co_return std::nullopt;
      auto link = co_await attempt(index);
      if (link) co_return std::move(link).value();
    }
    if (stopping_) co_return std::nullopt;
    auto pausing = pause(round);  // not inside the co_await: g++ 12
    co_await std::move(pausing);
  }
}

void Core::start_session_task(asio::awaitable<void> (Core::*task)()) {
  ++session_tasks_;
  asio::co_spawn(
      strand_, [self = shared_from_this(), task]() { return ((*self).*task)(); },
      [self = shared_from_this()](std::exception_ptr failure) {
        if (failure) self->end_session("internal error");
        if (--self->session_tasks_ == 0) self->tasks_done_.cancel();
      });
}

asio::awaitable<std::string> Core::run_session(Link link) {
  transport_ = std::move(link.transport);
  parser_ = std::move(link.parser);
  current_ = link.server;
  session_over_ = false;
  session_cause_.clear();
  ping_owed_ = false;
  pong_owed_ = false;
  probing_ = false;
  ping_reads_unanswered_ = 0;
  pings_out_ = 0;
  servers_[current_].lame_duck = false;
  // A server that announces no usable limit gets the default, not the last server's.
  set_max_payload(link.info.max_payload.value_or(kDefaultMaxPayload));
  apply_info(link.info);
  if (stopping_) end_session(std::string(kClosedCause));
  start_session_task(&Core::write_loop);
  start_session_task(&Core::ping_loop);
  co_await read_loop();
  end_session(describe(kIoError, "connection lost"));
  while (session_tasks_ > 0) {
    tasks_done_.expires_at(asio::steady_timer::time_point::max());
    auto [error] = co_await tasks_done_.async_wait(kAwait);
    (void)error;
  }
  transport_.reset();
  co_return session_cause_;
}

void Core::end_session(std::string cause) {
  if (session_over_) return;
  session_over_ = true;
  session_cause_ = std::move(cause);
  if (transport_) transport_->close();
  ping_timer_.cancel();
  wake_writer();
}

void Core::wake_writer() {
  // An empty frame: handed straight to the waiting writer, which skips it. (Asio 1.22's
  // per-operation cancellation of a channel receive leaves a buffered channel refusing
  // try_send, so it is not used to wake the writer.)
  if (writer_waiting_) (void)outbound_.try_send(std::error_code{}, std::string{});
}

asio::awaitable<void> Core::read_loop() {
  // The handshake may have read past its PONG.
  while (auto op = parser_.next()) handle_op(*op);
  while (!session_over_) {
    char* space = parser_.prepare(kReadChunk);
    auto [error, count] = co_await transport_->read_some(asio::buffer(space, kReadChunk));
    if (error) {
      end_session(describe(kIoError, io_cause(error)));
      break;
    }
    parser_.commit(count);
    bool pinged = false;
    while (auto op = parser_.next()) {
      pinged = pinged || op->kind == OpKind::Ping;
      handle_op(*op);
    }
    if (pinged) check_server_reads();
    if (parser_.broken())
      end_session(describe(kIoError, "malformed protocol line from the server"));
  }
}

void Core::handle_op(const ServerOp& op) {
  switch (op.kind) {
    case OpKind::Ping:
      pong_owed_ = true;
      wake_writer();
      break;
    case OpKind::Pong:  // the server has read all we wrote before our PING
      pings_out_ = 0;
      probing_ = false;
      ping_reads_unanswered_ = 0;
      break;
    case OpKind::Info:
      if (auto info = parse_info(op.argument)) apply_info(*info);
      break;
    case OpKind::Err:
      emit(EventKind::ServerError, "NATS server " + servers_[current_].address.display() +
                                       " reported an error: '" + op.argument + "'");
      break;
    default:
      break;
  }
}

void Core::check_server_reads() {
  // The server pings us: a PING of our own shows whether it reads what we write. While
  // ours goes unanswered, its PINGs keep coming only from a server that reads nothing.
  if (pings_out_ == 0 && !probing_) {
    probing_ = true;
    ping_owed_ = true;
    wake_writer();
    return;
  }
  if (++ping_reads_unanswered_ > kMaxPingReadsUnanswered) {
    end_session(
        describe(kIoError, "stale connection: the server keeps sending PINGs but reads nothing"));
  }
}

void Core::set_max_payload(std::size_t limit) {
  if (limit == max_payload_) return;
  max_payload_ = limit;
  send_notice();
}

void Core::apply_info(const ServerInfo& info) {
  if (info.max_payload) set_max_payload(*info.max_payload);
  if (info.connect_urls) current_ = servers_.announce(*info.connect_urls, current_);
  if (info.lame_duck && !servers_[current_].lame_duck) {
    servers_[current_].lame_duck = true;
    emit(EventKind::LameDuck,
         "NATS server " + servers_[current_].address.display() + " entered lame duck mode");
  }
}

void Core::send_notice() {
  const Notice notice{total_written_, max_payload_};
  // Only the latest notice matters: make room by dropping the oldest.
  for (int tries = 0; tries < 2; ++tries) {
    if (notices_.try_send(std::error_code{}, notice)) return;
    if (!notices_.is_open()) return;
    (void)notices_.try_receive([](std::error_code, Notice) {});
  }
}

bool Core::drop_if_over_limit(std::string_view frame) {
  // Accepted under a larger limit (that of the server before a reconnect, or before an
  // INFO update): this server would close the connection on it, and it would come back
  // after every reconnect, taking the frames behind it along each time.
  const std::size_t payload = pub_payload_size(frame);
  if (payload <= max_payload_) return false;
  total_written_ += frame.size();
  send_notice();
  emit(EventKind::Dropped, describe_payload_over_limit(max_payload_, payload));
  return true;
}

void Core::restage(const std::string& batch, std::size_t control_size,
                   const std::vector<std::size_t>& ends, std::size_t written) {
  // Frames the kernel took whole count as sent; the rest go out again, in order.
  std::size_t first_unsent = ends.size();
  while (first_unsent > 0 && ends[first_unsent - 1] > written) --first_unsent;
  for (std::size_t i = ends.size(); i > first_unsent; --i) {
    const std::size_t start = i == 1 ? control_size : ends[i - 2];
    staged_.push_front(batch.substr(start, ends[i - 1] - start));
  }
  const std::size_t sent_end = first_unsent == 0 ? control_size : ends[first_unsent - 1];
  if (sent_end > control_size) {
    total_written_ += sent_end - control_size;
    send_notice();
  }
}

asio::awaitable<void> Core::write_loop() {
  std::string batch;
  std::vector<std::size_t> ends;  // end offset of each message frame in `batch`
  while (!session_over_) {
    batch.clear();
    if (ping_owed_) batch += "PING\r\n";
    if (pong_owed_) batch += "PONG\r\n";
    ping_owed_ = false;
    pong_owed_ = false;
    const std::size_t control_size = batch.size();
    ends.clear();
    while (!staged_.empty() && batch.size() < kWriteBatch) {
      if (!drop_if_over_limit(staged_.front())) {
        batch += staged_.front();
        ends.push_back(batch.size());
      }
      staged_.pop_front();
    }
    while (batch.size() < kWriteBatch &&
           outbound_.try_receive([&](std::error_code, std::string frame) {
             if (frame.empty() || drop_if_over_limit(frame)) return;  // empty: a wake-up
             batch += frame;
             ends.push_back(batch.size());
           })) {
    }
    if (batch.empty()) {
      if (!outbound_.is_open()) {
        end_session(std::string(kClosedCause));
        break;
      }
      writer_waiting_ = true;
      auto [error, frame] = co_await outbound_.async_receive(kAwait);
      writer_waiting_ = false;
      if (!error && !frame.empty()) staged_.push_back(std::move(frame));
      continue;
    }
    auto [error, written] = co_await transport_->write(asio::buffer(batch));
    if (error) {
      restage(batch, control_size, ends, written);
      end_session(describe(kIoError, io_cause(error)));
      break;
    }
    if (batch.size() > control_size) {
      total_written_ += batch.size() - control_size;
      send_notice();
    }
  }
}

asio::awaitable<void> Core::ping_loop() {
  while (!session_over_) {
    ping_timer_.expires_after(options_.ping_interval);
    auto [error] = co_await ping_timer_.async_wait(kAwait);
    (void)error;
    if (session_over_) break;
    if (pings_out_ >= options_.max_pings_out) {
      end_session(describe(kIoError, "stale connection: keep-alive PINGs went unanswered"));
      break;
    }
    ++pings_out_;
    if (probing_) continue;  // ours is out already: it stands for this interval's PING
    ping_owed_ = true;
    wake_writer();
  }
}

void Core::shutdown() {
  stopping_ = true;
  outbound_.close();
  notices_.close();
  end_session(std::string(kClosedCause));
  if (auto attempt = attempt_transport_.lock()) attempt->close();
  pause_timer_.cancel();
}

}  // namespace qmt::nats::detail
