#include "ipc/channel.hpp"

#include <asio/async_result.hpp>
#include <asio/dispatch.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

#include "ipc/thread_sleep.hpp"

namespace qmt {
namespace channel_detail {
namespace {

void pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

// A place in the queue's list.
struct Link {
  std::atomic<Link*> next{nullptr};
};

// One request: its place in the queue, its command, and the sender waiting for its answer.
struct Request : Link {
  explicit Request(IPCCommand c) : command(std::move(c)) {}
  virtual ~Request() = default;
  // Resumes the sender with `answer` on the sender's executor: at once when `here` says
  // this thread may run it, else posted.
  virtual void resume(Answer answer, bool here) = 0;
  virtual asio::any_io_executor executor() const = 0;
  virtual bool is_end() const { return false; }

  IPCCommand command;
  Answer answer = NoReply{};
};

template <typename Handler>
struct RequestFor final : Request {
  RequestFor(Handler h, IPCCommand c)
      : Request(std::move(c)),
        handler(std::move(h)),
        work(asio::prefer(asio::get_associated_executor(handler),
                          asio::execution::outstanding_work.tracked)) {}

  void resume(Answer a, bool here) override {
    auto run = [h = std::move(handler), a = std::move(a)]() mutable { std::move(h)(std::move(a)); };
    if (here) {
      asio::dispatch(work, std::move(run));
    } else {
      asio::post(work, std::move(run));
    }
  }
  asio::any_io_executor executor() const override { return work; }

  Handler handler;
  asio::any_io_executor work;  // keeps the sender's context running while it waits
};

// Queued by the last sender's copy as it goes: the receiver ends once it takes this.
struct EndMarker final : Request {
  EndMarker() : Request(IPCCommand{Ping{}}) {}
  void resume(Answer, bool) override {}
  asio::any_io_executor executor() const override { return {}; }
  bool is_end() const override { return true; }
};

// The receiver's continuation while it is parked.
struct Waiter {
  virtual ~Waiter() = default;
  virtual void resume() = 0;  // posted, never run on the caller's stack
};

template <typename Handler>
struct WaiterFor final : Waiter {
  explicit WaiterFor(Handler h) : handler(std::move(h)) {}
  void resume() override {
    auto executor = asio::get_associated_executor(handler);
    asio::post(executor, std::move(handler));
  }
  Handler handler;
};

// An intrusive list of many producers and one consumer: a producer appends with one
// atomic exchange on `head_` (a compare-and-swap, which also sees when the list is closed);
// the consumer takes from `tail_` without atomics of its own, re-appending `stub_` when it
// would otherwise take the last node. Between a producer's exchange and its link the list
// looks empty to the consumer; that producer wakes it after linking if it has parked.
struct Queue {
  Queue(std::size_t capacity, ReceiverWait wait) : capacity(capacity), wait(wait) {
    held.reserve(capacity);
  }

  // Any thread. False when the queue is closed; the request is then not taken.
  bool push(Link* node) {
    node->next.store(nullptr, std::memory_order_relaxed);
    Link* previous = head_.load(std::memory_order_relaxed);
    do {
      if (previous == &closed_) return false;
    } while (!head_.compare_exchange_weak(previous, node, std::memory_order_acq_rel,
                                          std::memory_order_relaxed));
    // Sequentially consistent with the receiver's parking: either it sees this link, or
    // this producer's wake() sees it parked.
    previous->next.store(node, std::memory_order_seq_cst);
    return true;
  }

  // Any thread, after a successful push.
  void wake() {
    if (wait == ReceiverWait::OwnThread) {
      sleeper.wake();
      return;
    }
    if (!parked.load(std::memory_order_seq_cst)) return;
    if (!parked.exchange(false, std::memory_order_acq_rel)) return;
    std::unique_ptr<Waiter> parked_receiver = std::move(waiter);
    parked_receiver->resume();
  }

  // Receiver only. The oldest request, or nullptr when none is ready.
  Request* pop() {
    Link* tail = tail_;
    Link* next = tail->next.load(std::memory_order_acquire);
    if (tail == &stub_) {
      if (next == nullptr) return nullptr;
      tail_ = next;
      tail = next;
      next = next->next.load(std::memory_order_acquire);
    }
    if (next != nullptr) {
      tail_ = next;
      return static_cast<Request*>(tail);
    }
    if (tail != head_.load(std::memory_order_acquire)) return nullptr;  // a link is coming
    if (!push(&stub_)) return nullptr;
    next = tail->next.load(std::memory_order_acquire);
    if (next == nullptr) return nullptr;
    tail_ = next;
    return static_cast<Request*>(tail);
  }

  // Receiver only: whether pop() would find something. A request whose producer has not
  // linked it yet does not count: that producer wakes the receiver once it has.
  bool has_request() const {
    const Link* tail = tail_;
    const bool linked = tail->next.load(std::memory_order_seq_cst) != nullptr;
    if (tail == &stub_) return linked;
    return linked || tail == head_.load(std::memory_order_seq_cst);
  }

  // Receiver only, on its own thread: returns once a request may be there.
  void sleep_until_request() {
    sleeper.announce();
    // A request linked before the announcement would wake nobody: look once more.
    if (has_request()) {
      sleeper.withdraw();
      return;
    }
    sleeper.sleep();
  }

  bool spin_for_request() const {
    for (int i = 0; i < kReceiveSpin; ++i) {
      if (has_request()) return true;
      pause();
    }
    return false;
  }

  // Receiver only: keeps an answered request for the next batch.
  void hold(std::unique_ptr<Request> request) {
    if (closed) {
      Answer answer = std::move(request->answer);
      request->resume(std::move(answer), false);
      return;
    }
    held.push_back(std::move(request));
    if (held.size() >= capacity) flush();
  }

  // Receiver only: one posted handler resumes every held sender, on their side.
  void flush() {
    if (held.empty()) return;
    const asio::any_io_executor target = held.front()->executor();
    auto resume_all = [batch = std::move(held)]() mutable {
      for (std::unique_ptr<Request>& request : batch) {
        Answer answer = std::move(request->answer);
        request->resume(std::move(answer), true);
      }
    };
    held.clear();  // moved from: valid, and now certainly empty
    held.reserve(capacity);
    asio::post(target, std::move(resume_all));
  }

  // Receiver only. No push succeeds after this; every request that did is resumed.
  void close() {
    if (closed) return;
    closed = true;
    flush();
    Link* const last = head_.exchange(&closed_, std::memory_order_acq_rel);
    std::size_t position = 0;
    for (Link* node = tail_;;) {
      const bool final = node == last;
      Link* next = nullptr;
      // A producer past this node has swapped the head and is about to link.
      while (!final && (next = node->next.load(std::memory_order_acquire)) == nullptr) pause();
      if (node != &stub_) drop(std::unique_ptr<Request>(static_cast<Request*>(node)), position);
      if (final) break;
      node = next;
    }
    stub_.next.store(nullptr, std::memory_order_relaxed);
    tail_ = &stub_;
  }

  // The first `capacity` requests had entered the queue; any after them were still
  // waiting for a place, and so are refused.
  void drop(std::unique_ptr<Request> request, std::size_t& position) {
    if (request->is_end()) return;
    const bool entered = position++ < capacity;
    request->resume(entered ? Answer{NoReply{}} : Answer{Refused{}}, false);
  }

  const std::size_t capacity;
  const ReceiverWait wait;
  ThreadSleep sleeper;  // ReceiverWait::OwnThread
  // ReceiverWait::Posted
  std::atomic<bool> parked{false};
  std::unique_ptr<Waiter> waiter;  // set before `parked`; taken by whoever clears it
  // Receiver only.
  std::vector<std::unique_ptr<Request>> held;
  bool closed = false;
  bool ended = false;

 private:
  Link stub_;
  Link closed_;  // `head_` points here once closed
  std::atomic<Link*> head_{&stub_};
  Link* tail_ = &stub_;
};

}  // namespace channel_detail

using channel_detail::Queue;
using channel_detail::Request;

struct PendingReplies::Token::State {
  explicit State(const asio::any_io_executor& executor) : executor(executor) {}
  const asio::any_io_executor executor;
  std::atomic<int> count{0};
  std::atomic<bool> waiting{false};
  // Cancelled when the count drops to zero while waited on. Made only by the stop that
  // waits, on `executor`, and touched there only: a timer made at start-up would give the
  // dispatcher's context a reactor for the whole run, and a parked dispatcher would sleep in
  // epoll_wait, which its waker interrupts while holding the context's lock, so that both
  // then meet at that lock with a futex each besides.
  std::optional<asio::steady_timer> all_written;
};

PendingReplies::Token& PendingReplies::Token::operator=(Token&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void PendingReplies::Token::release() {
  if (!state_) return;
  // Sequentially consistent with all_written(): either the waiter sees the count at zero,
  // or this sees the waiter and wakes it.
  if (state_->count.fetch_sub(1) == 1 && state_->waiting.load()) {
    asio::post(state_->executor, [state = state_] {
      if (state->all_written) state->all_written->cancel();
    });
  }
  state_.reset();
}

PendingReplies::PendingReplies(const asio::any_io_executor& executor)
    : state_(std::make_shared<Token::State>(executor)) {}

PendingReplies::Token PendingReplies::add() {
  state_->count.fetch_add(1);
  return Token(state_);
}

asio::awaitable<void> PendingReplies::all_written(std::chrono::milliseconds limit) {
  // A wake-up posted by the last token runs on this executor, so after the wait has begun.
  asio::steady_timer& timer = state_->all_written.emplace(state_->executor);
  state_->waiting.store(true);
  if (state_->count.load() == 0) co_return;
  timer.expires_after(limit);
  co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

ReplySender::ReplySender(Queue* queue, std::unique_ptr<Request> request)
    : queue_(queue), request_(std::move(request)) {}

ReplySender::ReplySender(ReplySender&& other) noexcept
    : queue_(other.queue_), request_(std::move(other.request_)) {}

ReplySender::~ReplySender() {
  if (request_) answer(NoReply{});
}

void ReplySender::send(Reply reply) {
  if (request_) answer(std::move(reply));
}

void ReplySender::answer(Answer answer) {
  request_->answer = std::move(answer);
  queue_->hold(std::move(request_));
}

CommandSender::Lifeline::~Lifeline() {
  auto marker = std::make_unique<channel_detail::EndMarker>();
  if (!queue->push(marker.get())) return;
  marker.release();  // the receiver owns it now
  queue->wake();
}

asio::awaitable<Answer> CommandSender::request(IPCCommand command) const {
  const std::shared_ptr<Queue>& queue = lifeline_->queue;
  auto initiation = [&queue, &command](auto handler) {
    // Once the request is queued, the sender may be answered and resumed on another thread
    // before this returns, and this lambda's storage (in the sender's frame) reused: only
    // locals are touched after the push, and the queue is held until the end.
    const std::shared_ptr<Queue> target = queue;
    auto request = std::make_unique<channel_detail::RequestFor<decltype(handler)>>(
        std::move(handler), std::move(command));
    if (!target->push(request.get())) {
      request->resume(Refused{}, false);
      return;
    }
    request.release();  // the receiver owns it now
    target->wake();
  };
  auto answering = asio::async_initiate<const asio::use_awaitable_t<>&, void(Answer)>(
      initiation, asio::use_awaitable);
  co_return co_await std::move(answering);
}

CommandReceiver::~CommandReceiver() {
  if (queue_) queue_->close();
}

asio::awaitable<std::optional<CommandRequest>> CommandReceiver::receive() {
  Queue& queue = *queue_;
  for (;;) {
    if (queue.closed || queue.ended) co_return std::nullopt;
    if (Request* taken = queue.pop()) {
      std::unique_ptr<Request> request(taken);
      if (request->is_end()) {
        queue.ended = true;
        queue.flush();
        co_return std::nullopt;
      }
      // Replies held back wait only behind quick commands.
      if (!std::holds_alternative<Ping>(request->command.value)) queue.flush();
      IPCCommand command = std::move(request->command);
      co_return CommandRequest{std::move(command), ReplySender(&queue, std::move(request))};
    }
    // Dry: what is held goes back before the receiver waits.
    queue.flush();
    if (queue.spin_for_request()) continue;
    if (queue.wait == ReceiverWait::OwnThread) {
      queue.sleep_until_request();
      continue;
    }

    auto park = [&queue](auto handler) {
      Queue* const own = &queue;  // as for a sender: only locals once the waiter is visible
      own->waiter =
          std::make_unique<channel_detail::WaiterFor<decltype(handler)>>(std::move(handler));
      own->parked.store(true, std::memory_order_seq_cst);
      // A request linked before `parked` was seen would wake nobody: look once more.
      if (own->has_request() && own->parked.exchange(false, std::memory_order_acq_rel)) {
        std::unique_ptr<channel_detail::Waiter> self = std::move(own->waiter);
        self->resume();
      }
    };
    auto parking =
        asio::async_initiate<const asio::use_awaitable_t<>&, void()>(park, asio::use_awaitable);
    co_await std::move(parking);
  }
}

void CommandReceiver::close() { queue_->close(); }

std::pair<CommandSender, CommandReceiver> make_command_channel(std::size_t capacity,
                                                               ReceiverWait wait) {
  auto queue = std::make_shared<Queue>(capacity, wait);
  // Built in place: a temporary Lifeline would queue an end marker when it went.
  auto lifeline = std::make_shared<CommandSender::Lifeline>(queue);
  return {CommandSender(std::move(lifeline)), CommandReceiver(std::move(queue))};
}

}  // namespace qmt
