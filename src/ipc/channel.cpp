#include "ipc/channel.hpp"

#include <asio/async_result.hpp>
#include <asio/execution/outstanding_work.hpp>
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
  // Resumes the sender with `answer`: at once, on this thread, when `here` says that this
  // thread runs the sender's executor now; else posted to that executor.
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
    if (here) {
      // Called directly: dispatching through the type-erased executor would wrap the
      // handler in a function object on the heap only to call it at once.
      std::move(handler)(std::move(a));
      return;
    }
    asio::post(
        work, [h = std::move(handler), a = std::move(a)]() mutable { std::move(h)(std::move(a)); });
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

// Answered requests on their way back: a chain through their links, owned by whoever holds
// the batch. A batch dropped unrun (the pool has stopped) destroys its requests unresumed.
class Batch {
 public:
  Batch() = default;
  Batch(Batch&& other) noexcept
      : first_(std::exchange(other.first_, nullptr)),
        last_(std::exchange(other.last_, nullptr)),
        size_(std::exchange(other.size_, 0)) {}
  Batch& operator=(Batch&&) = delete;
  ~Batch() {
    while (Request* request = take()) delete request;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return first_ == nullptr; }
  const Request& front() const { return *first_; }

  void append(std::unique_ptr<Request> request) {
    Request* const added = request.release();
    added->next.store(nullptr, std::memory_order_relaxed);
    if (last_ != nullptr) {
      last_->next.store(added, std::memory_order_relaxed);
    } else {
      first_ = added;
    }
    last_ = added;
    ++size_;
  }

  Request* take() {
    Request* const taken = first_;
    if (taken == nullptr) return nullptr;
    first_ = static_cast<Request*>(taken->next.load(std::memory_order_relaxed));
    if (first_ == nullptr) last_ = nullptr;
    --size_;
    return taken;
  }

  // Resumes every sender in order, run by a handler of `running`: at once those whose
  // executor that is, the others posted to theirs.
  void resume_all(const asio::any_io_executor& running) {
    while (Request* taken = take()) {
      std::unique_ptr<Request> request(taken);
      Answer answer = std::move(request->answer);
      request->resume(std::move(answer), request->executor() == running);
    }
  }

 private:
  Request* first_ = nullptr;
  Request* last_ = nullptr;
  std::size_t size_ = 0;
};

// An intrusive list of many producers and one consumer: a producer appends with a
// compare-and-swap loop on `head_` (which also sees when the list is closed);
// the consumer takes from `tail_` without atomics of its own, re-appending `stub_` when it
// would otherwise take the last node. Between a producer's exchange and its link the list
// looks empty to the consumer; that producer wakes it after linking if it has parked.
struct Queue {
  Queue(ReceiverWait wait, std::size_t batch_size) : wait(wait), batch_size(batch_size) {}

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

  // Receiver only: keeps an answered request for the next batch.
  void hold(std::unique_ptr<Request> request) {
    if (closed) {
      Answer answer = std::move(request->answer);
      request->resume(std::move(answer), false);
      return;
    }
    held.append(std::move(request));
    if (held.size() >= batch_size) flush();
  }

  // Receiver only: one posted handler resumes every held sender, on their side.
  void flush() {
    if (held.empty()) return;
    const asio::any_io_executor target = held.front().executor();
    asio::post(target, [batch = std::move(held), target]() mutable { batch.resume_all(target); });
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

  // The first `batch_size` requests are answered "no reply", any after them refused.
  void drop(std::unique_ptr<Request> request, std::size_t& position) {
    if (request->is_end()) return;
    const bool entered = position++ < batch_size;
    request->resume(entered ? Answer{NoReply{}} : Answer{Refused{}}, false);
  }

  const ReceiverWait wait;
  const std::size_t batch_size;
  ThreadSleep sleeper;  // ReceiverWait::OwnThread
  // ReceiverWait::Posted
  std::atomic<bool> parked{false};
  std::unique_ptr<Waiter> waiter;  // set before `parked`; taken by whoever clears it
  // Receiver only.
  Batch held;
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

namespace {

// Queues one request. Once it is queued, the sender may be answered and resumed on another
// thread before this returns, and the frame that holds this initiation destroyed: only
// locals are touched after the push, and the queue is held until the end.
struct Initiation {
  template <typename Handler>
  void operator()(Handler handler, IPCCommand command) const {
    const std::shared_ptr<Queue> target = queue;
    auto request = std::make_unique<channel_detail::RequestFor<Handler>>(std::move(handler),
                                                                         std::move(command));
    if (!target->push(request.get())) {
      request->resume(Refused{}, false);
      return;
    }
    request.release();  // the receiver owns it now
    target->wake();
  }

  std::shared_ptr<Queue> queue;
};

}  // namespace

// Not a coroutine of its own: the awaitable that the initiation makes is the request's only
// frame, and holds the command until the request is queued.
asio::awaitable<Answer> CommandSender::request(IPCCommand command) const {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Answer)>(
      Initiation{lifeline_->queue}, asio::use_awaitable, std::move(command));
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
      IPCCommand command = std::move(request->command);
      co_return CommandRequest{std::move(command), ReplySender(&queue, std::move(request))};
    }
    // Dry: what is held goes back before the receiver waits.
    queue.flush();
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

void CommandReceiver::hand_over_replies() { queue_->flush(); }

void CommandReceiver::close() { queue_->close(); }

std::pair<CommandSender, CommandReceiver> make_command_channel(ReceiverWait wait,
                                                               std::size_t batch_size) {
  auto queue = std::make_shared<Queue>(wait, batch_size);
  // Built in place: a temporary Lifeline would queue an end marker when it went.
  auto lifeline = std::make_shared<CommandSender::Lifeline>(queue);
  return {CommandSender(std::move(lifeline)), CommandReceiver(std::move(queue))};
}

}  // namespace qmt
